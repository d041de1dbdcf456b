// The registry command executor: one "quernctl <resource> <action> [options]" argument list in,
// an exit status, a standard-output text and a standard-error text out. The dispatcher turns
// the binary registry requests into such lists, so every rule and message of a registry write
// lives here once. A successful change is committed, the QuernSSH allowlist is kept in step and
// the change is announced.
#pragma once

#include <string>
#include <vector>

// args[0] is the program name, args[1] the resource, args[2] the action. Returns 0 on success
// and 1 on any failure, with one message and a line feed in `error`.
int registry_command_run(const std::vector<std::string>& args, std::string& output,
                         std::string& error);

// The status of a command that has to wait for a managed service to stop: no change was made.
enum : int { REGISTRY_COMMAND_WAIT = 2 };
// As above, for the reactor thread: a command that would wait for a managed service's process
// to end (a backend remove or a reload) returns REGISTRY_COMMAND_WAIT instead, with the stop
// requested and the service's identifier in `wait_service`. The caller waits for it with
// `svcmgr_unload_wait` elsewhere and runs the command again.
int registry_command_run_deferrable(const std::vector<std::string>& args, std::string& output,
                                    std::string& error, std::string* wait_service);
