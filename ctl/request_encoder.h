// From a parsed command to the API message that carries it.
#pragma once

#include "common/api_messages.h"
#include "common/byte_buffer.h"
#include "ctl/command_request.h"

#include <string>

// Request 13 as sent: kind, scheme, host, port and path from --url, --host, --path, --port
// and --socket-path. False with the message.
bool ctl_endpoint_prepare(const CommandRequest& request, ApiEndpointUpsertRequest& out,
                          std::string& error);
// The API message of a parsed request (the inputs already read into it). False when the
// encoding failed.
bool ctl_request_encode(const CommandRequest& request, const std::string& password,
                        const std::string& resource_data, ByteBuffer& out, std::string& error);
