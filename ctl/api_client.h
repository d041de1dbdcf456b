// One API request out, one answer in, on a fresh connection.
#pragma once

#include "common/byte_buffer.h"

#include <string>

// For the container requests: answers of 2 to 16 MiB; any failure after connecting gives
// "Failed to exchange an quernhavend API message: " and the system's text.
bool ctl_api_exchange(const ByteBuffer& request, ByteBuffer& answer, std::string& error);
// For the command path: answers of 18 to 16 MiB, each failing step with its own message.
bool ctl_api_call(const ByteBuffer& request, ByteBuffer& answer, std::string& error);
