// The list requests 12, 15, 18, 21 and 24, answered straight from the user registry with the
// list answers 101 to 105. A failure is still a list answer of the requested type (status 1,
// the message, no records).
#pragma once

#include "common/api_messages.h"

#include <cstdint>

// Answers one list request on the connection.
void registry_list_request(int fd, const uint8_t* message, uint64_t length);

// Finishes and sends a built list answer; when the building failed (`ok` false) or finishing
// fails, an empty answer of the kind with status 1 and the message ("out of memory" when none)
// goes instead. The builder is freed in every case.
bool api_list_send(int fd, ListAnswer& answer, bool ok, uint16_t kind, const char* message);
