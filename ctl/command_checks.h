// Values of the container list options (--mount, --publish, --env) and the checks that run
// after the last option. Each is false with the user-facing message in `error`.
#pragma once

#include "ctl/command_request.h"

#include <string>

bool ctl_parse_mount(const std::string& value, CommandRequest& out, std::string& error);
bool ctl_parse_publish(const std::string& value, CommandRequest& out, std::string& error);
bool ctl_parse_env(const std::string& value, CommandRequest& out, std::string& error);
bool ctl_parse_final_checks(CommandRequest& out, std::string& error);
