// The host's state record, one per process for the user; a second one describes the
// administrator scope and uses only the flags, the command apps, the folders and the registry
// path. The host lock guards the registry requests of the API pipe, the local API handlers,
// the generation, the command-app list and the Drawer process.
#pragma once

#include "common/registry_model.h"
#include "windows/host/host_log.h"

#include <cstdint>
#include <windows.h>

struct CommandApp;
struct PipeServer;
struct ContainerHostContext;

struct HostState {
    uint8_t administrator = 0;          // the record describes the administrator scope
    uint8_t writer = 0;                 // the administrator record was opened for writing, elevated
    uint8_t same_session = 0;           // built for a client in the host's session
    uint64_t admin_poll_ms = 0;         // tick count of the last administrator poll
    uint64_t admin_state_hash = 0;      // of the administrator state seen then
    CommandApp* command_apps = nullptr; // newest first
    // Owned UTF-8 texts (free()).
    char* state_folder = nullptr;
    char* registry_path = nullptr;
    char* program_folder = nullptr;
    char* web_folder = nullptr;
    char* service_name = nullptr;
    HANDLE stop_event = nullptr; // manual-reset; never cleared once set
    HANDLE drawer_process = nullptr;
    HANDLE job = nullptr;
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    uint64_t generation = 1;
    PipeServer* http_server = nullptr;
    PipeServer* api_server = nullptr;
    ContainerHostContext* containers = nullptr;
};

// Initialises the lock and the condition variable (the rest as declared above).
void host_state_init(HostState& state);
// Frees the texts and deletes the lock; handles and servers are the host's to close first.
void host_state_free(HostState& state);
void host_lock(HostState& state);
void host_unlock(HostState& state);
// Under the host lock: the generation grows and every waiter wakes.
void host_changed(HostState& state);

// The release of the host's registry: save when asked ("Registry save failed." by default),
// then, unless the state is an elevated writer, publish the scope's endpoint names. The model
// is cleared in every case. False when the save failed (a failed publication is only logged).
bool host_registry_release(HostState& state, RegistryModel& model, bool save);
