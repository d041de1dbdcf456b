// Start, stop, restart and uninstall of a command app. In the user's scope the host lock is let
// go across the task operation, the runner wait and the deletion retries (up to a minute in
// all), so other requests and long-polls go on meanwhile; the app counts as busy until the
// operation ends and a second operation on it waits for the first.
#include "windows/host/admin_context.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/win_util_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD DELETE_RETRY_MS = 25;
constexpr DWORD DELETE_FILE_LIMIT_MS = 5000;
constexpr DWORD FOLDER_LIMIT_MS = 10000;

// Identifiers of the user's apps with an operation under way; guarded by the host lock.
std::vector<std::string> busy_apps;

bool is_busy(const std::string& id) {
    return std::find(busy_apps.begin(), busy_apps.end(), id) != busy_apps.end();
}

void set_message(char* message, size_t size, const std::string& text) {
    if (message && size) std::snprintf(message, size, "%s", text.c_str());
}

std::string hr_text(HRESULT hr) {
    char text[512];
    win_error_text(static_cast<unsigned long>(hr), text, sizeof text);
    return text;
}

// The lock is let go only in the user's scope: the administrator scope runs alone in the
// elevated copy.
struct LockRelease {
    HostState& state;
    bool released;
    explicit LockRelease(HostState& s) : state(s), released(!s.administrator) {
        if (released) host_unlock(state);
    }
    ~LockRelease() {
        if (released) host_lock(state);
    }
};

// One deletion: retried while the file is in use; a missing file counts as deleted.
DWORD file_delete_retrying(const std::string& path) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    if (!wide) return ERROR_INVALID_NAME;
    ULONGLONG start = GetTickCount64();
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        if (DeleteFileW(wide)) break;
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            error = ERROR_SUCCESS;
            break;
        }
        bool in_use = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!in_use || GetTickCount64() - start >= DELETE_FILE_LIMIT_MS) break;
        Sleep(DELETE_RETRY_MS);
    }
    std::free(wide);
    return error;
}

// The app's files and folder; false with the last message when something stayed.
bool folder_remove(const std::string& state_folder, const char* app_id, std::string& message) {
    char* folder = command_path(state_folder.c_str(), app_id, nullptr);
    std::string dir = folder ? folder : "";
    std::free(folder);
    wchar_t* wide = win_utf8_to_wide(dir.c_str());
    if (!wide) return false;
    const char* files[] = {COMMAND_SCRIPT_FILE, COMMAND_LOG_FILE, COMMAND_RUNNER_FILE,
                           COMMAND_LOCK_FILE};
    ULONGLONG start = GetTickCount64();
    bool removed = false;
    for (;;) {
        for (const char* file : files) {
            DWORD error = file_delete_retrying(dir + "/" + file);
            if (error == ERROR_SUCCESS) continue;
            char text[160];
            std::snprintf(text, sizeof text, "Could not delete %s (Windows error %lu).", file,
                          error);
            message = text;
        }
        DWORD error = ERROR_SUCCESS;
        if (!RemoveDirectoryW(wide)) error = GetLastError();
        if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND ||
            error == ERROR_PATH_NOT_FOUND) {
            removed = true;
            break;
        }
        char text[120];
        std::snprintf(text, sizeof text,
                      "Could not remove the command directory (Windows error %lu).", error);
        message = text;
        bool retry = error == ERROR_ACCESS_DENIED || error == ERROR_DIR_NOT_EMPTY ||
                     error == ERROR_SHARING_VIOLATION;
        if (!retry || GetTickCount64() - start >= FOLDER_LIMIT_MS) break;
        Sleep(DELETE_RETRY_MS);
    }
    std::free(wide);
    return removed;
}

