// The daemon proper: start-up, the poll loop and shutdown.
#pragma once

#include "daemon/api_worker.h"

// The program's entry after the managed-service check; the exit status.
int daemon_main(int argc, char** argv);
// The same with the container-request hook to install (none: container work is refused as
// unavailable). Tests that link the daemon's modules run it with a hook of their own.
int daemon_run(int argc, char** argv, ContainerRequestHook hook);

// Opens the user registry for writing and closes it again, saving only when the file used an
// older row layout. False with the reason in `error`.
bool daemon_upgrade_user_registry(const std::string& path, std::string& error);
