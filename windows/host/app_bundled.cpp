/*
 * Derives task names, paths and the unpack command of the built-in apps, and classifies operation
 * names. It works on its arguments alone and touches no file or task.
 */
#include "windows/host/app_bundled.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// For an app named Demo and SID S-1-5-21-7, the user form is \QuernHaven-Demo-S-1-5-21-7. The
// state poll spells out the same form itself, so both must change together.
std::string app_bundled_task_name(bool admin, const HostAppEntry& app, const std::string& sid) {
    return std::string(admin ? "\\QuernHaven-Admin-" : "\\QuernHaven-") + app.name + "-" + sid;
}

std::string app_bundled_folder(const std::string& state_folder, const HostAppEntry& app) {
    return state_folder + "/apps/" + app.identifier;
}

// Sixteen zero-padded hex digits and a terminator, high half first, so text order matches time
// order: 0x1D9AB00000012 gives 0001d9ab00000012.
std::string app_bundled_stamp(uint64_t file_time) {
    char text[17];
    std::snprintf(text, sizeof text, "%08" PRIx32 "%08" PRIx32,
                  static_cast<uint32_t>(file_time >> 32), static_cast<uint32_t>(file_time));
    return text;
}

std::string app_bundled_archive_path(const std::string& base_path, const HostAppEntry& app,
                                     const std::string& archive_name) {
    return base_path + "/apps/" + app.name + "/" + archive_name;
}

// The quotes keep a path with spaces together as one argument. The folder must already exist,
// since tar changes into it.
std::string app_bundled_tar_command(const std::string& tar, const std::string& archive,
                                    const std::string& folder) {
    return "\"" + tar + "\" -xzf \"" + archive + "\" -C \"" + folder + "\"";
}

// Turns \\.\pipe\demo into demo; a name without a backslash comes back whole.
std::string app_bundled_pipe_leaf(const std::string& pipe_path) {
    size_t slash = pipe_path.find_last_of('\\');
    return slash == std::string::npos ? pipe_path : pipe_path.substr(slash + 1);
}

bool app_bundled_name_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // The casts matter because tolower is undefined for negative char values.
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Names match exactly, including case: "runRoot" gives a run in the admin scope, while "stop"
// gives a control in the context scope. A null or unlisted name returns the kind as
// default-constructed.
AppOperationKind app_bundled_operation_kind(const char* operation) {
    struct Row {
        const char* name;
        bool control, run;
        AppScope scope;
    };
    static const Row rows[] = {
        {"install", false, false, AppScope::user},
        {"installUser", false, false, AppScope::user},
        {"installRoot", false, false, AppScope::admin},
        {"updateApp", false, false, AppScope::context},
        {"run", false, true, AppScope::user},
        {"runUser", false, true, AppScope::user},
        {"runRoot", false, true, AppScope::admin},
        {"start", true, false, AppScope::context},
        {"stop", true, false, AppScope::context},
        {"restart", true, false, AppScope::context},
        {"enable", true, false, AppScope::context},
        {"disable", true, false, AppScope::context},
        {"uninstall", true, false, AppScope::context},
    };
    AppOperationKind kind;
    if (!operation) return kind;
    for (const Row& row : rows) {
        if (std::strcmp(row.name, operation) != 0) continue;
        kind.known = true;
        kind.control = row.control;
        kind.run = row.run;
        kind.scope = row.scope;
    }
    return kind;
}
