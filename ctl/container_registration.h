// The two container requests that "container upsert" needs besides its registration.
#pragma once

#include "common/byte_buffer.h"
#include "common/value_tree.h"
#include "ctl/command_request.h"

#include <string>

// 0 the check failed (error set), 1 not registered, 2 registered but run outside Quern Haven,
// 3 registered with a runtime that Quern Haven owns.
int ctl_container_check_registered(const std::string& container_id, std::string& error);
// One container request (message 35) on its own connection: 0 success, 1 the operation failed
// (error: the reply's message), 255 a transport or format failure. `result` and `second`, when
// given, receive the reply's documents (left empty when the reply has none).
int ctl_container_request(uint16_t operation, const std::string& container_id,
                          const ByteBuffer* arguments, std::string& error,
                          ValuePtr* result = nullptr, ValuePtr* second = nullptr);
// Sends the request's mounts, ports and environment to the container engine; 0 or 1, and on
// failure prints the message on standard error.
int ctl_container_configure(const CommandRequest& request);
