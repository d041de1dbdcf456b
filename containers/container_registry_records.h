// The record slots that need only the user registry: listing and removing containers.
//
// They reach the registry through the common registry store, so either host can put them in
// its table. Rows that older files hold with an identifier in capitals or braces are
// compared, listed and removed in the normalised form.
#pragma once

#include "common/byte_buffer.h"
#include "common/registry_model.h"
#include "containers/container_record.h"

#include <cstdint>

// Every registered container whose provider is one of the given ids, sorted by creation
// time, oldest first (registry order among equal times). Of rows whose ids normalise alike,
// the first in registry order is listed.
bool container_registry_records_list(const char* const* provider_ids, uint64_t provider_count,
                                     ContainerRecord** out, uint64_t* count, ByteBuffer* error);
// Removes every row whose identifier normalises to this one; an id that is not registered is
// removed already and succeeds.
bool container_registry_record_remove(const char* id, ByteBuffer* error);
// The first container row whose identifier normalises to this one (in any accepted form), or
// null. A save updates this row, so an older spelling of the id does not get a second row.
ContainerRow* container_registry_row_find(RegistryModel& model, const char* id);
