/*
 * Writes a bundled app's registry rows and finds the executable of its installed version under the
 * state folder. Registration picks the pipe by scope and leaves the rows to host_app_rows_write.
 * The lookup reads the version from disk on each call, so it follows a changed "current" file.
 */
#include "windows/host/host_apps_win32.h"

#include "common/byte_buffer.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <string>

bool app_bundled_register(bool admin, RegistryModel& model, const HostAppEntry& app) {
    char* pipe = admin ? pipe_admin_name(app.identifier) : pipe_user_name(app.identifier);
    bool ok = host_app_rows_write(model, app, pipe);
    std::free(pipe);
    return ok;
}

char* app_bundled_current_program(const char* state_folder, const HostAppEntry& app) {
    if (!state_folder) return nullptr;
    std::string folder = std::string(state_folder) + "/apps/" + app.identifier;
    ByteBuffer current;
    bool read = file_read_all((folder + "/current").c_str(), 64, current);
    std::string version =
        read ? std::string(reinterpret_cast<const char*>(current.data), current.length) : "";
    bytebuf_free(current);
    // The text becomes part of a path, so it must pass the version-name check first; a failed read
    // also ends here.
    if (!read || !host_app_version_name_valid(version.data(), version.size())) return nullptr;
    std::string program = folder + "/" + version + "/" + app.executable;
    wchar_t* wide = win_utf8_to_wide(program.c_str());
    DWORD attributes = wide ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
    std::free(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    return _strdup(program.c_str());
}
