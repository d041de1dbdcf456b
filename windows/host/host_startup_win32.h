// One start-up, one wait and one shutdown for both long runs of the host (ordinary process
// and service) and the Drawer process kept under a service name.
#pragma once

#include "windows/host/host_state.h"
#include "windows/host/pipe_stream.h"

#include <windows.h>

inline constexpr uint64_t HOST_IDLE_QUIET_MS = 300000;
inline constexpr DWORD HOST_CHILD_END_WAIT_MS = 5000;
inline constexpr const char* HOST_NOT_AVAILABLE = "This operation is not available on Windows.";

// Called with the host lock held; the first failure ends it (host_stop undoes what was done).
// `logged` tells whether the state folder exists to log into.
bool host_start(HostState& state, bool& logged);
// Also after a failed start-up.
void host_stop(HostState& state);
// Under a service name: the Drawer app's program runs in the job object.
bool drawer_process_ensure(HostState& state);

// The console control handler of the ordinary run: every control sets the stop event.
BOOL WINAPI host_console_handler(DWORD control);
// The state the handlers of the process act on.
void host_current_set(HostState* state);
HostState* host_current();

// The ordinary run: 0 after a successful start-up, 1 when it failed.
int host_run_ordinary(HostState& state);
