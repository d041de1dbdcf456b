/*
 * Answers reads of task states from one map and asks Task Scheduler only when an entry is new or
 * at least a second old. Single reads and the poll share the map and both go through refresh,
 * which tells the host when a known state has changed.
 */
#include "windows/host/task_state_cache_win32.h"

#include "windows/host/task_scheduler_win32.h"

#include <map>

namespace {

struct TaskStateEntry {
    int state = 0;
    uint64_t queried_ms = 0; // 0: never
};

std::map<std::string, TaskStateEntry>& cache() {
    static std::map<std::string, TaskStateEntry> entries;
    return entries;
}

void refresh(HostState& host, const std::string& path, TaskStateEntry& entry, bool seen) {
    int state = 0;
    // A failed query is kept as state -1, so a missing task is not queried more often than others.
    if (FAILED(task_scheduler_op(path.c_str(), "query", nullptr, &state))) state = -1;
    entry.queried_ms = GetTickCount64();
    // The first reading of a task has nothing to differ from and is not reported.
    if (seen && state != entry.state) host_changed(host);
    entry.state = state;
}

bool due(const TaskStateEntry& entry) {
    return entry.queried_ms == 0 || GetTickCount64() - entry.queried_ms >= 1000;
}

} // namespace

int task_state_cached(HostState& host, const std::string& task_path) {
    auto [it, fresh] = cache().try_emplace(task_path);
    if (fresh || due(it->second)) refresh(host, task_path, it->second, !fresh);
    return it->second.state;
}

void task_states_poll(HostState& host) {
    for (auto& [path, entry] : cache())
        if (due(entry)) refresh(host, path, entry, true);
}

void task_state_forget(const std::string& task_path) {
    cache().erase(task_path);
}
