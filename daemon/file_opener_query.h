// The file-opener query (request 25) over the daemon's registries: the user registry (or, for a
// root daemon asked on behalf of another user, that user's registry), then the system registry.
#pragma once

#include "common/api_messages.h"

#include <cstdint>
#include <string>
#include <vector>

bool opener_query_registries(const std::string& path, const std::string& content_type,
                             const std::string& user_name,
                             std::vector<ApiFileOpenerRecord>& records, std::string& error);

// Answers request 25 with answer 106 on the connection.
void file_opener_request(int fd, const uint8_t* message, uint64_t length);
