// Creating a command app: the checks, the script, the rows, then the runner task; a task that
// cannot be registered undoes the rows and the files, so no half-made app stays.
#include "windows/host/admin_context.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool file_secure(const std::string& path) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    bool ok = wide && admin_file_secure(wide);
    std::free(wide);
    return ok;
}

bool file_delete(const std::string& path) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    bool ok = wide && (DeleteFileW(wide) || GetLastError() == ERROR_FILE_NOT_FOUND);
    std::free(wide);
    return ok;
}

void dir_remove(const std::string& path) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    if (wide) RemoveDirectoryW(wide);
    std::free(wide);
}

// The "commands" folder and the app's folder, then run.cmd, secured in the administrator scope.
bool script_write(HostState& state, const CommandAppPlan& plan, const std::string& folder) {
    std::string commands = std::string(state.state_folder) + "/commands";
    bool made = state.administrator
                    ? admin_dir_ensure(commands.c_str()) && admin_dir_ensure(folder.c_str())
                    : win_user_dir_ensure(commands.c_str()) && win_user_dir_ensure(folder.c_str());
    if (!made) return false;
    std::string script = command_script_text(plan.command);
    std::string path = folder + "/" + COMMAND_SCRIPT_FILE;
    if (!file_write_atomic(path.c_str(), script.data(), script.size())) return false;
    return !state.administrator || file_secure(path);
}

// Rows into the open writer, saved; the saved file is secured in the administrator scope.
bool rows_save(HostState& state, RegistryModel& model, const CommandAppPlan& plan, bool owns) {
    if (!command_app_rows_write(model, plan, owns)) {
        host_registry_release(state, model, false);
        return false;
    }
    if (!host_registry_release(state, model, true)) return false;
    return !state.administrator || file_secure(state.registry_path);
}

void files_remove(const std::string& folder) {
    file_delete(folder + "/" + COMMAND_SCRIPT_FILE);
    file_delete(folder + "/" + COMMAND_RUNNER_FILE);
    dir_remove(folder);
}

// The task could not be registered: rows, resource, node and files go again.
void create_undo(HostState& state, CommandApp* app, const std::string& folder) {
    RegistryModel model;
    if (host_registry_open(state, model, true)) {
        bool removed = command_app_rows_remove(model, app->identifier);
        host_registry_release(state, model, removed);
    }
    command_app_list_unlink(state.command_apps, app);
    command_app_free(app);
    files_remove(folder);
}

bool create_checked(HostState& state, const CommandAppPlan& plan, std::string& message) {
    RegistryModel model;
    if (!host_registry_open(state, model, true)) {
        message = COMMAND_MSG_REGISTRY;
        return false;
    }
    // An uninstall of the same ID may still be deleting its folder with the lock let go.
    bool uninstalling = !state.administrator && command_app_busy(plan.app_id.c_str());
    if (uninstalling || command_app_taken(model, plan)) {
        host_registry_release(state, model, false);
        message = COMMAND_MSG_TAKEN;
        return false;
    }
    std::string folder = win_taken(command_path(state.state_folder, plan.app_id.c_str(), nullptr));
    bool owns =
        plan.named_pipe && !state.administrator && !sshpub_pipe_allowlist_contains(plan.pipe_path);
    bool written = !folder.empty() && script_write(state, plan, folder);
    if (!written) host_registry_release(state, model, false);
    if (!written || !rows_save(state, model, plan, owns)) {
        if (!folder.empty()) files_remove(folder);
        message = COMMAND_MSG_SAVE;
        return false;
    }
    std::string sid = win_taken(win_current_user_sid());
    std::string task = command_app_task_name(sid, plan.app_id, state.administrator);
    CommandApp* app = command_app_node_new(plan.app_id.c_str(), owns, task.c_str());
    app->next = state.command_apps;
    state.command_apps = app;
    HRESULT hr = sid.empty() ? E_FAIL : runner_task_register(state, *app);
    if (FAILED(hr)) {
        char text[512];
        win_error_text(static_cast<unsigned long>(hr), text, sizeof text);
        create_undo(state, app, folder);
        message = std::string("Windows could not register the app task: ") + text;
        return false;
    }
    bool synced = state.administrator || sshpub_pipe_allowlist_sync(state);
    bool started = synced && SUCCEEDED(task_scheduler_op(task.c_str(), "start", nullptr, nullptr));
    message = started ? COMMAND_MSG_CREATED : COMMAND_MSG_NOT_STARTED;
    // The endpoint names of the sync asked for the state before the start: ask again.
    app->last_query_ms = 0;
    host_changed(state);
    return started;
}

} // namespace

void command_app_create(ByteBuffer& reply, HostState& state, const HttpRequest& request) {
    CommandAppForm form;
    CommandAppPlan plan;
    std::string message;
    command_app_form_read(request, form);
    bool ok = command_app_form_check(form, state.administrator != 0, plan, message) &&
              create_checked(state, plan, message);
    command_control_answer(reply, ok, message.c_str());
}
