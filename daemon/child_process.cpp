/*
 * Gives a child process default SIGPIPE handling and an empty signal mask, either by direct calls
 * after fork or through posix_spawn attributes.
 */
#include "daemon/child_process.h"

#include <csignal>

void child_signals_reset() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
}

bool child_spawnattr_init(posix_spawnattr_t& attributes) {
    if (posix_spawnattr_init(&attributes) != 0) return false;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The setters only store values; without the flags posix_spawn would ignore them.
    bool ok =
        posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    if (!ok) posix_spawnattr_destroy(&attributes);
    return ok;
}
