// What the app machinery shares: recording an installed app in the user registry, copying,
// checking and removing an app's web resources and container helpers, and deleting the
// downloaded bundle archives of a bundled app.
#pragma once

#include "common/bundled_apps.h"

#include <string>
#include <sys/types.h>

struct AppRegistration {
    std::string service_id, name;
    std::string unit;      // the systemd unit; empty for the internal service manager
    std::string unit_path; // the unit file's path as the service-file reference, else empty
    std::string scope;     // "system" or "user"
    std::string socket_path, log_path, icon_path;
};

// Records the backend (owning its unit), its main frontend on the socket, its log, a bundled
// app's openers and the socket's allowlist entry, commits, then adds the socket to the scope's
// QuernSSH allowlist. The result is the commit's and the allowlist's success.
bool app_register_backend(const AppRegistration& app, std::string& error);

// Copies the tree below `source` to `target` (created with its parents, folder mode set):
// folders recursively, regular files atomically with `file_mode` plus each class's execute
// bit when that class may read and the source file had it. Anything else is refused.
bool tree_copy(const char* source, const char* target, mode_t file_mode, mode_t folder_mode,
               std::string& error);
// Removes a path and everything below it, without following links; a missing path is fine.
bool tree_remove(const char* path, std::string& error);
// Removes the target, then copies the source when one is given; a failed copy leaves no target.
bool tree_replace(const char* source, const char* target, mode_t file_mode, mode_t folder_mode,
                  std::string& error);
// Every entry below the path is a regular file or a folder.
bool tree_check_plain(const char* path, std::string& error);

// Deletes the staged folder and downloaded archives of a bundled app from the bundled-apps
// cache, and the cache folders that are then empty.
void bundle_cache_remove(const BundledAppEntry& entry);
// The same, only when `stage_root` is that app's staged folder in the cache; logs the removal.
void bundle_cache_remove_if_staged(const BundledAppEntry& entry, const char* stage_root);
