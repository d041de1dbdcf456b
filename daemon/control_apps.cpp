// Control requests on bundled apps and registered backends: install, root support, uninstall
// and unregister.
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/registry_store.h"
#include "common/shell_quote.h"
#include "common/str_util.h"
#include "common/unique_fd.h"
#include "daemon/app_bundled.h"
#include "daemon/app_resources.h"
#include "daemon/app_uninstall.h"
#include "daemon/backend_status.h"
#include "daemon/control_request.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/root_support.h"
#include "daemon/systemd_units.h"
#include "daemon/version_files.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

bool daemon_is_root() {
    return user_is_root();
}

// Status after a privileged step: 200, else 401 for a password demand, else 500.
void finish(ControlResult& result, bool ok, bool password_required, const char* message) {
    // A password demand is reported only with a failure, so a step that succeeded never makes the
    // client ask again.
    result.password_required = !ok && password_required;
    control_set(result, ok ? 200 : password_required ? 401 : 500, ok, message);
}

// Picks the scope by rank: a root daemon always gives "system", then the operation's name decides,
// then the scope field. So "installUser" gives "system" under root and "user" otherwise, and
// "updateApp" with an empty or unknown scope gives "user" for a daemon without root.
const char* install_scope(const ControlFields& f) {
    const std::string& op = f.operation;
    if (daemon_is_root() || op == "runRoot" || op == "installRoot") return "system";
    if (op == "runUser" || op == "installUser") return "user";
    return f.scope == "system" ? "system" : "user";
}

// The result of opening the registry is not checked: the label is for messages alone, and is asked
// for even if the open failed.
std::string display_label(const char* service_id) {
    RegistryModel model;
    std::string error;
    char label[1024] = "";
    registry_open_user(model, error);
    app_backend_display_label(model, service_id, label);
    return label;
}

// Leaves room for four bytes per character, which a single quote needs when written as '\'', plus
// the two outer quotes and the terminator: 15 bytes for a text of 3. Text that cannot be quoted
// becomes an empty word, so the script's syntax stays whole.
std::string quoted(const std::string& text) {
    std::vector<char> word(text.size() * 4 + 3);
    return str_shell_quote(text.c_str(), word.data(), word.size()) ? word.data() : "''";
}

// The privileged removal of an app's system units and files, ending with the shared tail.
bool write_root_uninstall(FILE* out, const BundledAppEntry& app) {
    std::string unit = quoted(app.unit);
    char socket_unit[SYSTEMD_UNIT_NAME_SIZE];
    systemd_socket_unit_name(app.unit, socket_unit);
    // With -e the first failing command ends the script, so the systemctl calls that may fail
    // because a unit is absent or already stopped carry "|| true".
    std::string script = "set -eu\n";
    script += "timeout 12s systemctl --system disable --now " + unit + " >/dev/null 2>&1 || true\n";
    // While the socket unit listens, a connection can start the service again. The service is
    // therefore stopped once more after its socket is gone.
    if (app.socket_activated) {
        script += "timeout 12s systemctl --system disable --now " + quoted(socket_unit) +
                  " >/dev/null 2>&1 || true\n";
        script += "timeout 12s systemctl --system stop " + unit + " >/dev/null 2>&1 || true\n";
    }
    // For an app without a socket, empty words take the places of the socket unit and socket path;
    // -f lets missing names pass without an error.
    script +=
        "rm -f -- " + quoted(std::string("/etc/systemd/system/") + app.unit) + " " +
        (app.socket_activated ? quoted(std::string("/etc/systemd/system/") + socket_unit) : "''") +
        " " + (app.socket_activated ? quoted(std::string("/run/") + app.socket_name) : "''") + "\n";
    script += "rm -rf -- " + quoted(std::string("/opt/quernhaven/") + app.app_id) + "\n";
    script +=
        "rm -f -- " + quoted(std::string("/var/log/quernhaven/") + app.service_id + ".log") + "\n";
    // Comes after the unit files are removed, so that systemd forgets them. It has no "|| true",
    // so a failure here fails the script.
    script += "systemctl --system daemon-reload\n";
    // The flush brings out write errors still held in the stdio buffer, so that a cut-off script
    // is reported here and not run.
    if (std::fputs(script.c_str(), out) < 0) return false;
    return app_root_uninstall_tail(out) && std::fflush(out) == 0;
}

