// The operations other threads call: each takes the lock, changes a row, reports the change,
// releases the lock and wakes the supervisor.
#include "daemon/daemon_settings.h"
#include "daemon/service_manager.h"
#include "daemon/service_manager_internal.h"
#include "daemon/service_unit_load.h"

#include <csignal>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

// Pause between two looks at a stopping process, so a waiter may notice its end about this much
// late.
constexpr unsigned kUnloadCheckMs = 20;

// The pattern must hold exactly one %s. Text that does not fit the buffer is cut off by snprintf,
// never written past its end.
std::string format_id(const char* pattern, const char* identifier) {
    char text[SERVICE_UNIT_ID_MAX + 64];
    std::snprintf(text, sizeof text, pattern, identifier);
    return text;
}

// Needs the lock. It only marks the row as due now, dropping any later start time; the supervisor
// does the starting once woken. With a live process the state text stays, so a row that is
// "stopping" still says so.
void start_row(ServiceRow& row) {
    row.unit.wanted = true;
    row.failed = false;
    row.next_start_ms = svcmgr_now();
    if (row.pid == 0) row.unit.state = "starting";
}

// Waits without the lock until the row's process is gone. With `drop` the row goes under the
// same lock that saw the process gone, so that nothing can start it in between. False after
// the time-out: the row then stays as it is.
bool wait_gone(ServiceManager& m, const std::string& id, uint64_t timeout_ms, bool drop) {
    uint64_t deadline = svcmgr_now() + timeout_ms;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            // Looked up again on every turn: the lock was released during the sleep, so another
            // thread may have dropped the row and an earlier pointer would dangle. A missing row
            // counts as gone.
            ServiceRow* row = svcmgr_find(m, id.c_str());
            if (row == nullptr) return true;
            if (row->pid == 0) {
                if (drop) svcmgr_drop_row(m, id.c_str());
                return true;
            }
            if (svcmgr_now() >= deadline) {
                // Giving up ends the unload, so these flags no longer hold back a start. The stop
                // request and its kill deadline remain in force.
                row->unloading = false;
                row->keep_active = false;
                return false;
            }
        }
        // Sleeps outside the lock's scope, or the supervisor could not take the mutex to record
        // the end of the process.
        usleep(kUnloadCheckMs * 1000);
    }
}

// Ends the count of a waiter that `svcmgr_unload_begin` took, so that the manager outlives it.
struct WaiterRelease {
    ServiceManager& m;
    explicit WaiterRelease(ServiceManager& manager) : m(manager) {}
    ~WaiterRelease() {
        // The count falls and the notification is sent under one lock, so whoever waits for zero
        // cannot go on and free the manager before notify_all has returned.
        std::lock_guard<std::mutex> lock(m.mutex);
        if (--m.waiters == 0) m.waiters_done.notify_all();
    }
    // A copy would lower the count a second time for a single waiter.
    WaiterRelease(const WaiterRelease&) = delete;
    WaiterRelease& operator=(const WaiterRelease&) = delete;
};

// Under the lock: the row stops taking connections and starts; true when a process still runs.
bool begin_unload(ServiceManager& m, ServiceRow& row) {
    // False tells the caller that nothing has to end, so it may drop the row at once.
    if (row.pid == 0) return false;
    row.unloading = true;
    // A stop already under way makes the request return false, which only skips the report; the
    // process still has to end, so the answer stays true.
    if (svcmgr_request_stop(m, row, false)) svcmgr_report(m, row);
    return true;
}

