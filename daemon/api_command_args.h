// The registry command requests (10, 11, 13, 14, 16, 17, 19, 20, 22, 23) turned back into the
// quernctl-style argument list that the registry command executor runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "quernctl", resource, action, then option names and values in pairs (at most argv_capacity
// entries, common/registry_model.h); options with an empty value are left out. False for a request
// that is too short, has a ref outside the message, breaks a field rule or has a NUL in a text (the
// dispatcher answers "Invalid command request.\n").
bool api_command_args(const uint8_t* message, uint64_t length, std::vector<std::string>& args);
