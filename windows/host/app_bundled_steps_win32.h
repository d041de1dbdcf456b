// The file steps of a built-in app install: the install lock, the download into the app folder,
// the unpack with the system's tar.exe, the signer check of every program in it, the move into
// a version folder named in "current", and the wait for the old program's pipe to go.
#pragma once

#include "windows/host/host_apps.h"
#include "windows/host/unique_handle_win32.h"

#include <cstddef>
#include <string>
#include <vector>

// Creates a folder; one that exists already is fine.
void app_dir_make(const std::string& path);
// The names in a folder ("." and ".." included as the system gives them).
bool app_dir_names(const std::string& folder, std::vector<std::string>& names);

// Exclusive hold of the app folder's install lock file while it lives.
struct AppInstallLock {
    UniqueHandle file;
};
inline constexpr unsigned APP_LOCK_WAIT_MS = 600000;
bool app_install_lock_take(const std::string& app_folder, AppInstallLock& lock);

struct AppDownload {
    const HostAppEntry& app;
    std::string folder; // the app folder
    std::string host, base_path, archive_name;
};
// Steps a to f: on success the new version folder exists and "current" names it. Archive and
// partial folder are gone either way.
bool app_download_unpack_verify(const AppDownload& d, char* message, size_t size);

// Every file of the tree whose first two bytes are "MZ" must carry the trusted signature.
bool app_programs_trusted(const std::string& folder);

// Whether a pipe of this name is listed; false when the listing itself fails.
using AppPipeListed = bool (*)(const std::string& leaf, bool& listed);
// The system's listing of "\\.\pipe\*"; tests replace it.
extern AppPipeListed app_pipe_listed;
// Until no pipe of the path's name is listed, for at most 10 s; a listing that fails ends it.
void app_pipe_gone_wait(const std::string& pipe_path);