// Puts the root helper in place first, then writes the removal script to a temporary file, runs it
// with privileges and at last removes the backend's root entry. Each step starts only if the one
// before succeeded, and a failing step leaves its own text in message.
bool remove_root_support(const BundledAppEntry& app, const char* password, bool* password_required,
                         char* message, size_t size) {
    if (!priv_install_root_support(password, password_required, message, size)) return false;
    UniqueFd fd;
    std::string path;
    if (!file_temp_create("/tmp/backends-root-uninstall-XXXXXX", 0700, fd, path)) {
        std::snprintf(message, size, "Failed to create privileged uninstall script: %s",
                      std::strerror(errno));
        return false;
    }
    FILE* out = fdopen(fd.get(), "w");
    // After a successful fdopen the stream owns the descriptor, so the UniqueFd has to let go of
    // it or it would be closed twice. If fdopen failed, the UniqueFd still closes it.
    if (out) fd.release();
    bool written = out && write_root_uninstall(out, app);
    // Saved because fclose may change errno before the message is built. It can also be 0, when
    // the shared tail failed without setting it; EIO is reported then.
    int saved = errno;
    // Closed before the script runs, since Linux refuses to execute a file that is still open for
    // writing.
    if (out) std::fclose(out);
    bool ok = false;
    if (!written) {
        std::snprintf(message, size, "Failed to write privileged uninstall script: %s",
                      std::strerror(saved ? saved : EIO));
    } else if (priv_run_script(path.c_str(), password, password_required, message, size) &&
               priv_remove_root_backend(app.service_id, password, password_required, message,
                                        size)) {
        std::snprintf(message, size, "Removed root support for %s.", app.name);
        ok = true;
    }
    // Once the file exists, all paths lead here, so neither success nor failure leaves the script
    // behind.
    unlink(path.c_str());
    return ok;
}

} // namespace

// Checks the app and scope first, so a request that cannot work is refused before any password is
// used. The installer then does the work, and its message becomes the answer unless an update
// replaces it.
void control_bundled_install(const ControlFields& f, ControlResult& result) {
    const BundledAppEntry* app = app_bundled_find(f.service_id.c_str());
    if (!app)
        return control_set(result, 404, false, "This app cannot be installed by Quern Haven.");
    const char* scope = install_scope(f);
    bool system = std::strcmp(scope, "system") == 0;
    bool internal = daemon_settings().internal_manager;
    // A daemon without root that uses the internal manager skips this test and is refused by the
    // next one, so its message names the service manager and not the app.
    if (system && (!internal || daemon_is_root()) && !app->system_install)
        return control_set(result, 400, false, "This app does not support running as root.");
    if (system && internal && !daemon_is_root())
        return control_set(result, 400, false,
                           "Root-supported apps are not available with this service manager.");
    // A root daemon never fails here, because install_scope gives it "system" for any request.
    if (!system && app->root_only)
        return control_set(result, 400, false, "This app can only run as root.");
    bool update = f.operation == "updateApp";
    bool password_required = false;
    char message[PRIV_MESSAGE_SIZE] = "";
    bool ok = app_bundled_install(app, scope, f.stage_root.c_str(), f.sudo_password.c_str(),
                                  &password_required, message, sizeof message);
    log_print("%s app %s as %s: %s",
              ok ? (update ? "Updated" : "Installed")
                 : (update ? "Failed to update" : "Failed to install"),
              app->service_id, scope, message);
    if (ok) {
        // The staged bundle goes only after success. An attempt that ended in a password demand
        // can thus be repeated with the same stage root.
        if (!f.stage_root.empty()) bundle_cache_remove_if_staged(*app, f.stage_root.c_str());
        control_notify();
        char version[VERSION_TEXT_SIZE] = "";
        // The version is read after the install, from the scope just written, so it is the new
        // one. If it cannot be read, the message names the app alone.
        if (update && update_installed_app_version(app->app_id, system, version))
            std::snprintf(message, sizeof message, "Updated %s to %s.", app->name, version);
        else if (update)
            std::snprintf(message, sizeof message, "Updated %s.", app->name);
    }
    finish(result, ok, password_required, message);
}

