// The job of a command app's runner (--run-command ID): hold the command's lock, run its script
// to its end and exit with the script's exit code.
#pragma once

#include "windows/host/host_state.h"

// `own_folder`: the runner was given no program folder (an administrator runner, whose program
// folder is its own command folder); its script then starts in that folder too.
int run_command_job(HostState& state, const char* identifier, bool own_folder);
// The identifier names a command app: none of "/", "\", ":" and the command-app namespace.
bool run_command_identifier_valid(const char* identifier);
