/*
 * Runs the host under the service control manager. host_service_run publishes the state and hands
 * its thread to the dispatcher, which calls host_service_main; that registers the control handler,
 * starts the host, waits and shuts it down, reporting its phases. The control handler reports a
 * pending stop and sets the stop event, while the shutdown itself stays in host_service_main. Both
 * callbacks find the state through host_current.
 */
#include "windows/host/host_service_win32.h"

#include "windows/host/host_activity_win32.h"
#include "windows/host/host_startup_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;

// Pending states carry a checkpoint and a wait hint; running and stopped pass zero for both.
void report(DWORD state, DWORD controls, DWORD exit_code, DWORD checkpoint, DWORD hint) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls;
    status.dwWin32ExitCode = exit_code;
    status.dwCheckPoint = checkpoint;
    status.dwWaitHint = hint;
    SetServiceStatus(status_handle, &status);
}

} // namespace

DWORD WINAPI host_service_control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING, 0, NO_ERROR, 1, HOST_SERVICE_WAIT_HINT_MS);
        HostState* s = host_current();
        if (s && s->stop_event) SetEvent(s->stop_event);
    }
    return NO_ERROR;
}

void WINAPI host_service_main(DWORD, wchar_t**) {
    HostState* s = host_current();
    wchar_t* name = s ? win_utf8_to_wide(s->service_name) : nullptr;
    status_handle =
        name ? RegisterServiceCtrlHandlerExW(name, host_service_control, nullptr) : nullptr;
    std::free(name);
    // Without a status handle no state can be reported, so the host is not started.
    if (!status_handle) return;
    report(SERVICE_START_PENDING, 0, NO_ERROR, 1, HOST_SERVICE_WAIT_HINT_MS);
    bool logged = false;
    host_lock(*s);
    bool ok = host_start(*s, logged);
    host_unlock(*s);
    if (ok) {
        report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, NO_ERROR, 0, 0);
        host_wait_idle(s->stop_event, HOST_IDLE_QUIET_MS);
    }
    // Runs after a failed start too, and before the stopped report, since the process may be ended
    // once that is sent.
    host_stop(*s);
    report(SERVICE_STOPPED, 0, ok ? NO_ERROR : HOST_SERVICE_START_FAILED, 0, 0);
}

int host_service_run(HostState& state) {
    host_current_set(&state);
    wchar_t* name = win_utf8_to_wide(state.service_name);
    if (!name) return 1;
    SERVICE_TABLE_ENTRYW table[] = {{name, host_service_main}, {nullptr, nullptr}};
    bool ok = StartServiceCtrlDispatcherW(table);
    std::free(name);
    return ok ? 0 : 1;
}
