/*
 * Supervises the managed services from one thread, which repeats a turn: plan the descriptors and
 * the time-out, poll, handle events, then settle each row. Settling reaps a process that ended and
 * starts one that is wanted and due; process_ended decides whether and when the next start comes.
 * The mutex guards the rows and the stop flag, and a turn gives it up while it polls. A stop lets
 * the thread go on until no process is left, and svcmgr_free joins it before deleting the manager.
 */
#include "daemon/service_manager.h"

#include "common/clock.h"
#include "daemon/service_manager_internal.h"
#include "daemon/service_unit_load.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Also bounds how late an ended process is noticed when no descriptor wakes the poll, since reap
// asks without waiting.
constexpr int kMaxPollMs = 200;

// One turn's snapshot. owners[k] describes fds[k], and entry 0 is the wake pipe, so both vectors
// must grow together.
struct TurnPlan {
    std::vector<pollfd> fds;
    std::vector<PollOwner> owners;
    bool alive = false;
    uint64_t generation = 0;
    int timeout_ms = kMaxPollMs;
};

// Once a row is wanted its sockets leave the poll set; otherwise the connection still in the queue
// would end each poll at once.
bool activatable(const ServiceRow& row) {
    return row.unit.start == ServiceStartMode::Socket && !row.unit.wanted && row.pid == 0 &&
           !row.unloading;
}

// Steps 1 to 3 of a turn, under the lock.
void plan_turn(ServiceManager& m, TurnPlan& plan) {
    plan.fds.clear();
    plan.owners.clear();
    plan.fds.push_back({m.wake_read.get(), POLLIN, 0});
    plan.owners.push_back({});
    plan.alive = false;
    uint64_t wake_ms = SVCMGR_NEVER;
    for (size_t i = 0; i < m.rows.size(); i++) {
        ServiceRow& row = *m.rows[i];
        if (row.pid > 0) plan.alive = true;
        svcmgr_plan_run_state(row, i, plan.fds, plan.owners, wake_ms);
        if (!activatable(row)) continue;
        for (const ServiceSocket& socket : row.unit.sockets) {
            plan.fds.push_back({socket.listen_fd.get(), POLLIN, 0});
            plan.owners.push_back({i, PollRole::Activation, row.run_epoch, nullptr});
        }
    }
    uint64_t now = svcmgr_now();
    plan.timeout_ms = kMaxPollMs;
    // With now at 1000, a wake time of 1050 gives 50 ms, 1500 leaves the cap of 200, and 900 gives
    // 0.
    if (wake_ms <= now)
        plan.timeout_ms = 0;
    else if (wake_ms - now < uint64_t(kMaxPollMs))
        plan.timeout_ms = int(wake_ms - now);
    if (m.stop)
        for (auto& row : m.rows)
            if (row->pid > 0 && !row->stop_requested && svcmgr_request_stop(m, *row, false))
                svcmgr_report(m, *row);
    plan.generation = m.generation;
}

void drain_wake(ServiceManager& m) {
    // The read end is non-blocking, so the loop ends on an empty pipe, and many wakes cost one
    // turn.
    char sink[64];
    while (read(m.wake_read.get(), sink, sizeof sink) > 0) {
    }
}

// A connection on a socket of a stopped Start=socket service: it stays queued for the service.
void activate(ServiceManager& m, ServiceRow& row) {
    // Checked again because the row may have changed while the lock was free during the poll.
    if (m.stop || row.pid != 0 || row.unit.wanted || row.unloading) return;
    row.unit.wanted = true;
    uint64_t now = svcmgr_now();
    // A start time still ahead is a restart delay in force; the connection does not shorten it.
    if (row.next_start_ms > now) {
        row.unit.state = "waiting-to-restart";
    } else {
        row.next_start_ms = now;
        row.unit.state = "starting";
    }
}

void handle_event(ServiceManager& m, const PollOwner& owner, short revents) {
    ServiceRow& row = *m.rows[owner.row];
    // The row's probe and forward descriptors were dropped since the plan (a stop request).
    if (owner.epoch != row.run_epoch) return;
    switch (owner.role) {
    case PollRole::Activation:
        return activate(m, row);
    case PollRole::Probe:
        return svcmgr_probe_event(m, row, revents);
    case PollRole::ForwardListener:
        if (row.forward_listener) svcmgr_forward_accept(row);
        return;
    case PollRole::ForwardPair:
        return svcmgr_forward_mark(row, owner.pair);
    case PollRole::Wake:
        return;
    }
}

