// The process-wide cache of Task Scheduler task states that the overview and the long-poll
// read, so that a task is queried at most once per second whatever the number of clients.
// Used with the host lock held.
#pragma once

#include "windows/host/host_state.h"
#include "windows/host/overview_windows.h"

#include <string>

// The task's state ("query"; -1 when it fails), re-queried when the cached one is a second old
// or there is none; a change of a state seen before grows the host's generation.
int task_state_cached(HostState& host, const std::string& task_path);
// Re-queries every cached task that is due.
void task_states_poll(HostState& host);
void task_state_forget(const std::string& task_path);

// Size and last write time of a disk file, opened for its attributes with full sharing.
FileFacts host_file_facts(const char* path);