// The app's activation mappings, its allowlist lines when it owns them, then its rows.
bool rows_remove(HostState& state, const std::string& app_id, bool owns) {
    RegistryModel model;
    if (!host_registry_open(state, model, true)) return false;
    bool ok = true;
    for (const FrontendRow& row : model.frontends) {
        if (row.service_id != app_id || row.endpoint_kind != endpoint_kind_named_pipe) continue;
        if (!state.administrator && !sshpub_activation_set(row.socket_path, nullptr)) ok = false;
        if (owns && !sshpub_pipe_allowlist_remove(row.socket_path)) ok = false;
    }
    if (!ok || !command_app_rows_remove(model, app_id.c_str())) {
        host_registry_release(state, model, false);
        return false;
    }
    if (!host_registry_release(state, model, true)) return false;
    if (!state.administrator) return true;
    wchar_t* wide = win_utf8_to_wide(state.registry_path);
    bool secured = wide && admin_file_secure(wide);
    std::free(wide);
    return secured;
}

// The task part, run with the lock let go: the verb, the runner wait, the second start of a
// restart. `gone` tells an uninstall whose task did not exist.
bool task_part(HostState& state, const std::string& id, const std::string& task,
               const std::string& op, std::string& message) {
    bool user = !state.administrator;
    const char* first = op == "restart" ? "stop" : op.c_str();
    if (op == "start" && user) runner_exe_refresh(state, id.c_str());
    HRESULT hr = task_scheduler_op(task.c_str(), first, nullptr, nullptr);
    if (FAILED(hr)) {
        if (op == "uninstall" && hr == TASK_HR_NOT_FOUND) return true;
        message = "Windows could not " + op + " the task: " + hr_text(hr);
        return false;
    }
    if (op != "start" && !runner_wait_stopped(state.state_folder, id.c_str())) {
        message = COMMAND_MSG_RUNNER_TIMEOUT;
        return false;
    }
    if (op != "restart") return true;
    if (user) runner_exe_refresh(state, id.c_str());
    hr = task_scheduler_op(task.c_str(), "start", nullptr, nullptr);
    if (FAILED(hr)) {
        message = "Windows could not restart the task: " + hr_text(hr);
        return false;
    }
    return true;
}

bool uninstall_part(HostState& state, const std::string& id, bool owns, std::string& message) {
    if (!rows_remove(state, id, owns)) return false;
    std::string folder_message;
    bool removed;
    {
        LockRelease unlocked(state);
        removed = folder_remove(state.state_folder, id.c_str(), folder_message);
    }
    CommandApp* app = command_app_list_find(state.command_apps, id.c_str());
    if (app && command_app_list_unlink(state.command_apps, app)) command_app_free(app);
    if (!removed) {
        message = folder_message.empty() ? COMMAND_MSG_OPERATION : folder_message;
        host_log_append(state.state_folder, message.c_str());
        return false;
    }
    return state.administrator || sshpub_pipe_allowlist_sync(state);
}

bool operation_run(HostState& state, const std::string& id, const std::string& op,
                   std::string& message) {
    CommandApp* app = command_app_list_find(state.command_apps, id.c_str());
    if (!app) return false;
    std::string task = app->task_path;
    bool owns = app->owns_allowlist_entry != 0;
    bool ok;
    {
        LockRelease unlocked(state);
        ok = task_part(state, id, task, op, message);
    }
    app = command_app_list_find(state.command_apps, id.c_str());
    if (app) app->last_query_ms = 0;
    if (!ok || op != "uninstall") return ok;
    return uninstall_part(state, id, owns, message);
}

} // namespace

bool command_app_busy(const char* app_id) {
    return app_id && is_busy(app_id);
}

void command_apps_free(HostState& state) {
    command_app_list_free(state.command_apps);
}

bool command_app_operation(HostState& state, CommandApp* app, const char* operation, char* message,
                           size_t size) {
    std::string op = operation ? operation : "";
    std::string text = COMMAND_MSG_OPERATION;
    bool known = op == "start" || op == "stop" || op == "restart" || op == "uninstall";
    if (!app || !known) {
        set_message(message, size, text);
        return false;
    }
    std::string id = app->identifier;
    bool user = !state.administrator;
    // The node may go while this waits (an uninstall): it is looked up again by identifier.
    while (user && is_busy(id))
        SleepConditionVariableCS(&state.changed, &state.lock, INFINITE);
    if (user) busy_apps.push_back(id);
    bool ok = operation_run(state, id, op, text);
    if (user) busy_apps.erase(std::find(busy_apps.begin(), busy_apps.end(), id));
    host_changed(state);
    if (!ok) set_message(message, size, text);
    return ok;
}
