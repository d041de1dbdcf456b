// quernctl's command line: resource and action words, options, and the checks that run before
// anything is sent.
#pragma once

#include "ctl/command_request.h"

#include <string>

// Fills `out` from argv[1] onward. False with the user-facing message in `error` (no line end).
bool ctl_parse_command(int argc, const char* const* argv, CommandRequest& out, std::string& error);

// The API request type of a resource and action word pair, 0 when there is none.
uint16_t ctl_command_type(const char* resource, const char* action);