void handle_events(ServiceManager& m, const TurnPlan& plan) {
    // Starts at 1 because the wake pipe at 0 is drained separately.
    for (size_t k = 1; k < plan.fds.size(); k++)
        if (plan.fds[k].revents != 0) handle_event(m, plan.owners[k], plan.fds[k].revents);
}

// Step 6: relay what the pairs had, then retry expired probes and start due ones.
void run_state_turn(ServiceManager& m) {
    for (auto& row : m.rows) {
        svcmgr_forward_pump(*row);
        svcmgr_probe_turn(m, *row, svcmgr_now());
    }
}

bool should_restart(const ServiceRow& row, bool clean) {
    // A requested restart wins over a requested stop when both are set.
    if (row.restart_requested) return true;
    if (row.stop_requested) return false;
    switch (row.unit.restart) {
    case ServiceRestart::Always:
        return true;
    case ServiceRestart::OnFailure:
        return !clean;
    case ServiceRestart::Never:
        break;
    }
    return false;
}

// Settles the row after its process has gone. The restart decision and by_stop are taken before
// the request flags are cleared, since both depend on them.
void process_ended(ServiceManager& m, ServiceRow& row, int status, bool known) {
    svcmgr_release_run_state(row);
    int code = 1; // reaped elsewhere: the end is unknown, so it counts as unclean
    if (known && WIFEXITED(status)) code = WEXITSTATUS(status);
    // A process killed by SIGKILL, signal 9, is recorded as 137.
    if (known && WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    bool clean = known && WIFEXITED(status) && code == 0;
    bool restart = should_restart(row, clean);
    bool by_stop = row.stop_requested;
    row.pid = 0;
    row.exit_status = code;
    row.stop_requested = false;
    row.restart_requested = false;
    row.kill_deadline_ms = SVCMGR_NEVER;
    row.unit.wanted = restart;
    row.failed = !restart && !clean;
    uint64_t now = svcmgr_now();
    // A socket service that fails by itself is delayed even without a restart, or a waiting
    // connection would start it again at once. With a delay of 1000 ms and a failure at 5000, a
    // connection at 5200 waits until 6000.
    bool delay = restart || (row.unit.start == ServiceStartMode::Socket && !clean && !by_stop);
    row.next_start_ms = delay ? now + row.unit.restart_delay_ms : now;
    row.unit.state = restart ? "waiting-to-restart" : row.failed ? "failed" : "stopped";
    if (row.unit.essential && !restart && !m.stop) {
        // An essential service that ends with 0 still gives 1, so the manager's status shows a
        // failure. The status is stored before essential_failed, so whoever sees that flag finds
        // the status in place.
        m.exit_status.store(code != 0 ? code : 1);
        m.stop = true;
        m.essential_failed.store(true);
    }
}

// True when the process ended and the row was settled.
bool reap(ServiceManager& m, ServiceRow& row) {
    int status = 0;
    pid_t got = waitpid(row.pid, &status, WNOHANG);
    // ECHILD means that there is no such child to wait for, so the row is settled with an unknown
    // status instead of staying alive for ever.
    if (got == row.pid || (got < 0 && errno == ECHILD)) {
        process_ended(m, row, status, got == row.pid);
        return true;
    }
    if (row.stop_requested && row.kill_deadline_ms != SVCMGR_NEVER &&
        svcmgr_now() >= row.kill_deadline_ms) {
        // The negative id signals the whole process group. The process has not been reaped, so its
        // id cannot have been reused. Clearing the deadline sends the signal once, and a later
        // turn collects the end.
        kill(-row.pid, SIGKILL);
        row.kill_deadline_ms = SVCMGR_NEVER;
    }
    return false;
}

// False when the service has to wait for an address first.
bool take_address(ServiceManager& m, ServiceRow& row) {
    if (!row.unit.needs_address || m.callbacks.address == nullptr) return true;
    char* address = m.callbacks.address(m.callbacks.address_user, row.unit.identifier.c_str());
    if (address == nullptr) {
        row.unit.address.reset();
        // Keeps settle from starting the row until next_start_ms is set again elsewhere.
        row.next_start_ms = SVCMGR_NEVER;
        row.unit.state = "waiting-for-address";
        return false;
    }
    row.unit.address = std::string(address);
    // The callback must return memory from malloc, as it is freed here.
    std::free(address);
    return true;
}

void start_process(ServiceManager& m, ServiceRow& row) {
    ServiceLaunch launch;
    launch.launcher_path = m.launcher_path.c_str();
    launch.api_socket_path = m.api_socket_path.c_str();
    launch.environment = m.callbacks.environment;
    launch.environment_user = m.callbacks.environment_user;
    char message[SVCMGR_MESSAGE_SIZE] = {};
    pid_t pid = svcmgr_spawn_service(launch, row.unit, message);
    if (pid > 0) {
        svcmgr_release_run_state(row);
        row.pid = pid;
        row.stop_requested = false;
        row.failed = false;
        row.kill_deadline_ms = SVCMGR_NEVER;
        row.next_probe_ms = svcmgr_now(); // the first probe runs on the next turn
        // Without a port or a ready socket there is nothing to probe, so the service counts as
        // running at once.
        bool probed = row.unit.tcp_port != 0 || row.unit.ready_socket.has_value();
        row.unit.state = probed ? "starting" : "running";
        return;
    }
    std::fprintf(stderr, "quernhavend: %s\n", message);
    row.unit.state = "failed";
    row.failed = true;
    row.exit_status = 127;
    // Under the other restart rules the row stays wanted, so settle tries again after the delay.
    if (row.unit.restart == ServiceRestart::Never) row.unit.wanted = false;
    row.next_start_ms = svcmgr_now() + row.unit.restart_delay_ms;
}

// Step 7 for one row; true when its state changed.
bool settle(ServiceManager& m, ServiceRow& row) {
    bool changed = false;
    if (row.pid > 0 && reap(m, row)) changed = true;
    // A row reaped just above can start again in the same turn when its delay is zero. While stop
    // is set nothing starts, so the thread can count on the processes running out.
    if (m.stop || row.unloading || !row.unit.wanted || row.pid != 0 ||
        svcmgr_now() < row.next_start_ms)
        return changed;
    if (take_address(m, row)) start_process(m, row);
    return true;
}

// Rows unloaded without a wait go once their process is gone.
void drop_discarded(ServiceManager& m) {
    // Goes backwards so that a removal does not shift rows still to be visited. The identifier is
    // copied because the original belongs to the row being dropped.
    for (size_t i = m.rows.size(); i-- > 0;) {
        if (!m.rows[i]->discard || m.rows[i]->pid != 0) continue;
        std::string id = m.rows[i]->unit.identifier;
        svcmgr_drop_row(m, id.c_str());
    }
}

bool make_wake_pipe(ServiceManager& m, char* error, size_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        svcmgr_set_error(error, size,
                         std::string("initialize internal service manager: ") + strerror(errno));
        return false;
    }
    m.wake_read.reset(fds[0]);
    m.wake_write.reset(fds[1]);
    return true;
}