bool load_or_fail(ServiceManager& m, const char* identifier, char* error, size_t size) {
    auto row = std::make_unique<ServiceRow>();
    std::string message;
    // The unit file is read before the old row is touched, so an unreadable or invalid file leaves
    // the loaded service as it was.
    if (!svcmgr_read_unit(m.services_directory.c_str(), identifier, row->unit, message)) {
        svcmgr_set_error(error, size, message);
        return false;
    }
    bool was_active = false;
    bool loaded = false;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (ServiceRow* old = svcmgr_find(m, identifier)) {
            loaded = true;
            // Taken before the unload, which destroys the old row. The keep_active flag covers a
            // reload after svcmgr_unload_begin: by then the stop has cleared wanted and pid may be
            // 0, yet the service was running.
            was_active = old->unit.wanted || old->pid > 0 || old->keep_active;
        }
    }
    // Called without the lock, because the unload takes the same non-recursive mutex and may wait
    // for the process.
    if (loaded && !svcmgr_unload_service(&m, identifier, error, size)) return false;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Binding comes after the old row is gone. If it fails, the new row is not added and the
        // service is no longer loaded.
        if (!svcmgr_bind_unit_sockets(row->unit, message)) {
            svcmgr_set_error(error, size, message);
            return false;
        }
        svcmgr_mark_loaded(row->unit, was_active);
        row->next_start_ms = svcmgr_now();
        // The local pointer is empty after the move, so the report below reaches the row through
        // back().
        m.rows.push_back(std::move(row));
        m.generation++;
        svcmgr_report(m, *m.rows.back());
    }
    svcmgr_wake(m);
    return true;
}

} // namespace

// Needs the lock. The report comes before the erase because it reads the row. Erasing frees the
// row and shifts the indexes after it, so pointers to it and row indexes taken earlier are stale;
// the generation changes along with them.
void svcmgr_drop_row(ServiceManager& m, const char* identifier) {
    for (size_t i = 0; i < m.rows.size(); i++) {
        if (m.rows[i]->unit.identifier != identifier) continue;
        m.generation++;
        svcmgr_report(m, *m.rows[i]);
        m.rows.erase(m.rows.begin() + long(i));
        return;
    }
}

// The pointer holds only while the lock is held and the row is not dropped. Adding rows does not
// move it, since the table stores pointers.
ServiceRow* svcmgr_find(ServiceManager& m, const char* identifier) {
    for (auto& row : m.rows)
        if (row->unit.identifier == identifier) return row.get();
    return nullptr;
}

bool svcmgr_request_stop(ServiceManager& m, ServiceRow& row, bool restart) {
    (void)m;
    // Set even when a stop is already under way, so the latest request wins: a restart during
    // "stopping" turns the stop into a restart, and a stop cancels a pending restart.
    row.unit.wanted = restart;
    row.restart_requested = restart;
    if (row.pid <= 0) {
        row.unit.state = restart ? "starting" : "stopped";
        row.next_start_ms = svcmgr_now();
        return false;
    }
    // A repeated request neither signals again nor extends the kill deadline.
    if (row.stop_requested) return false;
    // Probe and forwarding end before the signal, so no client stays connected through the manager
    // to a process that is shutting down.
    svcmgr_release_run_state(row);
    // The negative number addresses the whole process group, so children that stayed in it get the
    // signal too.
    kill(-row.pid, SIGTERM);
    row.stop_requested = true;
    // For example, a stop requested at 5000 ms with a timeout of 10000 ms sets the deadline to
    // 15000 ms.
    row.kill_deadline_ms = svcmgr_now() + row.unit.stop_timeout_ms;
    row.unit.state = "stopping";
    return true;
}

bool svcmgr_control(ServiceManager* m, const char* identifier, const char* operation, char* error,
                    size_t size) {
    bool start = std::strcmp(operation, "start") == 0;
    bool stop = std::strcmp(operation, "stop") == 0;
    bool restart = std::strcmp(operation, "restart") == 0;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ServiceRow* row = svcmgr_find(*m, identifier);
        if (row == nullptr) {
            svcmgr_set_error(error, size, format_id("service %s is not loaded", identifier));
            return false;
        }
        if (!start && !stop && !restart) {
            svcmgr_set_error(error, size, format_id("unsupported service operation %s", operation));
            return false;
        }
        // Restarting a service without a process is a plain start, which also clears its failed
        // mark. With a process, a restart goes through the stop and leaves restart_requested set.
        if (start || (restart && row->pid == 0))
            start_row(*row);
        else
            svcmgr_request_stop(*m, *row, restart);
        svcmgr_report(*m, *row);
    }
    svcmgr_wake(*m);
    return true;
}

