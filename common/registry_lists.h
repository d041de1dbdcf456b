// The answers that both hosts give from a loaded registry: the records of the list requests
// 12, 15, 18, 21 and 24 (answers 101 to 105) and the value of a resource. The daemon and the
// Windows host differ only in where the model comes from and how the answer leaves.
#pragma once

#include "common/api_messages.h"
#include "common/registry_model.h"

#include <cstdint>
#include <string>

struct RegistryListFilters {
    std::string backend, frontend, content_type;
    bool operator==(const RegistryListFilters&) const = default;
};

// The filters of a list request of type 12, 15, 18, 21 or 24; false when the message does not
// decode. The content type is taken as sent (the caller normalises it).
bool registry_list_filters_read(uint16_t type, const uint8_t* message, uint64_t length,
                                RegistryListFilters& filters);
// How many records the list request would answer, without building any.
uint64_t registry_list_count(uint16_t type, const RegistryModel& model,
                             const RegistryListFilters& filters);
// Appends the matching records to a begun answer of the type's answer kind. False when memory
// ran out or the answer outgrew its limits.
bool registry_list_records_add(ListAnswer& answer, uint16_t type, const RegistryModel& model,
                               const RegistryListFilters& filters);

// The value of the first resource row whose key equals `key` as NUL-terminated texts; false
// (data empty) when there is none.
bool registry_resource_lookup(const RegistryModel& model, const std::string& key,
                              std::string& data);