// Serves a user daemon that works with systemd; a root daemon and the internal manager are
// refused. Adding is an ordinary install in the system scope, and any other operation name counts
// as removal, so callers must pass just the two names control_request_run sends here.
void control_root_support(const ControlFields& f, ControlResult& result) {
    const BundledAppEntry* app = app_bundled_find(f.service_id.c_str());
    if (!app || !app->system_install)
        return control_set(result, 404, false, "This app does not support root support.");
    if (daemon_is_root())
        return control_set(result, 400, false, "Root support is implicit when connected as root.");
    if (daemon_settings().internal_manager)
        return control_set(result, 400, false,
                           "Root-supported apps are not available with this service manager.");
    bool add = f.operation == "addRootSupport";
    bool password_required = false;
    char message[PRIV_MESSAGE_SIZE] = "";
    bool ok =
        add ? app_bundled_install(app, "system", f.stage_root.c_str(), f.sudo_password.c_str(),
                                  &password_required, message, sizeof message)
            : remove_root_support(*app, f.sudo_password.c_str(), &password_required, message,
                                  sizeof message);
    log_print("%s root support for app %s: %s",
              ok ? (add ? "Added" : "Removed") : "Failed to change", app->service_id, message);
    if (ok) {
        if (!f.stage_root.empty()) bundle_cache_remove_if_staged(*app, f.stage_root.c_str());
        control_notify();
    }
    finish(result, ok, password_required, message);
}

// Passes the id and scope on as received, without a lookup here; judging them is left to
// app_bundled_uninstall.
void control_uninstall(const ControlFields& f, ControlResult& result) {
    bool password_required = false;
    char message[PRIV_MESSAGE_SIZE] = "";
    bool ok = app_bundled_uninstall(f.service_id.c_str(), f.scope.c_str(), f.sudo_password.c_str(),
                                    &password_required, message, sizeof message);
    log_print("%s backend %s: %s", ok ? "Uninstalled" : "Failed to uninstall", f.service_id.c_str(),
              message);
    if (ok) control_notify();
    finish(result, ok, password_required, message);
}

// Drops a backend's registry row without touching its unit or files, which is why anything the
// product installed is refused and sent to uninstall instead.
void control_unregister(const ControlFields& f, ControlResult& result) {
    const char* id = f.service_id.c_str();
    std::string message;
    bool ok = false;
    // The product's own id does arrive here: control_request_run sends its "unregister" to this
    // function and not to control_product_request.
    if (app_bundled_find(id) || f.service_id == kProductServiceId) {
        message = control_format("Quern Haven installed %s. Uninstall it instead.",
                                 display_label(id).c_str());
    } else {
        RegistryModel model;
        std::string error;
        // Opened with the lock, so that the row checked below is still the same when it is removed
        // and saved.
        if (!registry_open_user_locked(model, error)) {
            message = error;
        } else {
            char label[1024] = "";
            // The label is copied out now because the success message needs it after the row is
            // gone.
            app_backend_display_label(model, id, label);
            const BackendRow* row = registry_backend_find(&model, id);
            if (!row) {
                message = control_format("%s is not registered.", label);
            } else if (row->owns_unit) {
                message = control_format("Quern Haven installed %s. Uninstall it instead.", label);
            } else {
                registry_backend_remove(model, id);
                // Success depends on this saving close. If it fails, its error becomes the message
                // and the answer is 400.
                ok = registry_close(model, true, error);
                message = ok ? control_format("Removed %s from Quern Haven.", label) : error;
            }
            registry_close(model, false, error);
        }
    }
    log_print("%s backend %s: %s", ok ? "Unregistered" : "Failed to unregister", id,
              message.c_str());
    if (ok) control_notify();
    control_set(result, ok ? 200 : 400, ok, message);
}
