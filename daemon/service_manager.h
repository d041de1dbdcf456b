// The internal service manager: one supervisor thread that starts, restarts, socket-activates
// and stops the services of the services folder, in place of systemd. Every operation takes the
// manager's one mutex and wakes the supervisor through its pipe so that it re-plans at once.
#pragma once

#include "daemon/service_launch.h"

#include <cstddef>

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
// Re-evaluates a NeedsAddress service after the registry's endpoints changed.
void svcmgr_address_changed(ServiceManager* manager, const char* identifier);

// Loads or reloads "<services folder>/<id>.quernservice".
bool svcmgr_load_service(ServiceManager* manager, const char* identifier, char* error,
                         size_t error_size);
// Unloads the daemon's managed unit and deletes its file; without an internal manager it
// succeeds at once.
bool svcmgr_remove_service(const char* identifier, char* error, size_t error_size);
