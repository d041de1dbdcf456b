/*
 * Brings the host up, waits, and takes it down again. host_start prepares the state folder, the
 * registry, the Drawer process, the containers, the two pipe servers and the command apps in that
 * order, keeping what it opens in HostState. host_stop works from the same fields, so it also
 * clears up after a start that ended half-way. host_run_ordinary joins both around the idle wait.
 * Handlers on other threads find the state through one atomic pointer.
 */
#include "windows/host/host_startup_win32.h"
#include "windows/host/win_memory.h"

#include "common/registry_frontend.h"
#include "common/registry_store.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/host/api_pipe_win32.h"
#include "windows/host/app_bundled_win32.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/host_activity_win32.h"
#include "windows/host/host_apps.h"
#include "windows/host/host_apps_win32.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/http_reply.h"
#include "windows/host/http_request.h"
#include "windows/host/http_router_win32.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/win_util_win32.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<HostState*> current{nullptr};

// Step 4: the core backend and its main frontend on the HTTP pipe.
bool core_rows_write(RegistryModel& model, const std::string& http_pipe) {
    if (http_pipe.empty()) return false;
    std::string frontend = std::string(sshpub_host_backend) + ":main";
    if (!registry_backend_upsert(model, sshpub_host_backend, "Quern Haven", "", "", false) ||
        !registry_frontend_upsert(model, frontend.c_str(), sshpub_host_backend, "Quern Haven",
                                  endpoint_kind_named_pipe, 1, 0, "", 0, "/", http_pipe.c_str(), "",
                                  false))
        return false;
    FrontendRow* row = registry_frontend_find_or_append(model, frontend.c_str());
    if (!row) return false;
    row->external_socket_path.clear();
    return true;
}

// Step 5: apps whose task exists get their rows from the table; the others keep theirs.
bool app_rows_write(RegistryModel& model) {
    std::string sid = win_taken(win_current_user_sid());
    if (sid.empty()) return false;
    for (size_t i = 0; i < HOST_APP_COUNT; i++) {
        const HostAppEntry& app = host_app_table()[i];
        std::string task = "\\QuernHaven-" + std::string(app.name) + "-" + sid;
        int state = 0;
        // Any failed query, not just an absent task, leaves the app's rows as they were loaded.
        if (FAILED(task_scheduler_op(task.c_str(), "query", nullptr, &state))) continue;
        if (!app_bundled_register(false, model, app)) return false;
    }
    return true;
}

bool registry_step(HostState& s, const std::string& http_pipe) {
    RegistryModel model;
    std::string error;
    if (!registry_load(model, s.registry_path, true, error)) {
        host_log_append(s.state_folder, error.empty() ? "Registry open failed." : error.c_str());
        return false;
    }
    if (!core_rows_write(model, http_pipe) || !app_rows_write(model)) {
        // A loaded model goes through host_registry_release even on failure, as that clears it;
        // false keeps the partly written rows from being saved.
        host_registry_release(s, model, false);
        return false;
    }
    return host_registry_release(s, model, true) && sshpub_pipe_allowlist_sync(s);
}

bool drawer_step(HostState& s) {
    // Without a service name this step makes no job object and starts no Drawer, and the start-up
    // goes on.
    if (!s.service_name || !*s.service_name) return true;
    s.job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job kills what runs in it, so the Drawer does not outlive the
    // host, even after a crash.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!s.job ||
        !SetInformationJobObject(s.job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return false;
    return drawer_process_ensure(s);
}

bool pid_write(HostState& s) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lu", GetCurrentProcessId());
    std::string path = std::string(s.state_folder) + "/daemon.pid";
    return file_write_atomic(path.c_str(), text, static_cast<uint64_t>(n));
}

// Step 8: without a context the host runs on, without container support.
void containers_step(HostState& s) {
    // The lambda captures nothing, so that it converts to a plain function pointer; the state
    // comes back through c.
    CtrRegistryCallback callback = [](void* c, const uint8_t* request, uint64_t length,
                                      uint8_t** answer, uint64_t* answer_length) {
        size_t size = 0;
        bool ok = host_registry_callback(*static_cast<HostState*>(c), request, size_t(length),
                                         answer, &size);
        *answer_length = size;
        return ok;
    };
    s.containers = ctrhost_create(s.stop_event, callback, &s);
    if (s.containers) ctrhost_request_discovery(s.containers);
}

void drawer_forget(HostState& s) {
    CloseHandle(s.drawer_process);
    s.drawer_process = nullptr;
    host_changed(s);
}

} // namespace

void host_current_set(HostState* state) {
    current.store(state);
}

HostState* host_current() {
    return current.load();
}

BOOL WINAPI host_console_handler(DWORD) {
    HostState* s = current.load();
    if (s && s->stop_event) SetEvent(s->stop_event);
    // TRUE keeps the default handler from running, which would end the process on Ctrl+C before
    // host_stop has run.
    return TRUE;
}