// Runs before the thread exists, so it takes no lock.
bool load_folder(ServiceManager& m, char* error, size_t size) {
    std::vector<ServiceUnit> units;
    std::string message;
    if (!svcmgr_load_units(m.services_directory.c_str(), units, message)) {
        svcmgr_set_error(error, size, message);
        return false;
    }
    uint64_t now = svcmgr_now();
    for (ServiceUnit& unit : units) {
        auto row = std::make_unique<ServiceRow>();
        row->unit = std::move(unit);
        row->next_start_ms = now;
        m.rows.push_back(std::move(row));
    }
    return true;
}

bool start_thread(ServiceManager& m) {
    try {
        m.thread = std::thread(svcmgr_supervise, &m);
    } catch (...) {
        return false;
    }
    m.thread_running = true;
    return true;
}

ServiceManager* start_or_fail(const ServiceManagerConfig& config, char* error, size_t size) {
    auto m = std::make_unique<ServiceManager>();
    m->services_directory = config.services_directory;
    m->launcher_path = config.launcher_path;
    m->api_socket_path = config.api_socket_path ? config.api_socket_path : "";
    m->callbacks = config;
    // The thread comes last because it uses the pipe and the rows from its first turn on. Until
    // then the unique_ptr cleans up after a failure.
    if (!make_wake_pipe(*m, error, size) || !load_folder(*m, error, size)) return nullptr;
    if (!start_thread(*m)) {
        svcmgr_set_error(error, size, "start internal service supervisor thread");
        return nullptr;
    }
    return m.release();
}

} // namespace

