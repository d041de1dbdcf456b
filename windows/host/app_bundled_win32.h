// The install, update, run and control operations of the built-in apps, the prune of old
// versions and the start-up installer thread that repairs apps whose program is missing.
#pragma once

#include "windows/host/host_apps.h"
#include "windows/host/host_state.h"

#include <cstddef>
#include <windows.h>

// "install", "installUser", "installRoot", "updateApp", "run", "runUser", "runRoot", "start",
// "stop", "restart", "enable", "disable", "uninstall". The failure text goes to `message`.
bool app_bundled_operation(HostState& state, const HostAppEntry& app, const char* operation,
                           char* message, size_t size);
// Deletes every entry of the app folder except "current", the install lock and `keep`.
void app_bundled_prune_versions(const char* app_folder, const char* keep);
// The thread of start-up: reinstalls registered apps whose program is missing. It works on a
// copy of the state's scope and folders, so it may outlive the host's record.
void startup_installer_thread(HostState& state);
// Starts it on a thread of its own and closes the handle; a failure to start is ignored.
void startup_installer_start(HostState& state);
