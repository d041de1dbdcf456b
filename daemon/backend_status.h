// Small backend queries of the web UI and the endpoint publication: a backend's status word,
// which kind of service it has, its display label, its systemd unit and its log paths.
#pragma once

#include "common/registry_model.h"

#include <cstddef>

enum : size_t {
    BACKEND_SCOPE_SIZE = 32,
    BACKEND_STATUS_SIZE = 32,
    BACKEND_LABEL_SIZE = 1024,
    BACKEND_UNIT_SIZE = 256,
    BACKEND_LOG_PATH_SIZE = 4096,
};

struct BackendServiceKinds {
    bool launchd = false;  // a service-file reference that is not a .quernservice path
    bool systemd = false;  // a systemd unit name
    bool portable = false; // a .quernservice unit of the internal manager
};

// The scope text ("system", else the scope, "user" when empty) and one of "running",
// "available", "starting", "failed", "stopped" or "unknown".
void app_backend_status(const BackendRow& row, const char* scope,
                        char scope_out[BACKEND_SCOPE_SIZE], char status_out[BACKEND_STATUS_SIZE]);
BackendServiceKinds app_backend_service_kinds(const BackendRow& row);
// The display name; else its frontends' display names in registry order joined by ", "; else
// the identifier.
void app_backend_display_label(const RegistryModel& model, const char* backend_id,
                               char out[BACKEND_LABEL_SIZE]);
// The backend's systemd unit when it has a valid one, with the scope name ("user" when empty).
bool app_backend_unit_of(const RegistryModel& model, const char* backend_id,
                         char unit[BACKEND_UNIT_SIZE], char scope_out[BACKEND_SCOPE_SIZE],
                         const char* scope_name);
// The same in the user registry unless the scope is "system", then in the system registry
// unless the scope is "user"; each read without the writer lock.
bool app_backend_unit_lookup(const char* backend_id, const char* scope,
                             char unit[BACKEND_UNIT_SIZE], char scope_out[BACKEND_SCOPE_SIZE]);
// The index-th registered log path of the backend (a negative index counts as 0).
bool app_backend_log_path(const RegistryModel& model, const char* backend_id, int index,
                          char out[BACKEND_LOG_PATH_SIZE]);
