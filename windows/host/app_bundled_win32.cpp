/*
 * Runs one named operation on a built-in app and keeps its files, scheduled task, registry row and
 * pipe settings in step. Control verbs act on the task alone. An install takes the app's lock,
 * brings in the files, points the task at them and then registers the app; an uninstall deletes
 * the task first and then undoes the registration and the folder. One Operation record carries the
 * names and the message buffer through these steps, and the first step that fails ends the run
 * with its text in that buffer. The start-up thread goes through the same entry point, with its
 * own copy of the host's state.
 */
#include "windows/host/app_bundled_win32.h"
#include "windows/host/win_memory.h"

#include "common/registry_store.h"
#include "windows/host/admin_context.h"
#include "windows/host/app_bundled.h"
#include "windows/host/app_bundled_steps_win32.h"
#include "windows/host/host_apps_win32.h"
#include "windows/host/host_settings.h"
#include "windows/host/path_tree_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/update_download_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(char* message, size_t size, const char* format, ...) {
    if (!message || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, size, format, args);
    va_end(args);
}

// Lives for a single call of app_bundled_operation: the references, the name and the message
// buffer belong to the caller, while the strings are its own. The name is not null, as a null
// operation is stored as "", so strcmp can be used on it directly.
struct Operation {
    HostState& state;
    const HostAppEntry& app;
    const char* name;
    AppOperationKind kind;
    bool admin;
    std::string sid, task, pipe;
    char* message;
    size_t size;
};

// Returns false in every case, so that a caller can report and leave in one statement.
bool task_failed(Operation& op, const char* verb, HRESULT hr) {
    char error[512];
    win_error_text(static_cast<unsigned long>(hr), error, sizeof error);
    say(op.message, op.size, "Windows could not %s %s: %s", verb, op.app.name, error);
    return false;
}

