// The list requests 12, 15, 18, 21 and 24, answered straight from the user registry with the
// list answers 101 to 105. A failure is still a list answer of the requested type (status 1,
// the message, no records).
#pragma once

#include <cstdint>

// Answers one list request on the connection.
void registry_list_request(int fd, const uint8_t* message, uint64_t length);
