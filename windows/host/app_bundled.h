// Names and rules of the built-in apps' installs that need no system call: task paths, app and
// version folders, the stamp, the archive on the update server, the operations and their
// scopes, the unpack command line and the pipe-name match of the stop wait.
#pragma once

#include "windows/host/host_apps.h"

#include <cstdint>
#include <string>

inline constexpr const char* APP_ARCHIVE_DEFAULT = "windows-arm64.tar.gz";
// Held from the start of an install to its prune; the prune leaves it alone.
inline constexpr const char* APP_INSTALL_LOCK = "install.lock";
inline constexpr const char* APP_CURRENT = "current";
inline constexpr uint32_t APP_TAR_WAIT_MS = 120000;
inline constexpr uint32_t APP_PIPE_GONE_WAIT_MS = 10000;
inline constexpr uint32_t APP_PIPE_POLL_MS = 100;

inline const HostAppEntry* app_bundled_find(const char* identifier) {
    return host_app_find(identifier);
}

// "\QuernHaven-<name>-<SID>", or "\QuernHaven-Admin-<name>-<SID>" with `admin`.
std::string app_bundled_task_name(bool admin, const HostAppEntry& app, const std::string& sid);
inline std::string app_bundled_admin_task_name(const HostAppEntry& app, const std::string& sid) {
    return app_bundled_task_name(true, app, sid);
}
// <state folder>/apps/<identifier>
std::string app_bundled_folder(const std::string& state_folder, const HostAppEntry& app);
// A 64-bit file time as 16 lower-case hexadecimal digits, high half first.
std::string app_bundled_stamp(uint64_t file_time);
// <base path>/apps/<name>/<archive name>
std::string app_bundled_archive_path(const std::string& base_path, const HostAppEntry& app,
                                     const std::string& archive_name);
// `"tar" -xzf "archive" -C "folder"`: the paths are quoted whole (none may hold a quote).
std::string app_bundled_tar_command(const std::string& tar, const std::string& archive,
                                    const std::string& folder);
// The name a pipe listing shows for a pipe path: the text after its last "\".
std::string app_bundled_pipe_leaf(const std::string& pipe_path);
// ASCII case-insensitive equality, as the system compares pipe names.
bool app_bundled_name_equal(const std::string& a, const std::string& b);

enum class AppScope { user, admin, context };
struct AppOperationKind {
    bool known = false;
    bool control = false; // start, stop, restart, enable, disable, uninstall
    bool run = false;     // start the task after installing
    AppScope scope = AppScope::user;
};
AppOperationKind app_bundled_operation_kind(const char* operation);