// Step 2: the verbs of the control path on the task of the context's scope.
bool control_run(Operation& op) {
    const char* name = op.name;
    // A name that matches no branch keeps this value and is reported like a failed task call.
    HRESULT hr = E_INVALIDARG;
    if (!std::strcmp(name, "start") || !std::strcmp(name, "stop") ||
        !std::strcmp(name, "uninstall")) {
        hr = task_scheduler_op(op.task.c_str(), name, nullptr, nullptr);
    } else if (!std::strcmp(name, "restart")) {
        hr = task_scheduler_op(op.task.c_str(), "stop", nullptr, nullptr);
        // The start is tried only after a stop that succeeded; otherwise the error of the stop is
        // the one reported.
        if (SUCCEEDED(hr)) hr = task_scheduler_op(op.task.c_str(), "start", nullptr, nullptr);
    } else if (!std::strcmp(name, "enable")) {
        // Enable and disable are carried out as a start and a stop of the task, with no verb of
        // their own passed to the scheduler.
        hr = task_scheduler_op(op.task.c_str(), "start", nullptr, nullptr);
    } else if (!std::strcmp(name, "disable")) {
        hr = task_scheduler_op(op.task.c_str(), "stop", nullptr, nullptr);
    }
    // Uninstalling an app whose task is already gone counts as success, so that an uninstall can
    // be repeated and still reaches the registry and folder clean-up.
    bool gone = !std::strcmp(name, "uninstall") &&
                (hr == TASK_HR_NOT_FOUND || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    if (FAILED(hr) && !gone) return task_failed(op, name, hr);
    return true;
}

// Step 3: the scope an install asks for against the context it runs in.
bool scope_allowed(Operation& op) {
    // An operation whose scope is `context` passes both tests and follows the context it runs in.
    // The other two must match it: `admin` with op.admin false is refused here, and `user` with
    // op.admin true below.
    if (op.kind.scope == AppScope::admin && !op.admin) {
        if (op.app.admin_install)
            say(op.message, op.size,
                "Install %s as administrator from the Administrator card in Windows Localhost "
                "mode.",
                op.app.name);
        else
            say(op.message, op.size,
                "%s cannot be installed with administrator privileges on "
                "Windows.",
                op.app.name);
        return false;
    }
    if (op.kind.scope == AppScope::user && op.admin) {
        say(op.message, op.size, "Install %s for your user from the User card.", op.app.name);
        return false;
    }
    return true;
}

// Steps g to i and the prune: the old program is stopped, the task names the new one, and only
// then do the older versions go, so a refused registration still has a program to run.
bool task_step(Operation& op, const std::string& folder) {
    // The result is ignored because a first install has no task to stop.
    task_scheduler_op(op.task.c_str(), "stop", nullptr, nullptr);
    // Stopping the task does not prove that the old program has let go of its pipe, so its name
    // should leave the listing before a new program starts.
    app_pipe_gone_wait(op.pipe);
    // The path is read back through "current", which the download step has just written, so the
    // task gets the same program that other readers of "current" find.
    std::string program = win_taken(app_bundled_current_program(op.state.state_folder, op.app));
    if (program.empty()) {
        say(op.message, op.size, "Could not install %s.", op.app.name);
        return false;
    }
    for (char& c : program) {
        if (c == '/') c = '\\';
    }
    // For a program `C:\S\apps\demo\01db\demo.exe` the cut is the last backslash. The working
    // folder is then `C:\S\apps\demo\01db`, and the version taken from it below is `01db`.
    size_t cut = program.find_last_of('\\');
    std::string working = program.substr(0, cut);
    std::string xml = task_xml_app(op.sid, program, working, op.admin);
    HRESULT hr = task_scheduler_op(op.task.c_str(), "register-core", xml.c_str(), nullptr);
    if (FAILED(hr)) return task_failed(op, op.name, hr);
    if (op.kind.run) {
        hr = task_scheduler_op(op.task.c_str(), "start", nullptr, nullptr);
        // A start that fails returns before the prune, so the older version folders stay on disk.
        if (FAILED(hr)) return task_failed(op, op.name, hr);
    }
    std::string version = program.substr(0, cut);
    version = version.substr(version.find_last_of('\\') + 1);
    // The version that the task now names is spared, and the caller still holds the install lock,
    // so no other install loses its files to this prune.
    app_bundled_prune_versions(folder.c_str(), version.c_str());
    return true;
}

bool install_run(Operation& op, const std::string& folder) {
    std::string host, base;
    if (!update_source(host, base)) {
        say(op.message, op.size, "Quern Haven has no valid app download source.");
        return false;
    }
    AppDownload download{op.app, folder, host, base, host_setting_app_archive};
    // The download step has already written its own failure text, so nothing is added here. Until
    // it succeeds, the old task is left running.
    if (!app_download_unpack_verify(download, op.message, op.size)) return false;
    return task_step(op, folder);
}

// Adds or removes the app's row in a single load and release of the registry. The details of a
// failed load go to the log, while the user gets a general text.
bool model_update(Operation& op, bool install) {
    RegistryModel model;
    std::string error;
    if (!registry_load(model, op.state.registry_path, true, error)) {
        host_log_append(op.state.state_folder,
                        error.empty() ? "Registry open failed." : error.c_str());
        say(op.message, op.size, "Could not update the app registry.");
        return false;
    }
    bool ok = true;
    if (install)
        ok = app_bundled_register(op.admin, model, op.app);
    else
        registry_backend_remove(model, op.app.identifier);
    // The release stands first in the condition so that it also runs when the change failed; it is
    // given `ok` to know the outcome. Swapping the two tests would leave the model unreleased
    // after a failed change.
    if (!host_registry_release(op.state, model, ok) || !ok) {
        say(op.message, op.size, "Could not update the app registry.");
        return false;
    }
    return true;
}

// An uninstall empties the app folder while it holds the install lock, then lets the lock go
// and removes the folder only when no install took the lock meanwhile.
void folder_remove(const std::string& folder, AppInstallLock& lock) {
    // With null as the version to keep, the prune removes every version. It spares "current" and
    // the lock file, which are dealt with separately below.
    app_bundled_prune_versions(folder.c_str(), nullptr);
    path_delete_tree((folder + "/" + APP_CURRENT).c_str());
    // The lock file was opened without sharing, so it cannot be deleted while this handle is open.
    lock.file.reset();
    wchar_t* wide = win_utf8_to_wide((folder + "/" + APP_INSTALL_LOCK).c_str());
    // If an install has opened the lock file since the release, the delete fails with a sharing
    // violation and the folder is left to that install. A lock file that does not exist is no
    // obstacle.
    bool free = wide && (DeleteFileW(wide) || GetLastError() == ERROR_FILE_NOT_FOUND);
    std::free(wide);
    if (free) path_delete_tree(folder.c_str());
}

// Steps 5 to 7: the registry rows, then the administrator file rights or the user's
// activation mapping and allowlist.
bool registration_run(Operation& op, bool install, AppInstallLock& lock) {
    // The registry comes first in both directions. If it cannot be updated, the pipe settings and
    // the app folder stay as they are.
    if (!model_update(op, install)) return false;
    std::string folder = app_bundled_folder(op.state.state_folder, op.app);
    if (op.admin) {
        wchar_t* wide = win_utf8_to_wide(op.state.registry_path);
        // The rights are set after the registry has been written, so they apply to the file as it
        // now stands. An app in the administrator context gets no activation mapping or allowlist
        // entry.
        bool secured = wide && admin_file_secure(wide);
        std::free(wide);
        if (!secured) {
            say(op.message, op.size, "Could not update the app registry.");
            return false;
        }
        if (!install) folder_remove(folder, lock);
        return true;
    }
    // A task pointer sets the mapping from the pipe to that task, and null takes it away. An
    // uninstall that fails here still removes the folder, as its task and registry row are gone by
    // now.
    if (!sshpub_activation_set(op.pipe, install ? &op.task : nullptr)) {
        say(op.message, op.size, "Could not update the named-pipe activation mapping.");
        if (!install) folder_remove(folder, lock);
        return false;
    }
    if (install) {
        if (sshpub_pipe_allowlist_add({op.pipe})) return true;
        say(op.message, op.size, "Could not add %s to the named-pipe allowlist.", op.pipe.c_str());
        return false;
    }
    // The result is kept until the folder has been removed, so a failure in the allowlist does not
    // leave the app's files behind.
    bool removed = sshpub_pipe_allowlist_remove(op.pipe);
    folder_remove(folder, lock);
    if (!removed)
        say(op.message, op.size, "Could not remove %s from the named-pipe allowlist.",
            op.pipe.c_str());
    return removed;
}

} // namespace

