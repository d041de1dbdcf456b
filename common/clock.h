// Millisecond clocks.
#pragma once

#include <cstdint>

// Monotonic clock; the wall-clock seconds times 1000 when the monotonic clock fails.
uint64_t time_monotonic_ms();
// Monotonic clock without a fallback (relay and engine timers).
uint64_t time_monotonic_ms_unchecked();
// Unix time in milliseconds.
uint64_t time_wall_ms();
