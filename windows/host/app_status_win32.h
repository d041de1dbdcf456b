// The status text of a backend as the overview shows it: built-in apps and command apps by
// their tasks, backends registered with a Task Scheduler task by a process-wide cache of task
// states, every other backend "registered".
#pragma once

#include "common/registry_model.h"
#include "windows/host/host_state.h"
#include "windows/host/quernssh_files.h"

inline constexpr uint64_t APP_STATUS_QUERY_INTERVAL_MS = 1000;

// "running", "stopped", "task unavailable" or "registered". Called with the host lock held;
// a changed task state grows the generation and wakes the waiters.
const char* app_backend_status(HostState& state, const BackendRow& backend, bool* running,
                               bool* known);

// The status function of the endpoint-names text: the backend's status in the state, found in
// the model being released.
struct AppStatusNames {
    HostState* state;
    const RegistryModel* model;
};
SshpubBackendStatus app_status_for_names(void* context, const char* service_id);