bool svcmgr_service_status(ServiceManager* m, const char* identifier, ServiceStatus& out) {
    std::lock_guard<std::mutex> lock(m->mutex);
    const ServiceRow* row = svcmgr_find(*m, identifier);
    if (row == nullptr) return false;
    // With neither a port nor a ready socket there is nothing to probe, so a running process alone
    // counts as ready. With a port, it is not ready until row->ready is set.
    bool probed = row->unit.tcp_port != 0 || row->unit.ready_socket.has_value();
    out.has_sockets = !row->unit.sockets.empty();
    out.ready = row->pid > 0 && !row->stop_requested && (!probed || row->ready);
    out.failed = row->failed;
    out.exit_status = row->exit_status;
    out.state = row->unit.state;
    return true;
}

bool svcmgr_has_service(ServiceManager* m, const char* identifier) {
    std::lock_guard<std::mutex> lock(m->mutex);
    return svcmgr_find(*m, identifier) != nullptr;
}

bool svcmgr_unload_service(ServiceManager* m, const char* identifier, char* error, size_t size) {
    if (!svcmgr_is_valid_identifier(identifier)) {
        svcmgr_set_error(error, size, "invalid service identifier");
        return false;
    }
    // Zero means there is no process to wait for. Otherwise the wait lasts one second longer than
    // the stop timeout, 11000 ms for a timeout of 10000, leaving time for the kill that follows
    // the deadline.
    uint64_t timeout_ms = 0;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ServiceRow* row = svcmgr_find(*m, identifier);
        if (row == nullptr) return true;
        if (begin_unload(*m, *row))
            timeout_ms = uint64_t(row->unit.stop_timeout_ms) + 1000;
        else
            svcmgr_drop_row(*m, identifier);
    }
    svcmgr_wake(*m);
    if (timeout_ms != 0 && !wait_gone(*m, identifier, timeout_ms, true)) {
        svcmgr_set_error(error, size, format_id("timed out stopping service %s", identifier));
        return false;
    }
    // The wait has dropped the row since the first wake, so the supervisor has to plan again
    // without it.
    if (timeout_ms != 0) svcmgr_wake(*m);
    return true;
}

bool svcmgr_unload_begin(ServiceManager* m, const char* identifier) {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ServiceRow* row = svcmgr_find(*m, identifier);
        // False here means no waiter was counted, so neither svcmgr_unload_wait nor
        // svcmgr_unload_cancel may follow.
        if (row == nullptr || row->pid == 0) return false;
        row->keep_active = true; // a running service is running again after a reload
        waiting = begin_unload(*m, *row);
        // Counted here, on the caller's thread, so that no manager is freed before the waiting
        // thread it hands the wait to has even begun.
        if (waiting) m->waiters++;
    }
    svcmgr_wake(*m);
    return waiting;
}

bool svcmgr_unload_wait(ServiceManager* m, const char* identifier, char* error, size_t size) {
    // Lives until the function returns, so the count taken by svcmgr_unload_begin is given back on
    // every path, after the last use of the manager.
    WaiterRelease counted(*m);
    uint64_t timeout_ms = 0;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ServiceRow* row = svcmgr_find(*m, identifier);
        if (row == nullptr) return true;
        timeout_ms = uint64_t(row->unit.stop_timeout_ms) + 1000;
    }
    // The row is kept, with its keep_active flag, for the load or removal that asked for the stop.
    if (wait_gone(*m, identifier, timeout_ms, false)) return true;
    svcmgr_set_error(error, size, format_id("timed out stopping service %s", identifier));
    return false;
}

void svcmgr_unload_settle(ServiceManager* m, const char* identifier) {
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ServiceRow* row = svcmgr_find(*m, identifier);
        // A row put in place by a reload is not unloading and is left alone. A process that still
        // runs or a pending discard also leaves everything unchanged.
        if (row == nullptr || !row->unloading || row->discard || row->pid != 0) return;
        row->unloading = false;
        // Without a reload, a service that ran before the unload is started again from its old
        // unit.
        if (row->keep_active) start_row(*row);
        row->keep_active = false;
        svcmgr_report(*m, *row);
    }
    svcmgr_wake(*m);
}