bool host_start(HostState& s, bool& logged) {
    logged = false;
    if (!win_user_dir_ensure(s.state_folder)) return false;
    logged = true;
    std::string http_pipe = win_taken(pipe_user_name(sshpub_host_backend));
    if (!registry_step(s, http_pipe)) return false;
    if (!drawer_step(s)) return false;
    containers_step(s);
    std::string api_pipe = win_taken(pipe_user_name("org.quernhaven.quernhavend"));
    if (!api_pipe.empty()) s.api_server = pipe_server_create(api_pipe.c_str(), api_pipe_handle, &s);
    if (!http_pipe.empty())
        s.http_server = pipe_server_create(http_pipe.c_str(), host_http_route, &s);
    if (!s.api_server || !s.http_server) return false;
    if (!command_apps_load(s)) return false;
    startup_installer_start(s);
    // Comes last, so this run's process ID is on disk only after the earlier steps have succeeded.
    return pid_write(s);
}

void host_stop(HostState& s) {
    // Set before anything is torn down: from here drawer_process_ensure refuses to start a new
    // Drawer.
    if (s.stop_event) SetEvent(s.stop_event);
    update_check_join();
    // The wake is sent under the lock, so a waiter that has tested its condition but not yet gone
    // to sleep cannot miss it.
    host_lock(s);
    WakeAllConditionVariable(&s.changed);
    host_unlock(s);
    // The servers and the container context are destroyed without the host lock, so a request
    // still waiting for it can get it and finish.
    pipe_server_destroy(s.http_server);
    s.http_server = nullptr;
    pipe_server_destroy(s.api_server);
    s.api_server = nullptr;
    ctrhost_destroy(s.containers);
    s.containers = nullptr;
    host_lock(s);
    if (s.service_name && *s.service_name && s.drawer_process) {
        if (WaitForSingleObject(s.drawer_process, 0) != WAIT_TIMEOUT) {
            drawer_forget(s);
        } else {
            TerminateProcess(s.drawer_process, 0);
            // TerminateProcess returns before the process is gone, so the handle is given up only
            // once its end is seen, within 5 seconds.
            if (WaitForSingleObject(s.drawer_process, HOST_CHILD_END_WAIT_MS) == WAIT_OBJECT_0)
                drawer_forget(s);
        }
    }
    if (s.job) CloseHandle(s.job);
    s.job = nullptr;
    command_apps_free(s);
    host_unlock(s);
}

bool drawer_process_ensure(HostState& s) {
    // A live Drawer is kept; the handle of one that has ended is closed first, so a repeated call
    // starts it again.
    if (s.drawer_process) {
        if (WaitForSingleObject(s.drawer_process, 0) == WAIT_TIMEOUT) return true;
        drawer_forget(s);
    }
    if (WaitForSingleObject(s.stop_event, 0) == WAIT_OBJECT_0) return false;
    const HostAppEntry* drawer = host_app_find("org.quernhaven.Drawer");
    std::string program = win_taken(app_bundled_current_program(s.state_folder, *drawer));
    // No installed Drawer counts as success, so the host starts without it.
    if (program.empty()) return true;
    // With no application name given, CreateProcessW takes the program from the line, so the
    // quotes keep a path with spaces whole.
    std::string line = "\"" + program + "\"";
    wchar_t* wide = win_utf8_to_wide(line.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    bool started = wide && CreateProcessW(nullptr, wide, nullptr, nullptr, FALSE,
                                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr,
                                          &startup, &info);
    std::free(wide);
    // The process was created suspended, so it is in the job before any of its code runs;
    // ResumeThread answers -1 on failure.
    if (started && AssignProcessToJobObject(s.job, info.hProcess) &&
        ResumeThread(info.hThread) != static_cast<DWORD>(-1)) {
        CloseHandle(info.hThread);
        s.drawer_process = info.hProcess;
        host_changed(s);
        return true;
    }
    // Created but not placed in the job or not resumed: it is ended here, since its handle is not
    // kept in the state.
    if (started) {
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, HOST_CHILD_END_WAIT_MS);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    host_log_append(s.state_folder, "Drawer process could not start.");
    return false;
}

int host_run_ordinary(HostState& s) {
    host_current_set(&s);
    SetConsoleCtrlHandler(host_console_handler, TRUE);
    bool logged = false;
    host_lock(s);
    bool ok = host_start(s, logged);
    host_unlock(s);
    if (ok) {
        std::fputs("Quern Haven is listening.\n", stdout);
        std::fflush(stdout);
        host_wait_idle(s.stop_event, HOST_IDLE_QUIET_MS);
    } else if (logged) {
        host_log_append(s.state_folder, "Quern Haven could not start.");
    }
    host_stop(s);
    return ok ? 0 : 1;
}
