/*
 * Reads the system clocks and turns each reading into whole milliseconds.
 */
#include "common/clock.h"

#include <ctime>

// Fractions are cut off, not rounded: 2 s and 999,999 ns give 2000.
static uint64_t clock_ms(const struct timespec& now) {
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t time_monotonic_ms() {
    struct timespec now {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) return clock_ms(now);
    return static_cast<uint64_t>(time(nullptr)) * 1000u;
}

uint64_t time_monotonic_ms_unchecked() {
    // Zeroed so that a failed call yields 0 rather than stray memory.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return clock_ms(now);
}

uint64_t time_wall_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return clock_ms(now);
}