void svcmgr_unload_cancel(ServiceManager* m, const char* identifier) {
    { WaiterRelease counted(*m); }
    svcmgr_unload_settle(m, identifier);
}

void svcmgr_discard_service(ServiceManager* m, const char* identifier) {
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ServiceRow* row = svcmgr_find(*m, identifier);
        if (row == nullptr) return;
        // With a live process the row is only marked, and the supervisor drops it later; otherwise
        // it goes at once. The caller never waits.
        if (begin_unload(*m, *row))
            row->discard = true;
        else
            svcmgr_drop_row(*m, identifier);
    }
    svcmgr_wake(*m);
}

void svcmgr_address_changed(ServiceManager* m, const char* identifier) {
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ServiceRow* row = svcmgr_find(*m, identifier);
        if (row == nullptr || !row->unit.needs_address || !row->unit.wanted ||
            m->callbacks.address == nullptr)
            return;
        if (row->pid > 0 && !row->stop_requested) {
            // Runs with the lock held, so the callback must not call into the manager.
            char* address = m->callbacks.address(m->callbacks.address_user, identifier);
            // Having no new address does not stop a running service; it keeps the one it was
            // started with.
            if (address == nullptr) return;
            bool differs = !row->unit.address || *row->unit.address != address;
            std::free(address);
            // An unchanged address causes no restart, and a running service without a recorded
            // address counts as changed.
            if (differs && svcmgr_request_stop(*m, *row, true)) svcmgr_report(*m, *row);
        } else if (row->pid == 0 && row->next_start_ms == SVCMGR_NEVER) {
            // Only a row parked without a start time is made due; one that already has a start
            // time keeps it.
            row->next_start_ms = svcmgr_now();
            row->unit.state = "starting";
            svcmgr_report(*m, *row);
        }
    }
    svcmgr_wake(*m);
}

bool svcmgr_load_service(ServiceManager* m, const char* identifier, char* error, size_t size) {
    if (!svcmgr_is_valid_identifier(identifier)) {
        svcmgr_set_error(error, size, "invalid service identifier");
        return false;
    }
    // Running out of memory becomes an ordinary failure with a message instead of an exception
    // reaching the caller.
    try {
        return load_or_fail(*m, identifier, error, size);
    } catch (const std::bad_alloc&) {
        svcmgr_set_error(error, size, "out of memory");
        return false;
    }
}

bool svcmgr_remove_service(const char* identifier, char* error, size_t size) {
    ServiceManager* m = daemon_settings().service_manager;
    if (m == nullptr) return true;
    // The file is deleted only after the process has ended; on a time-out it stays on disk.
    if (!svcmgr_unload_service(m, identifier, error, size)) return false;
    std::string message;
    if (!svcmgr_remove_unit_file(m->services_directory.c_str(), identifier, message)) {
        svcmgr_set_error(error, size, message);
        return false;
    }
    return true;
}

bool svcmgr_state_of_unit_file(ServiceManager* m, const char* unit_path, std::string& state) {
    static const char suffix[] = ".quernservice";
    const size_t suffix_length = sizeof suffix - 1;
    if (m == nullptr || unit_path == nullptr) return false;
    std::string_view path(unit_path);
    const std::string& folder = m->services_directory;
    // The length check comes first, so the index and the subtractions below stay in range and the
    // identifier has at least one character.
    if (path.size() <= folder.size() + 1 + suffix_length ||
        path.substr(0, folder.size()) != folder || path[folder.size()] != '/' ||
        path.substr(path.size() - suffix_length) != suffix)
        return false;
    // With folder "/s" and path "/s/web.quernservice", 19 - 2 - 1 - 13 leaves 3 characters, "web".
    std::string id(path.substr(folder.size() + 1, path.size() - folder.size() - 1 - suffix_length));
    ServiceStatus status;
    if (!svcmgr_is_valid_identifier(id.c_str()) || !svcmgr_service_status(m, id.c_str(), status))
        return false;
    state = status.state;
    return true;
}