uint64_t svcmgr_now() {
    return time_monotonic_ms_unchecked();
}

void svcmgr_set_error(char* error, size_t size, const std::string& text) {
    if (error != nullptr && size > 0) std::snprintf(error, size, "%s", text.c_str());
}

void svcmgr_wake(ServiceManager& m) {
    // A failed write on a full pipe loses nothing, because the unread bytes already wake the poll.
    ssize_t ignored = write(m.wake_write.get(), "x", 1);
    (void)ignored;
}

// The supervisor calls this with the mutex held, so the callback must not call anything that locks
// it again.
void svcmgr_report(ServiceManager& m, const ServiceRow& row) {
    if (m.callbacks.state_changed)
        m.callbacks.state_changed(m.callbacks.state_changed_user, row.unit.identifier.c_str());
}

void svcmgr_release_run_state(ServiceRow& row) {
    row.forwards.clear();
    row.forward_file.reset();
    row.forward_listener.reset();
    row.probe_fd.reset();
    row.probe_phase = 0;
    row.ready = false;
    // Makes handle_event ignore events that were planned for the run just dropped.
    row.run_epoch++;
}

void svcmgr_supervise(ServiceManager* manager) {
    ServiceManager& m = *manager;
    TurnPlan plan;
    std::unique_lock<std::mutex> lock(m.mutex);
    for (;;) {
        plan_turn(m, plan);
        bool leave = m.stop && !plan.alive;
        lock.unlock();
        if (leave) return;
        poll(plan.fds.data(), plan.fds.size(), plan.timeout_ms);
        lock.lock();
        if (plan.fds[0].revents != 0) drain_wake(m);
        // The plan names rows by index, so its events count only if the generation is unchanged.
        // Otherwise they are dropped, and the next turn plans afresh. Settling below uses the
        // current rows and goes ahead either way.
        if (plan.generation == m.generation) {
            handle_events(m, plan);
            run_state_turn(m);
        }
        for (auto& row : m.rows)
            if (settle(m, *row)) svcmgr_report(m, *row);
        drop_discarded(m);
    }
}

ServiceManager* svcmgr_start(const ServiceManagerConfig& config, char* error, size_t size) {
    if (config.services_directory == nullptr || config.services_directory[0] == '\0' ||
        config.launcher_path == nullptr || config.launcher_path[0] == '\0') {
        svcmgr_set_error(error, size,
                         "internal service manager requires services_directory and launcher_path");
        return nullptr;
    }
    try {
        return start_or_fail(config, error, size);
    } catch (const std::bad_alloc&) {
        svcmgr_set_error(error, size, "out of memory");
        return nullptr;
    }
}

void svcmgr_stop_thread(ServiceManager* m) {
    // A second call does nothing, so svcmgr_free may follow an explicit stop.
    if (m == nullptr || !m->thread_running) return;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->stop = true;
    }
    svcmgr_wake(*m);
    m->thread.join();
    m->thread_running = false;
}

void svcmgr_free(ServiceManager* m) {
    if (m == nullptr) return;
    svcmgr_stop_thread(m);
    {
        // Every process is gone now, so a waiting thread leaves within one check.
        std::unique_lock<std::mutex> lock(m->mutex);
        m->waiters_done.wait(lock, [m] { return m->waiters == 0; });
    }
    // The lock's block has ended by now; a mutex must not be destroyed while it is held.
    delete m;
}

bool svcmgr_essential_failed(const ServiceManager* m) {
    return m != nullptr && m->essential_failed.load();
}

int svcmgr_exit_status(const ServiceManager* m) {
    return m == nullptr ? 0 : m->exit_status.load();
}
