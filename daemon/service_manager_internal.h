// The manager's record and its rows, shared by the supervisor and the operations.
#pragma once

#include "common/service_unit.h"
#include "common/unique_fd.h"
#include "daemon/service_manager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr uint64_t SVCMGR_NEVER = UINT64_MAX;

struct ServiceRow {
    ServiceUnit unit; // its wanted flag and state text are the row's
    int pid = 0;      // 0 = none; the process leads its own group with the same id
    bool stop_requested = false;
    bool restart_requested = false;
    bool failed = false;
    int exit_status = 0;
    uint64_t next_start_ms = 0;
    uint64_t kill_deadline_ms = SVCMGR_NEVER;
    // Readiness: set by a probe once that exists; without TcpPort and ReadySocket a running
    // process counts as ready.
    bool ready = false;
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
    UniqueFd wake_read;
    UniqueFd wake_write;
    uint64_t generation = 0;
};

uint64_t svcmgr_now();
void svcmgr_wake(ServiceManager& manager);
void svcmgr_report(ServiceManager& manager, const ServiceRow& row);
ServiceRow* svcmgr_find(ServiceManager& manager, const char* identifier);
// Stop request under the lock; true when it signalled a process (the caller reports).
bool svcmgr_request_stop(ServiceManager& manager, ServiceRow& row, bool restart);
// Drops the readiness and forwarding state of a row (probes attach here).
void svcmgr_release_run_state(ServiceRow& row);
void svcmgr_supervise(ServiceManager* manager);
void svcmgr_set_error(char* error, size_t size, const std::string& text);
