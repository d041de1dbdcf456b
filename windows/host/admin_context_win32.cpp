/*
 * Builds and releases the HostState of the administrator scope and applies its access rules to
 * folders and files. Opening fills the record first and decides afterwards whether it is valid, so
 * failures share one clean-up path. Both descriptor helpers put the current user's SID into a
 * template and do nothing when that SID can't be had.
 */
#include "windows/host/admin_context.h"

#include "windows/host/command_runner.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <string>

namespace {

std::string with_sid(const char* format) {
    std::string sid = win_taken(win_current_user_sid());
    if (sid.empty()) return "";
    std::string text = format;
    // The template must hold "%s": without it replace would get npos and throw.
    size_t at = text.find("%s");
    return text.replace(at, 2, sid);
}

bool file_exists(const std::string& path) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    DWORD attributes = wide ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
    std::free(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

bool admin_context_open(HostState& state, bool writer) {
    host_state_init(state);
    state.administrator = 1;
    std::string program_files = win_taken(win_known_folder(FOLDERID_ProgramFiles));
    std::string sid = win_taken(win_current_user_sid());
    char* exe_folder = win_exe_directory();
    bool ok = !program_files.empty() && !sid.empty() && exe_folder;
    std::string top = program_files + "/" + ADMIN_COMMANDS_FOLDER;
    std::string folder = top + "/" + sid;
    std::string registry = folder + "/registry.qrwa";
    // Only the registry path is turned to forward slashes; the state folder keeps a mix such as
    // C:\Program Files/QuernHaven Commands.
    for (char& c : registry)
        if (c == '\\') c = '/';
    state.state_folder = win_xstrdup(folder.c_str());
    state.registry_path = win_xstrdup(registry.c_str());
    state.web_folder = win_xstrdup("");
    state.service_name = win_xstrdup("");
    state.program_folder = exe_folder;
    if (ok && writer) {
        // The parent is secured first; if that fails, the user's folder is not touched.
        ok = admin_dir_ensure(top.c_str()) && admin_dir_ensure(folder.c_str());
        state.writer = ok ? 1 : 0;
    } else if (ok) {
        ok = file_exists(registry);
    }
    if (!ok) {
        // Taken before the clean-up, whose calls may overwrite the error that the caller reads.
        DWORD error = GetLastError();
        admin_context_free(state);
        state = HostState{};
        SetLastError(error);
    }
    return ok;
}

void admin_context_free(HostState& state) {
    command_app_list_free(state.command_apps);
    host_state_free(state);
}

bool admin_dir_ensure(const char* path) {
    std::string sddl = with_sid(ADMIN_DIR_DESCRIPTOR);
    return !sddl.empty() && win_dir_ensure_sddl(path, sddl.c_str());
}

bool admin_file_secure(const wchar_t* path) {
    std::string sddl = with_sid(ADMIN_FILE_DESCRIPTOR);
    return !sddl.empty() && win_file_secure_sddl(path, sddl.c_str());
}
