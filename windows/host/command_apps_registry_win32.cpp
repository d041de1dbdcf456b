/*
 * Turns the command rows of a scope's registry into the CommandApp list of a HostState, and uses
 * that list to stop runners ahead of setup. command_apps_load opens the model through
 * host_registry_open, keeps the backends that count as command apps and links a new node for each.
 * command_apps_setup_stop wraps the same load in a temporary state, then goes through the nodes,
 * stopping each task and waiting for its runner's lock. A node belongs to the list that holds it
 * until it is unlinked or the list is freed.
 */
#include "windows/host/command_apps_win32.h"

#include "common/registry_store.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <string>

bool host_registry_open(HostState& state, RegistryModel& model, bool writer) {
    std::string error;
    // A null path skips the load and leaves `error` empty, so the default text is logged.
    if (state.registry_path && registry_load(model, state.registry_path, writer, error))
        return true;
    host_log_append(state.state_folder, error.empty() ? "Registry open failed." : error.c_str());
    return false;
}

bool command_apps_load(HostState& state) {
    char* sid = win_current_user_sid();
    if (!sid) return false;
    RegistryModel model;
    if (!host_registry_open(state, model, false)) {
        std::free(sid);
        return false;
    }
    for (const BackendRow& backend : model.backends) {
        uint8_t flag = 0;
        if (!command_app_backend_is_command(model, backend.service_id, &flag)) continue;
        std::string task = command_app_task_name(sid, backend.service_id, state.administrator);
        CommandApp* app =
            command_app_node_new(backend.service_id.c_str(), (flag & 2) != 0, task.c_str());
        // Prepending reverses the order: rows A, B, C give the list C, B, A.
        app->next = state.command_apps;
        state.command_apps = app;
    }
    std::free(sid);
    host_registry_release(state, model, false);
    return true;
}

CommandApp* command_app_node_new(const char* app_id, bool owns_allowlist, const char* task_path) {
    // Zeroed memory is the record's empty state; command_app_free gives it back with free().
    auto* app = static_cast<CommandApp*>(win_xmalloc(sizeof(CommandApp)));
    app->identifier = win_xstrdup(app_id);
    app->owns_allowlist_entry = owns_allowlist ? 1 : 0;
    app->task_path = win_xstrdup(task_path);
    return app;
}

bool command_app_list_unlink(CommandApp*& list, CommandApp* app) {
    // `at` points at the link that leads to the node, so the head and a middle node are taken out
    // the same way.
    for (CommandApp** at = &list; *at; at = &(*at)->next) {
        if (*at != app) continue;
        *at = app->next;
        app->next = nullptr;
        return true;
    }
    return false;
}

CommandApp* command_app_list_find(CommandApp* list, const char* app_id) {
    for (CommandApp* app = list; app && app_id; app = app->next)
        if (std::strcmp(app->identifier, app_id) == 0) return app;
    return nullptr;
}

HRESULT command_apps_setup_stop(const char* state_folder) {
    std::string registry = std::string(state_folder) + "/registry.qrwa";
    for (char& c : registry)
        if (c == '\\') c = '/';
    wchar_t* wide = win_utf8_to_wide(registry.c_str());
    DWORD attributes = wide ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
    // Read before free(), which may change the thread's last error.
    DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    std::free(wide);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_OK;
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    HostState state{};
    host_state_init(state);
    state.state_folder = win_xstrdup(state_folder);
    state.registry_path = win_xstrdup(registry.c_str());
    HRESULT hr = command_apps_load(state) ? S_OK : E_FAIL;
    for (CommandApp* app = state.command_apps; app && SUCCEEDED(hr); app = app->next) {
        HRESULT stop = task_scheduler_op(app->task_path, "stop", nullptr, nullptr);
        // A task that is not running or not found still goes on to the lock wait, because the
        // runner process may outlive its task. The first real failure ends the loop through
        // SUCCEEDED(hr), leaving later apps untouched.
        if (FAILED(stop) && stop != TASK_HR_NOT_RUNNING && stop != TASK_HR_NOT_FOUND)
            hr = stop;
        else if (!runner_wait_stopped(state_folder, app->identifier))
            hr = TASK_HR_TIMEOUT;
    }
    command_app_list_free(state.command_apps);
    host_state_free(state);
    return hr;
}
