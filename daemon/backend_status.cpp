// Backend status words, service kinds, display labels, unit lookups and log paths.
#include "daemon/backend_status.h"

#include "common/registry_store.h"
#include "common/service_unit.h"
#include "daemon/daemon_settings.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_units.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Answers small questions about a backend from its registry rows: status, service kinds, label,
// unit and log path. A status depends on the kind of service: systemd is asked about a unit name,
// the internal manager about a portable unit, and other backends stay "unknown". The lookups take
// a model the caller has loaded, except one that opens the user and system registries itself.
// Results go into fixed-size buffers of the caller, and longer text is cut to fit.
void copy_text(const char* text, char* out, size_t size) {
    std::snprintf(out, size, "%s", text);
}

// The result points into the model, so it is valid only while the model lives and its backends are
// not changed.
const BackendRow* find_backend(const RegistryModel& model, const char* backend_id) {
    if (backend_id == nullptr) return nullptr;
    for (const BackendRow& row : model.backends)
        if (row.service_id == backend_id) return &row;
    return nullptr;
}

// The identifier of a portable unit from its file name.
std::string portable_identifier(const std::string& path) {
    static const char suffix[] = ".quernservice";
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Needs a path that ends in the suffix, or the subtraction would wrap around; portable_status
    // is called only for such rows. "/x/demo.quernservice" gives "demo".
    return name.substr(0, name.size() - (sizeof suffix - 1));
}

const char* portable_status(const BackendRow& row) {
    ServiceManager* manager = daemon_settings().service_manager;
    // Without an internal manager nothing can be said about the service, which differs from
    // knowing that it is stopped.
    if (manager == nullptr) return "unknown";
    std::string id = portable_identifier(row.unit_path);
    ServiceStatus status;
    if (!svcmgr_is_valid_identifier(id) || !svcmgr_service_status(manager, id.c_str(), status))
        return "unknown";
    // The order decides when several flags hold: a service that is not ready but has sockets is
    // "available", even if it has also failed or is starting.
    if (status.ready) return "running";
    if (status.has_sockets) return "available";
    if (status.failed) return "failed";
    if (std::strcmp(status.state, "starting") == 0) return "starting";
    return "stopped";
}

} // namespace

BackendServiceKinds app_backend_service_kinds(const BackendRow& row) {
    BackendServiceKinds kinds;
    const std::string& file = row.unit_path;
    const std::string suffix = ".quernservice";
    // The size test comes first because the subtraction would wrap for a path shorter than the
    // suffix.
    kinds.portable = file.size() >= suffix.size() &&
                     file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    // A service file is either portable or launchd, never both, while a unit name is judged
    // separately and can occur with either.
    kinds.launchd = !file.empty() && !kinds.portable;
    kinds.systemd = !row.unit_name.empty();
    return kinds;
}

void app_backend_status(const BackendRow& row, const char* scope,
                        char scope_out[BACKEND_SCOPE_SIZE], char status_out[BACKEND_STATUS_SIZE]) {
    const char* scope_text = scope == nullptr || scope[0] == '\0' ? "user" : scope;
    if (std::strcmp(scope_text, "system") == 0) scope_text = "system";
    copy_text(scope_text, scope_out, BACKEND_SCOPE_SIZE);
    // Written first, so a backend with only a launchd file, or with no service, still gets a valid
    // word.
    copy_text("unknown", status_out, BACKEND_STATUS_SIZE);
    BackendServiceKinds kinds = app_backend_service_kinds(row);
    // A unit name takes precedence over a portable file when a row has both.
    if (kinds.systemd) {
        char state[SYSTEMD_STATE_SIZE];
        systemd_unit_status(row.unit_name.c_str(), scope_out, state);
        copy_text(state, status_out, BACKEND_STATUS_SIZE);
    } else if (kinds.portable) {
        copy_text(portable_status(row), status_out, BACKEND_STATUS_SIZE);
    }
}

void app_backend_display_label(const RegistryModel& model, const char* backend_id,
                               char out[BACKEND_LABEL_SIZE]) {
    const char* id = backend_id == nullptr ? "" : backend_id;
    const BackendRow* row = find_backend(model, id);
    if (row != nullptr && !row->display_name.empty()) {
        copy_text(row->display_name.c_str(), out, BACKEND_LABEL_SIZE);
        return;
    }
    // Two frontends named "Web" and "Admin" give "Web, Admin"; unnamed ones are left out, so no
    // empty parts appear.
    std::string joined;
    for (const FrontendRow& frontend : model.frontends) {
        if (frontend.service_id != id || frontend.display_name.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += frontend.display_name;
    }
    copy_text(joined.empty() ? id : joined.c_str(), out, BACKEND_LABEL_SIZE);
}

bool app_backend_unit_of(const RegistryModel& model, const char* backend_id,
                         char unit[BACKEND_UNIT_SIZE], char scope_out[BACKEND_SCOPE_SIZE],
                         const char* scope_name) {
    const BackendRow* row = find_backend(model, backend_id);
    // On false neither output buffer has been written, so callers must not read them.
    if (row == nullptr || !systemd_is_valid_unit_name(row->unit_name.c_str())) return false;
    copy_text(row->unit_name.c_str(), unit, BACKEND_UNIT_SIZE);
    copy_text(scope_name == nullptr || scope_name[0] == '\0' ? "user" : scope_name, scope_out,
              BACKEND_SCOPE_SIZE);
    return true;
}

bool app_backend_unit_lookup(const char* backend_id, const char* scope,
                             char unit[BACKEND_UNIT_SIZE], char scope_out[BACKEND_SCOPE_SIZE]) {
    const char* wanted = scope == nullptr ? "" : scope;
    std::string error;
    // With no scope given, the user registry is asked first, so a user backend hides a system one
    // with the same identifier. A user registry that cannot be opened, or lacks a valid unit,
    // leads on to the system registry.
    if (std::strcmp(wanted, "system") != 0) {
        RegistryModel model;
        if (registry_open_user(model, error) &&
            app_backend_unit_of(model, backend_id, unit, scope_out, "user"))
            return true;
    }
    if (std::strcmp(wanted, "user") != 0) {
        RegistryModel model;
        if (registry_open_system(model, error) &&
            app_backend_unit_of(model, backend_id, unit, scope_out, "system"))
            return true;
    }
    return false;
}

bool app_backend_log_path(const RegistryModel& model, const char* backend_id, int index,
                          char out[BACKEND_LOG_PATH_SIZE]) {
    int wanted = index < 0 ? 0 : index;
    if (backend_id == nullptr) return false;
    for (const LogPathRow& row : model.log_paths) {
        if (row.service_id != backend_id) continue;
        // Counts down only on rows of this backend. For index 1 the first such row lowers the
        // count to 0 and the second is returned; an index past the last row gives false.
        if (wanted-- == 0) {
            copy_text(row.path.c_str(), out, BACKEND_LOG_PATH_SIZE);
            return true;
        }
    }
    return false;
}
