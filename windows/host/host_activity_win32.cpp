/*
 * Counts work in progress and the time of the last change, and lets a thread wait until the
 * process has been quiet. All access goes through one lock, so the waiter sees a count and a time
 * that belong together. Each begin needs its matching end, or the count never returns to 0.
 */
#include "windows/host/host_activity_win32.h"

namespace {
SRWLOCK activity_lock = SRWLOCK_INIT;
int32_t activity_count = 0;
uint64_t activity_last_ms = 0;
} // namespace

void host_activity_mark(bool begin) {
    AcquireSRWLockExclusive(&activity_lock);
    activity_count += begin ? 1 : -1;
    activity_last_ms = GetTickCount64();
    ReleaseSRWLockExclusive(&activity_lock);
}

void host_activity_touch() {
    AcquireSRWLockExclusive(&activity_lock);
    activity_last_ms = GetTickCount64();
    ReleaseSRWLockExclusive(&activity_lock);
}

int32_t host_activity_count() {
    AcquireSRWLockShared(&activity_lock);
    int32_t count = activity_count;
    ReleaseSRWLockShared(&activity_lock);
    return count;
}

void host_wait_idle(HANDLE handle, uint64_t quiet_ms) {
    for (;;) {
        // A failed wait returns as well, not just a signal.
        if (WaitForSingleObject(handle, HOST_IDLE_POLL_MS) != WAIT_TIMEOUT) return;
        AcquireSRWLockShared(&activity_lock);
        // With quiet_ms 1000 and a last mark at 5000, the first poll at 6000 or later returns.
        bool idle = activity_count == 0 && GetTickCount64() - activity_last_ms >= quiet_ms;
        ReleaseSRWLockShared(&activity_lock);
        if (idle) return;
    }
}
