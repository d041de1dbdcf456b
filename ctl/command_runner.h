// quernctl's top level: dispatch of the command line, the inputs read before sending, the
// exchange and the printing of the answer.
#pragma once

#include "common/byte_buffer.h"
#include "ctl/command_request.h"

#include <string>

// The program's entry: reads the arguments (Windows: the UTF-16 command line) and dispatches.
int ctl_main(int argc, char** argv);
// Parses, encodes, exchanges and prints; gives the exit status.
int ctl_run_command(int argc, const char* const* argv);

// Request 13 as sent: kind, scheme, host, port and path from --url, --host, --path, --port
// and --socket-path. False with the message.
struct ApiEndpointUpsertRequest;
bool ctl_endpoint_prepare(const CommandRequest& request, ApiEndpointUpsertRequest& out,
                          std::string& error);
// The API message of a parsed request (the inputs already read into it). False when the
// encoding failed.
bool ctl_request_encode(const CommandRequest& request, const std::string& password,
                        const std::string& resource_data, ByteBuffer& out, std::string& error);
