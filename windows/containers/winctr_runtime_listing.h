// What the Windows host reads from the runtimes' own answers: a container's state in a
// container listing, whether the engine runs Linux containers, and which helper platform
// matches the engine's architecture.
#pragma once

#include <cstddef>

// "running" (also for "restarting"), "stopped", or "absent" when no line's Names equals the
// runtime name. Lines are JSON objects ended by LF; other lines are skipped.
const char* winctr_listing_runtime_state(const char* listing, size_t length,
                                         const char* runtime_name);
// `info --format {{.OSType}}` printed an OS type that begins with "linux".
bool winctr_engine_runs_linux(const char* output, size_t length);
// "linux-x86_64" for an amd64 engine, else "linux-aarch64".
const char* winctr_helper_platform(const char* architecture, size_t length);
