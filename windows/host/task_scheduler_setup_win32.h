// Creating, stopping and removing the host's own task and the built-in app tasks, with the
// publishing and withdrawing of their pipes for QuernSSH (the installer's setup options).
#pragma once

#include <string>

// "install", "stop" or "remove" -> exit code 0 or 1; a failure is printed on standard error.
int host_task_setup(const char* action);

// "%LOCALAPPDATA%\QuernHaven" with "\" throughout, as task definitions name it; empty when the
// system gives no folder.
std::string host_default_state_folder_native();
