// The internal service manager: one supervisor thread that starts, restarts, socket-activates
// and stops the services of the services folder, in place of systemd. Every operation takes the
// manager's one mutex and wakes the supervisor through its pipe so that it re-plans at once.
#pragma once

#include "daemon/service_launch.h"

#include <cstddef>
#include <string>

struct ServiceManager;

// Called after every state change of a service, with the manager's lock held: it must not call
// back into the manager.
using ServiceStateChangedFn = void (*)(void* user, const char* identifier);
// A newly allocated (malloc) address text for a NeedsAddress service, or null when it has none.
using ServiceAddressFn = char* (*)(void* user, const char* identifier);

struct ServiceManagerConfig {
    const char* services_directory = nullptr; // required
    const char* launcher_path = nullptr;      // required: the daemon's own executable
    const char* api_socket_path = nullptr;    // may be null or empty
    ServiceStateChangedFn state_changed = nullptr;
    void* state_changed_user = nullptr;
    ServiceEnvironmentFn environment = nullptr;
    void* environment_user = nullptr;
    ServiceAddressFn address = nullptr;
    void* address_user = nullptr;
};

struct ServiceStatus {
    bool has_sockets = false;
    bool ready = false; // a process runs, no stop was requested and its readiness holds
    bool failed = false;
    int exit_status = 0;
    const char* state = "stopped";
};

// Loads the services folder and starts the supervisor; Start=eager units start at once.
ServiceManager* svcmgr_start(const ServiceManagerConfig& config, char* error, size_t error_size);
// Stops every service (SIGTERM to its process group, SIGKILL after its stop timeout), ends the
// supervisor and frees the manager with its units, sockets and socket files.
void svcmgr_free(ServiceManager* manager);
void svcmgr_stop_thread(ServiceManager* manager);

// Lock-free for the reactor: true once an Essential service ended for good.
bool svcmgr_essential_failed(const ServiceManager* manager);
// The status the daemon exits with: 0 unless an Essential service ended.
int svcmgr_exit_status(const ServiceManager* manager);

// "start", "stop" or "restart".
bool svcmgr_control(ServiceManager* manager, const char* identifier, const char* operation,
                    char* error, size_t error_size);
bool svcmgr_service_status(ServiceManager* manager, const char* identifier, ServiceStatus& out);
bool svcmgr_has_service(ServiceManager* manager, const char* identifier);
// Stops the service (waiting for its process) and removes it; not loaded is fine.
bool svcmgr_unload_service(ServiceManager* manager, const char* identifier, char* error,
                           size_t error_size);
// The unload in steps that never wait, for the reactor thread. `svcmgr_unload_begin` sends the
// stop request and answers true when a process still has to end; then exactly one of
// `svcmgr_unload_wait` (on another thread: waits for that end as `svcmgr_unload_service` does,
// with its message on a time-out) or `svcmgr_unload_cancel` follows. The row stays until the
// load or removal that asked for the stop takes it; `svcmgr_unload_settle` lets it go on when
// none did.
bool svcmgr_unload_begin(ServiceManager* manager, const char* identifier);
bool svcmgr_unload_wait(ServiceManager* manager, const char* identifier, char* error,
                        size_t error_size);
void svcmgr_unload_cancel(ServiceManager* manager, const char* identifier);
void svcmgr_unload_settle(ServiceManager* manager, const char* identifier);
// Unloads without waiting: a live process is stopped and its row dropped once it ended.
void svcmgr_discard_service(ServiceManager* manager, const char* identifier);
// Re-evaluates a NeedsAddress service after the registry's endpoints changed.
void svcmgr_address_changed(ServiceManager* manager, const char* identifier);

// The state text of the loaded unit whose file is `unit_path` ("<services folder>/<id>
// .quernservice"); false when the path names no loaded unit.
bool svcmgr_state_of_unit_file(ServiceManager* manager, const char* unit_path, std::string& state);

// Loads or reloads "<services folder>/<id>.quernservice".
bool svcmgr_load_service(ServiceManager* manager, const char* identifier, char* error,
                         size_t error_size);
// Unloads the daemon's managed unit and deletes its file; without an internal manager it
// succeeds at once.
bool svcmgr_remove_service(const char* identifier, char* error, size_t error_size);
