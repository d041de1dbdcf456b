// What every child process of the daemon starts with.
#pragma once

#include <spawn.h>

// In a forked child before exec: SIGPIPE back at its default (the daemon ignores it, and an
// ignored signal survives exec) and an empty signal mask. Async-signal-safe.
void child_signals_reset();
// The same for posix_spawn: sets the attribute's signal mask and default set.
bool child_spawnattr_init(posix_spawnattr_t& attributes);
