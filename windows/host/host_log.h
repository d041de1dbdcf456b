// The host's log "daemon.log" in the state folder: each line "YYYY-MM-DDTHH:MM:SSZ message",
// the whole file rewritten atomically on every line and restarted when it would pass 4 MiB.
#pragma once

#include <cstdint>

inline constexpr uint64_t HOST_LOG_LIMIT = 4194304;

// One line to the log and the message to standard error. Calls are serialised in the process.
// Only a missing log, or one over the limit, restarts it; a log that cannot be read for
// another reason (another process rewriting it, access denied) is left as it is, so no
// history is thrown away, and the line reaches standard error only.
void host_log_append(const char* state_folder, const char* message);
