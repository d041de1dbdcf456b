// The registry resources: opaque values stored under keys in the user registry (container
// documents, allowlist entry records, Windows flags and layouts), read, written and removed by
// requests 28 to 30.
#pragma once

#include <cstdint>
#include <string>

// A missing resource, or one of length 0, succeeds with no data.
bool registry_resource_read(const std::string& key, std::string& data, std::string& error);
// Sets the value and saves; a value that would make the registry larger than its reader
// accepts fails and leaves the file as it was.
bool registry_resource_write(const std::string& key, const uint8_t* data, uint64_t length,
                             std::string& error);
// Removes the value (a missing one is fine) and saves.
bool registry_resource_remove(const std::string& key, std::string& error);

// Requests 28, 29 and 30, answered with answer 100 on the connection.
void registry_resource_request(int fd, const uint8_t* message, uint64_t length);
