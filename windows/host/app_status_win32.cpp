/*
 * Works out whether a backend is running from the state of its scheduled task. A built-in app's
 * task is queried on every call, whereas command apps and backends with a task of their own reuse
 * the last answer until the query interval has passed. When a renewed query of those two differs
 * from the previous one, host_changed is called. app_status_for_names reduces the same result to
 * an enumeration for a lookup by service id.
 */
#include "windows/host/app_status_win32.h"

#include "windows/host/app_bundled.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/host_apps.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Task Scheduler's own states start at 0, so this value cannot be mistaken for one.
constexpr int32_t TASK_UNAVAILABLE = -1;
constexpr const char* CORE_BACKEND = "org.quernhaven.QuernHaven";

// The process-wide cache of the states of backends' own tasks, by task path.
struct TaskStateEntry {
    int32_t state = TASK_UNAVAILABLE;
    uint64_t queried_ms = 0; // 0: never queried
};
// Guards both the pointer and the entries of the map below.
SRWLOCK cache_lock = SRWLOCK_INIT;
std::map<std::string, TaskStateEntry>* task_cache = nullptr; // made on first use, kept

int32_t task_query(const char* task_path) {
    int state = 0;
    return SUCCEEDED(task_scheduler_op(task_path, "query", nullptr, &state)) ? state
                                                                             : TASK_UNAVAILABLE;
}

bool due(uint64_t queried_ms, uint64_t now) {
    // A task queried at 5000 ms is due again once the clock reaches 5000 plus the interval. Zero
    // forces a query whatever the time.
    return queried_ms == 0 || now - queried_ms >= APP_STATUS_QUERY_INTERVAL_MS;
}

const char* builtin_status(HostState& state, const HostAppEntry& app, bool* running) {
    char* sid = win_current_user_sid();
    std::string task = app_bundled_task_name(state.administrator != 0, app, sid ? sid : "");
    std::free(sid);
    int query = 0;
    // A failed query, such as for a task that does not exist, gives the same "stopped" as an idle
    // task.
    bool on = SUCCEEDED(task_scheduler_op(task.c_str(), "query", nullptr, &query)) &&
              query == TASK_STATE_VALUE_RUNNING;
    *running = on;
    return on ? "running" : "stopped";
}

const char* command_status(HostState& state, CommandApp& app, bool* running) {
    uint64_t now = GetTickCount64();
    if (due(app.last_query_ms, now)) {
        int32_t query = task_query(app.task_path);
        // The first query has nothing to be compared with, so it reports no change.
        bool seen = app.last_query_ms != 0;
        // A clock value of 0 is stored as 1, because 0 stands for never queried.
        app.last_query_ms = now ? now : 1;
        if (seen && query != app.last_state) host_changed(state);
        app.last_state = query;
    }
    *running = app.last_state == TASK_STATE_VALUE_RUNNING;
    return *running ? "running" : "stopped";
}

const char* task_backend_status(HostState& state, const std::string& task, bool* running) {
    uint64_t now = GetTickCount64();
    AcquireSRWLockExclusive(&cache_lock);
    if (!task_cache) task_cache = new std::map<std::string, TaskStateEntry>();
    // A path seen for the first time gets a default entry here, whose query time of 0 makes it due
    // at once.
    TaskStateEntry& entry = (*task_cache)[task];
    bool changed = false;
    if (due(entry.queried_ms, now)) {
        // The query runs under the lock, so threads asking at the same moment share one answer;
        // those asking about other tasks wait as well.
        int32_t query = task_query(task.c_str());
        changed = entry.queried_ms != 0 && query != entry.state;
        entry.state = query;
        entry.queried_ms = now ? now : 1;
    }
    int32_t cached = entry.state;
    ReleaseSRWLockExclusive(&cache_lock);
    // Called after the release because an SRW lock is not recursive: a status request made from
    // within this call would otherwise block for good.
    if (changed) host_changed(state);
    *running = cached == TASK_STATE_VALUE_RUNNING;
    if (cached == TASK_UNAVAILABLE) return "task unavailable";
    return *running ? "running" : "stopped";
}

} // namespace

const char* app_backend_status(HostState& state, const BackendRow& backend, bool* running,
                               bool* known) {
    bool on = false, is_known = true;
    const char* text = "registered";
    CommandApp* command = nullptr;
    // The order decides when an id fits more than one kind: built-in apps, then command apps, then
    // rows whose unit name is a task path such as "\Tools\Sync".
    if (const HostAppEntry* app = host_app_find(backend.service_id.c_str())) {
        text = builtin_status(state, *app, &on);
    } else if ((command = command_app_list_find(state.command_apps, backend.service_id.c_str()))) {
        text = command_status(state, *command, &on);
    } else if (!backend.unit_name.empty() && backend.unit_name[0] == '\\' &&
               backend.service_id != CORE_BACKEND) {
        text = task_backend_status(state, backend.unit_name, &on);
    } else {
        // Without a task to ask, the text stays "registered" and the running flag is false, so
        // callers need `known` to tell this from a stopped backend.
        is_known = false;
    }
    if (running) *running = on;
    if (known) *known = is_known;
    return text;
}

SshpubBackendStatus app_status_for_names(void* context, const char* service_id) {
    auto* names = static_cast<AppStatusNames*>(context);
    // The context arrives as an untyped pointer, so it must point to an AppStatusNames. Missing
    // parts give `unknown`.
    if (!names || !names->state || !names->model || !service_id)
        return SshpubBackendStatus::unknown;
    for (const BackendRow& row : names->model->backends) {
        // The first row with this id decides, and later duplicates are not looked at.
        if (row.service_id != service_id) continue;
        bool running = false, known = false;
        app_backend_status(*names->state, row, &running, &known);
        if (!known) return SshpubBackendStatus::unknown;
        return running ? SshpubBackendStatus::running : SshpubBackendStatus::stopped;
    }
    return SshpubBackendStatus::unknown;
}
