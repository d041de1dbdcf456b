// The six built-in apps of the Windows host in their fixed order, and their rows in a
// registry: the backend, its main frontend on the app's pipe and its opener.
#pragma once

#include "common/registry_model.h"

#include <cstddef>

struct HostAppEntry {
    const char* identifier;
    const char* name; // in task paths, folders and messages
    const char* executable;
    const char* symbol;
    bool admin_install;
    const char* opener_type; // null: no opener
};

inline constexpr size_t HOST_APP_COUNT = 6;
const HostAppEntry* host_app_table();
const HostAppEntry* host_app_find(const char* identifier);

// The rows of the app in the model, its frontend on `pipe_path`; every old opener of the
// backend is removed first. False when the pipe path is missing or a step failed.
bool host_app_rows_write(RegistryModel& model, const HostAppEntry& app, const char* pipe_path);
// "current" of an app folder: at most 64 bytes, not empty, none of "\", "/", ".", ":".
bool host_app_version_name_valid(const char* text, size_t length);
