// The manager's record and its rows, shared by the supervisor and the operations.
#pragma once

#include "common/service_unit.h"
#include "common/unique_fd.h"
#include "daemon/service_manager.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pollfd;

constexpr uint64_t SVCMGR_NEVER = UINT64_MAX;
constexpr size_t SVCMGR_FORWARD_MAX = 128;      // pairs of one forward socket
constexpr size_t SVCMGR_FORWARD_BUFFER = 65536; // bytes of each direction of a pair

// One direction of a forwarded connection: bytes read from its source, not yet all sent.
struct ForwardBuffer {
    size_t filled = 0;
    size_t sent = 0;
    char bytes[SVCMGR_FORWARD_BUFFER];
};

// A client of the forward socket and its connection to 127.0.0.1:TcpPort.
struct ForwardConnection {
    UniqueFd client;
    UniqueFd upstream;
    bool connected = false;
    bool client_ended = false;  // the client sent its last byte
    bool service_ended = false; // the service sent its last byte
    bool client_shut = false;   // write side towards the client shut
    bool service_shut = false;  // write side towards the service shut
    bool has_events = false;
    ForwardBuffer to_service;
    ForwardBuffer to_client;
};

struct ServiceRow {
    ServiceUnit unit; // its wanted flag and state text are the row's
    int pid = 0;      // 0 = none; the process leads its own group with the same id
    bool stop_requested = false;
    bool restart_requested = false;
    bool failed = false;
    bool unloading = false;   // neither activated nor started while an unload waits for its end
    bool keep_active = false; // it was wanted or running when its unload began: a reload is too
    bool discard = false;     // dropped by the supervisor once its process is gone
    int exit_status = 0;
    uint64_t next_start_ms = 0;
    uint64_t kill_deadline_ms = SVCMGR_NEVER;
    // Readiness: set by the probe; without TcpPort and ReadySocket a running process counts
    // as ready.
    bool ready = false;
    int probe_phase = 0; // 0 idle, 1 connecting, 2 reading the answer
    UniqueFd probe_fd;
    uint64_t next_probe_ms = 0;
    uint64_t probe_deadline_ms = 0;
    char answer[64] = {};
    size_t answer_length = 0;
    // The forward socket while the service is ready; the file goes before the descriptor.
    UniqueFd forward_listener;
    SocketFileOwner forward_file;
    std::vector<std::unique_ptr<ForwardConnection>> forwards;
    // Raised whenever the descriptors above are dropped, so that poll results taken before
    // (another thread may stop the service meanwhile) are not applied to new ones.
    uint64_t run_epoch = 0;
};

// What a poll entry stands for; entry 0 is the wake pipe.
enum class PollRole : uint8_t { Wake, Activation, Probe, ForwardListener, ForwardPair };
struct PollOwner {
    size_t row = 0;
    PollRole role = PollRole::Wake;
    uint64_t epoch = 0;
    const ForwardConnection* pair = nullptr;
};

struct ServiceManager {
    std::string services_directory;
    std::string launcher_path;
    std::string api_socket_path;
    ServiceManagerConfig callbacks; // its string fields are not used after the start
    std::vector<std::unique_ptr<ServiceRow>> rows;
    std::mutex mutex;
    std::thread thread;
    bool thread_running = false;
    bool stop = false;
    std::atomic<bool> essential_failed{false};
    std::atomic<int> exit_status{0};
    // Threads waiting off the reactor for a service to stop; the manager is freed only after
    // they left.
    int waiters = 0;
    std::condition_variable waiters_done;
    UniqueFd wake_read;
    UniqueFd wake_write;
    uint64_t generation = 0;
};

uint64_t svcmgr_now();
void svcmgr_wake(ServiceManager& manager);
void svcmgr_report(ServiceManager& manager, const ServiceRow& row);
ServiceRow* svcmgr_find(ServiceManager& manager, const char* identifier);
// Under the lock: takes the row out of the table and reports it.
void svcmgr_drop_row(ServiceManager& manager, const char* identifier);
// Stop request under the lock; true when it signalled a process (the caller reports).
bool svcmgr_request_stop(ServiceManager& manager, ServiceRow& row, bool restart);
// Drops the readiness and forwarding state of a row: forward pairs, listener (and its file),
// probe; clears ready and the probe phase.
void svcmgr_release_run_state(ServiceRow& row);

// Readiness probes (service_probe.cpp).
int svcmgr_probe_connect(const ServiceUnit& unit);
void svcmgr_probe_retry(ServiceRow& row, uint64_t now);
void svcmgr_mark_ready(ServiceManager& manager, ServiceRow& row, uint64_t now);
// Adds the row's probe, forward listener and pairs to the poll set; lowers `wake_ms` to the
// row's next probe time or deadline.
void svcmgr_plan_run_state(ServiceRow& row, size_t index, std::vector<pollfd>& fds,
                           std::vector<PollOwner>& owners, uint64_t& wake_ms);
void svcmgr_probe_event(ServiceManager& manager, ServiceRow& row, short revents);
// Retries expired probes and starts due ones.
void svcmgr_probe_turn(ServiceManager& manager, ServiceRow& row, uint64_t now);

// Forward sockets (service_forward.cpp).
int svcmgr_forward_listen(const char* path, int& error_number);
void svcmgr_forward_accept(ServiceRow& row);
// Marks the pair that had events, when it is still the row's.
void svcmgr_forward_mark(ServiceRow& row, const ForwardConnection* pair);
void svcmgr_forward_pump(ServiceRow& row);
void svcmgr_supervise(ServiceManager* manager);
void svcmgr_set_error(char* error, size_t size, const std::string& text);
