/*
 * Installs, stops or removes the current user's host task and built-in app tasks, and keeps the
 * pipe entries for QuernSSH in step with them. host_task_setup finds the user's SID and state
 * folder, stops the command apps unless it is installing, and then setup_all handles the host
 * first and the app table after it. The first failure ends the run with exit code 1; steps already
 * done are not rolled back.
 */
#include "windows/host/task_scheduler_setup_win32.h"
#include "windows/host/win_memory.h"

#include "windows/host/command_apps_win32.h"
#include "windows/host/host_apps.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct SetupTask {
    std::string task;
    std::string pipe;     // the pipe QuernSSH starts the task for
    std::string api_pipe; // the host's task only
};

// A task that is not running or does not exist is already in the state that a stop or removal
// wants. Treating both as success lets a repeated removal go on to withdraw the pipes.
bool ignorable(HRESULT hr) {
    return hr == TASK_HR_NOT_RUNNING || hr == TASK_HR_NOT_FOUND;
}

bool publish(const SetupTask& t) {
    return sshpub_activation_set(t.pipe, &t.task) &&
           (t.api_pipe.empty() || sshpub_activation_set(t.api_pipe, &t.task));
}

// Each step runs only if the one before it succeeded. The home page is cleared for the host alone,
// as setup_all sets it for the host's pipe only.
bool withdraw(const SetupTask& t, bool host) {
    bool ok = sshpub_activation_set(t.pipe, nullptr) && sshpub_pipe_allowlist_remove(t.pipe);
    if (ok && host) ok = sshpub_homepage_clear(t.pipe);
    if (ok && !t.api_pipe.empty())
        ok = sshpub_activation_set(t.api_pipe, nullptr) && sshpub_pipe_allowlist_remove(t.api_pipe);
    return ok;
}

HRESULT setup_one(const char* action, const SetupTask& t, bool host, const std::string& xml) {
    if (std::strcmp(action, "install") == 0) {
        // An app's task is not registered here, only enabled again, which reverses the disabling
        // that the "stop" verb does to an ordinary task.
        if (!host) {
            // An app that was never installed has no task: nothing to enable.
            task_scheduler_op(t.task.c_str(), "enable", nullptr, nullptr);
            return S_OK;
        }
        HRESULT hr = task_scheduler_op(t.task.c_str(), "register-core", xml.c_str(), nullptr);
        // The pipes are published only once the task that they start is registered.
        if (SUCCEEDED(hr) && !publish(t)) hr = E_FAIL;
        return hr;
    }
    // An action other than "install" and "remove" is handled as a stop, which keeps both the task
    // and its pipe entries.
    bool remove = std::strcmp(action, "remove") == 0;
    HRESULT hr = task_scheduler_op(t.task.c_str(), remove ? "uninstall" : "stop", nullptr, nullptr);
    if (ignorable(hr)) hr = S_OK;
    if (SUCCEEDED(hr) && remove && !withdraw(t, host)) hr = E_FAIL;
    return hr;
}

HRESULT setup_all(const char* action, const std::string& sid, const std::string& folder) {
    SetupTask host{"\\QuernHaven-" + sid,
                   win_taken(pipe_name_for_sid("org.quernhaven.QuernHaven", sid.c_str())),
                   win_taken(pipe_name_for_sid("org.quernhaven.quernhavend", sid.c_str()))};
    if (host.pipe.empty() || host.api_pipe.empty()) return E_FAIL;
    HRESULT hr = setup_one(action, host, true, task_xml_host(sid, folder));
    for (size_t i = 0; i < HOST_APP_COUNT && SUCCEEDED(hr); i++) {
        const HostAppEntry& app = host_app_table()[i];
        SetupTask task{"\\QuernHaven-" + std::string(app.name) + "-" + sid,
                       win_taken(pipe_name_for_sid(app.identifier, sid.c_str())), ""};
        if (task.pipe.empty()) return E_FAIL;
        hr = setup_one(action, task, false, "");
    }
    // The allow list and the home page come last, after the host's task is registered and the app
    // loop has ended without an error.
    if (SUCCEEDED(hr) && std::strcmp(action, "install") == 0 &&
        !(sshpub_pipe_allowlist_add({host.pipe}) && sshpub_homepage_set(host.pipe)))
        hr = E_FAIL;
    return hr;
}

} // namespace

std::string host_default_state_folder_native() {
    std::string base = win_taken(win_known_folder(FOLDERID_LocalAppData));
    // An empty base is returned as it is.
    if (base.empty()) return base;
    // A base of "C:/Users/a" gives "C:\Users\a\QuernHaven".
    for (char& ch : base)
        if (ch == '/') ch = '\\';
    return base + "\\QuernHaven";
}

int host_task_setup(const char* action) {
    std::string sid = win_taken(win_current_user_sid());
    std::string folder = host_default_state_folder_native();
    if (sid.empty() || folder.empty()) return 1;
    // An install leaves the command apps alone; the other actions stop them before touching the
    // host's task.
    HRESULT hr =
        std::strcmp(action, "install") == 0 ? S_OK : command_apps_setup_stop(folder.c_str());
    if (SUCCEEDED(hr)) hr = setup_all(action, sid, folder);
    if (FAILED(hr)) {
        char text[512];
        win_error_text(static_cast<unsigned long>(hr), text, sizeof text);
        std::fprintf(stderr, "Quern Haven task setup failed: %s\n", text);
        return 1;
    }
    return 0;
}
