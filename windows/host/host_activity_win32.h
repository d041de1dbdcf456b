// The process-wide activity counter on which the host's idle stop rests: pipe clients,
// container operations, bridge managers and forwarded connections each count while they last.
#pragma once

#include <cstdint>
#include <windows.h>

inline constexpr DWORD HOST_IDLE_POLL_MS = 500;

// begin true: one more activity; false: one ended. Either way the last-activity time is now.
void host_activity_mark(bool begin);
// Only the last-activity time becomes now (a new server counts as fresh activity).
void host_activity_touch();
int32_t host_activity_count();
// Returns when `handle` is signalled, or when after a 500 ms poll nothing is in progress and
// the last activity began or ended at least `quiet_ms` ago.
void host_wait_idle(HANDLE handle, uint64_t quiet_ms);
