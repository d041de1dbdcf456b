// The built-in apps' rows and installed programs on this computer.
#pragma once

#include "common/registry_model.h"
#include "windows/host/host_apps.h"

// The app's rows on the pipe of the scope (the administrator pipe with `admin`).
bool app_bundled_register(bool admin, RegistryModel& model, const HostAppEntry& app);
// The installed program: the version folder named in "current" of the app folder, joined with
// the app's executable; it must exist and not be a folder. New text, or null.
char* app_bundled_current_program(const char* state_folder, const HostAppEntry& app);