bool app_bundled_operation(HostState& state, const HostAppEntry& app, const char* operation,
                           char* message, size_t size) {
    // Emptied first, so that the buffer holds a valid string even when the operation succeeds
    // without writing to it.
    if (message && size > 0) message[0] = '\0';
    bool admin = state.administrator != 0;
    if (admin && !app.admin_install) {
        say(message, size, "%s cannot be installed with administrator privileges on Windows.",
            app.name);
        return false;
    }
    // The values follow the order of the fields in Operation; moving a field there means moving
    // its value here. Task and pipe are filled in afterwards because the task name needs the SID
    // stored in this record.
    Operation op{state,
                 app,
                 operation ? operation : "",
                 app_bundled_operation_kind(operation),
                 admin,
                 win_taken(win_current_user_sid()),
                 "",
                 "",
                 message,
                 size};
    op.task = app_bundled_task_name(admin, app, op.sid);
    op.pipe = win_taken(admin ? pipe_admin_name(app.identifier) : pipe_user_name(app.identifier));
    // Without a SID the task name would not identify the user, so even the control verbs stop
    // here.
    if (!state.state_folder || op.sid.empty()) {
        say(message, size, "Could not install %s.", app.name);
        return false;
    }
    bool uninstall = op.kind.control && !std::strcmp(op.name, "uninstall");
    // Control verbs other than uninstall need no lock, as they change no files. An unknown name
    // takes this way too and ends in control_run's error.
    if (!op.kind.known || (op.kind.control && !uninstall)) return control_run(op);
    if (!uninstall && !scope_allowed(op)) return false;
    // One install or uninstall of an app at a time, from the download to the registration:
    // pipe clients, the start-up installer thread and the elevated copy all take this lock.
    std::string folder = app_bundled_folder(state.state_folder, app);
    AppInstallLock lock;
    if (uninstall) {
        // No folder, no lock to take: there is nothing an install could lose.
        app_install_lock_take(folder, lock);
        // The task has to be gone before the registration is undone. If deleting it fails, the
        // registry row and the files stay, and the uninstall can be tried again.
        return control_run(op) && registration_run(op, false, lock);
    }
    // CreateDirectoryW makes one level at a time, so the parent comes first. Errors are not looked
    // at here: if the folder is missing afterwards, taking the lock fails.
    app_dir_make(std::string(state.state_folder) + "/apps");
    app_dir_make(folder);
    if (!app_install_lock_take(folder, lock)) {
        say(message, size, "Could not install %s.", app.name);
        return false;
    }
    // Registration follows only when files and task are in place. The lock is declared outside
    // both steps and so is held until this return.
    return install_run(op, folder) && registration_run(op, true, lock);
}

