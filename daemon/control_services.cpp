// Control requests that start, stop or restart a backend's service: under the internal
// service manager when it has the service loaded, else through its systemd unit.
#include "common/log.h"
#include "daemon/app_bundled.h"
#include "daemon/app_uninstall.h"
#include "daemon/backend_status.h"
#include "daemon/control_request.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_units.h"

#include <cstring>

namespace {

// The null for an unknown operation matters to internal_operation: it turns a call that the
// manager accepted into a failure.
const char* requested_word(const std::string& op) {
    if (op == "start") return "Start";
    if (op == "stop") return "Stop";
    if (op == "restart") return "Restart";
    return nullptr;
}

// Calls the manager first and looks at the word afterwards, so an operation without a word still
// reaches the manager before it is answered with 500.
void internal_operation(ServiceManager* manager, const ControlFields& f, ControlResult& result) {
    char error[1024] = "";
    const char* word = requested_word(f.operation);
    bool ok =
        svcmgr_control(manager, f.service_id.c_str(), f.operation.c_str(), error, sizeof error);
    // Success with a known word gives, for example, "Restart requested."; otherwise the text is
    // what the manager wrote into error, which starts out empty.
    std::string message = ok && word ? control_format("%s requested.", word) : error;
    if (ok && !word) {
        ok = false;
        message = "Unsupported operation.";
    }
    log_print("%s internal service operation %s for %s: %s", ok ? "Completed" : "Failed",
              f.operation.c_str(), f.service_id.c_str(), message.c_str());
    if (ok) control_notify();
    control_set(result, ok ? 200 : 500, ok, message);
}

// "start" starts the socket (the service when that fails without a password demand); "stop"
// stops only the service, so the socket keeps the app available.
bool socket_backed(const char* unit, const char* socket_unit, const char* scope,
                   const ControlFields& f, bool* password_required, char* output, size_t size) {
    log_print("Running socket-backed systemd operation %s for %s (%s): socket=%s service=%s",
              f.operation.c_str(), f.service_id.c_str(), scope, socket_unit, unit);
    const char* password = f.sudo_password.c_str();
    if (f.operation == "stop") {
        bool ok = systemd_unit_operation(unit, scope, "stop", password, password_required, output,
                                         size, true);
        // A bare "ok" becomes a sentence for the user; other output is passed on as it is.
        if (ok && std::strcmp(output, "ok") == 0) std::snprintf(output, size, "Stop requested.");
        return ok;
    }
    // Once the socket is started the service is left alone: systemd starts it when a connection
    // arrives.
    if (systemd_unit_operation(socket_unit, scope, "start", password, password_required, output,
                               size, false))
        return true;
    // Trying the service as well would hide the password demand, so the false goes back with the
    // flag set and the caller answers 401. The flag must be false on entry.
    if (*password_required) return false;
    return systemd_unit_operation(unit, scope, "start", password, password_required, output, size,
                                  false);
}

} // namespace

// Picks one of three routes: the internal manager, the socket and service pair, or the unit alone.
// The last two share the reply at the end.
void control_service_operation(const ControlFields& f, ControlResult& result) {
    ServiceManager* manager = daemon_settings().service_manager;
    if (daemon_settings().internal_manager && manager &&
        svcmgr_has_service(manager, f.service_id.c_str()))
        return internal_operation(manager, f, result);
    // scope receives the scope where the unit was found, and the systemd calls below use it
    // instead of the requested one.
    char unit[SYSTEMD_UNIT_NAME_SIZE] = "", scope[32] = "";
    if (!app_backend_unit_lookup(f.service_id.c_str(), f.scope.c_str(), unit, scope))
        return control_set(result, 404, false,
                           "This backend does not have a registered service-manager entry.");
    char socket_unit[SYSTEMD_UNIT_NAME_SIZE];
    systemd_socket_unit_name(unit, socket_unit);
    // A derived name that equals the unit itself or is not a valid unit name counts as no socket.
    bool has_socket =
        std::strcmp(socket_unit, unit) != 0 && systemd_is_valid_unit_name(socket_unit);
    bool password_required = false;
    char output[PRIV_MESSAGE_SIZE] = "";
    bool ok;
    // A restart goes straight to the service unit even when there is a socket.
    if (has_socket && (f.operation == "start" || f.operation == "stop"))
        ok = socket_backed(unit, socket_unit, scope, f, &password_required, output, sizeof output);
    else
        ok = systemd_unit_operation(unit, scope, f.operation.c_str(), f.sudo_password.c_str(),
                                    &password_required, output, sizeof output, false);
    if (ok) {
        // The unit states expire before control_notify announces the change.
        systemd_unit_states_expire();
        // Only "start" is reworded here; socket_backed has already done it for its "stop", and a
        // restart keeps "ok".
        if (f.operation == "start" && std::strcmp(output, "ok") == 0)
            std::snprintf(output, sizeof output, "Start requested.");
    }
    log_print("%s systemd operation %s for %s (%s): %s", ok ? "Completed" : "Failed",
              f.operation.c_str(), unit, scope, output);
    if (ok) control_notify();
    // An attempt may set the flag and a later one succeed, so it is reported only for a failure,
    // together with 401; other failures give 500.
    result.password_required = !ok && password_required;
    control_set(result, ok ? 200 : password_required ? 401 : 500, ok, output);
}