void app_bundled_prune_versions(const char* app_folder, const char* keep) {
    std::string folder = app_folder ? app_folder : "";
    std::vector<std::string> names;
    // An empty folder name has to stop here: the search pattern would become "\*", and the loop
    // would delete entries from the root of the current drive.
    if (folder.empty() || !app_dir_names(folder, names)) return;
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name == APP_CURRENT || name == APP_INSTALL_LOCK ||
            (keep && name == keep))
            continue;
        // Besides old versions, this also clears archives and partial folders that an interrupted
        // install left behind.
        path_delete_tree((folder + "/" + name).c_str());
    }
}

namespace {

// The thread's own copy of what an install reads from the host's record.
struct InstallerState {
    HostState state;
};

// The thread owns the record it is given and frees it on its way out, including its duplicate of
// the stop event.
DWORD WINAPI installer_main(void* context) {
    InstallerState* own = static_cast<InstallerState*>(context);
    startup_installer_thread(own->state);
    if (own->state.stop_event) CloseHandle(own->state.stop_event);
    host_state_free(own->state);
    delete own;
    return 0;
}

char* copied(const char* text) {
    return text ? _strdup(text) : nullptr;
}

} // namespace

void startup_installer_thread(HostState& state) {
    // Filled in one pass so that the registry is closed before the installs begin, each of which
    // loads it again for its own change.
    bool registered[HOST_APP_COUNT] = {};
    RegistryModel model;
    std::string error;
    if (registry_load(model, state.registry_path, false, error)) {
        for (size_t i = 0; i < HOST_APP_COUNT; i++)
            registered[i] =
                registry_backend_find(&model, host_app_table()[i].identifier) != nullptr;
        std::string ignored;
        registry_close(model, false, ignored);
    } else {
        // After a failed load every entry stays false, and only the apps that still have a task
        // are considered for repair.
        host_log_append(state.state_folder,
                        error.empty() ? "Registry open failed." : error.c_str());
    }
    std::string sid = win_taken(win_current_user_sid());
    for (size_t i = 0; i < HOST_APP_COUNT; i++) {
        const HostAppEntry& app = host_app_table()[i];
        // A wait of 0 ms merely looks at the event. The test is made between apps, so an install
        // that has begun runs to its end.
        if (state.stop_event && WaitForSingleObject(state.stop_event, 0) == WAIT_OBJECT_0) return;
        char* program = app_bundled_current_program(state.state_folder, app);
        std::free(program);
        if (program) continue;
        int task_state = 0;
        std::string task = app_bundled_task_name(false, app, sid);
        bool has_task = SUCCEEDED(task_scheduler_op(task.c_str(), "query", nullptr, &task_state));
        // An app with neither a registry row nor a task is not installed, and a missing program is
        // then no reason to fetch it. Either trace alone is enough for a repair.
        if (!registered[i] && !has_task) continue;
        char message[1024];
        if (!app_bundled_operation(state, app, "install", message, sizeof message))
            host_log_append(state.state_folder, message);
    }
}

void startup_installer_start(HostState& state) {
    InstallerState* own = new InstallerState;
    host_state_init(own->state);
    own->state.administrator = state.administrator;
    own->state.writer = state.writer;
    own->state.state_folder = copied(state.state_folder);
    own->state.registry_path = copied(state.registry_path);
    // The thread gets a handle of its own, which stays valid after the host closes the original.
    if (state.stop_event)
        DuplicateHandle(GetCurrentProcess(), state.stop_event, GetCurrentProcess(),
                        &own->state.stop_event, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // Once the thread exists it owns `own` and may free it at any moment, so nothing here touches
    // the record after a successful start.
    HANDLE thread = CreateThread(nullptr, 0, installer_main, own, 0, nullptr);
    if (thread) {
        CloseHandle(thread);
        return;
    }
    // No thread took over the record, so it is released here in the same order as in
    // installer_main.
    if (own->state.stop_event) CloseHandle(own->state.stop_event);
    host_state_free(own->state);
    delete own;
}
