// Uninstalling a bundled app or a backend whose service the product manages.
#include "daemon/app_uninstall.h"

#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/registry_store.h"
#include "common/unique_fd.h"
#include "daemon/allowlist_entries.h"
#include "daemon/app_bundled.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_resources.h"
#include "daemon/backend_status.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/quernssh_endpoints.h"
#include "daemon/root_support.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_units.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uninstalls a backend by describing it in a Target and sending it through the removal that fits
// its scope and service manager. app_bundled_uninstall tries the internal manager, then the
// systemd unit, then the registry row, the download cache and the app folder, and a failure skips
// the steps after it. For a system unit, uninstall_script writes shell text that
// run_uninstall_script passes to the privileged runner. app_root_uninstall_tail ends that script
// and retires the shared system binaries once no marker claims them.
const char kSystemQuernctl[] = "/opt/quernhaven/bin/quernctl";

// Folders of /opt/quernhaven that the product itself needs; never an app's.
bool is_product_folder(const std::string& name) {
    // The find commands in uninstall_script and app_root_uninstall_tail spell out the same three
    // names; a change here has to be made there too.
    return name == "bin" || name == "libexec" || name == "quern-haven";
}

bool opt_holds_only_product_folders() {
    DIR* dir = opendir("/opt/quernhaven");
    // A folder that cannot be opened, such as a missing one, counts as holding no app.
    if (dir == nullptr) return true;
    bool only = true;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && !is_product_folder(name)) only = false;
    }
    closedir(dir);
    return only;
}

// What one uninstall works on. `app_id` names the app's folders and equals `service_id` unless the
// app is bundled; `bundled` is null for other backends. `scope` is "system" or "user". `local`
// says that the registry this process opens as its own holds the row, which is also so for root.
struct Target {
    std::string service_id, app_id, label, scope;
    const BundledAppEntry* bundled = nullptr;
    bool local = false;
};

// A root app folder is removed only for a bundled app or a folder the product put there: a
// recipe backend may carry the name of one of the product's own folders.
bool removable_root_folder(const Target& target) {
    // A backend called "bin" has a valid name but would make /opt/quernhaven/bin the folder to
    // delete.
    return app_is_valid_app_name(target.app_id.c_str()) && !is_product_folder(target.app_id);
}

bool remove_folder(const std::string& path, const std::string& label, std::string& message) {
    std::string error;
    if (tree_remove(path.c_str(), error)) return true;
    message = "Could not remove " + label + ".";
    return false;
}

// Returning true with `handled` false means the internal manager has nothing of this service, and
// the caller goes on to the systemd lookup. With `handled` true the service was found here, and
// the result tells whether its removal worked.
bool internal_removal(const Target& target, bool& handled, std::string& message) {
    ServiceManager* manager = daemon_settings().service_manager;
    std::string unit_file =
        daemon_settings().services_dir + "/" + target.service_id + ".quernservice";
    handled = false;
    if (manager == nullptr) return true;
    // Either a known service or its file on disk is enough, so a file left behind without a loaded
    // service is cleaned up too.
    if (!svcmgr_has_service(manager, target.service_id.c_str()) &&
        !path_exists_nofollow(unit_file.c_str()))
        return true;
    handled = true;
    char error[PRIV_MESSAGE_SIZE] = "";
    // The service is unloaded before its files go; if that fails, its file, folder and log are all
    // left in place.
    if (!svcmgr_unload_service(manager, target.service_id.c_str(), error, sizeof error)) {
        message = "Could not stop " + target.label + ": " + error;
        return false;
    }
    if (unlink(unit_file.c_str()) != 0 && errno != ENOENT) {
        message = "Could not remove " + target.label + ": " + strerror(errno);
        return false;
    }
    bool root = user_is_root();
    // The id becomes part of a path. An id such as "a/b" skips the folder and log, while the
    // service itself is already removed.
    if (app_is_valid_app_name(target.app_id.c_str())) {
        char folder[PATH_TEXT_SIZE];
        if (root)
            std::snprintf(folder, sizeof folder, "/opt/quernhaven/%s", target.app_id.c_str());
        else
            path_app_dir(target.app_id.c_str(), folder, sizeof folder);
        if ((!root || removable_root_folder(target)) &&
            !remove_folder(folder, target.label, message))
            return false;
        // The user's log lies inside the folder just removed, so this unlink matters for root,
        // whose logs are kept apart from the app folder.
        std::string log = root ? "/var/log/quernhaven/" + target.app_id + ".log"
                               : std::string(folder) + "/backend.log";
        unlink(log.c_str());
    }
    // Has to follow the folder removal, or the app being uninstalled would still count as an app
    // in /opt/quernhaven.
    if (root && opt_holds_only_product_folders()) unlink(path_root_apps_dir());
    return true;
}

void user_unit_removal(const Target& target, const char* unit) {
    if (target.bundled != nullptr) {
        app_remove_user_units(*target.bundled);
        return;
    }
    // Disabling comes before the unlink because systemctl reads the unit's install section from
    // the file. The reload afterwards makes systemd drop the deleted definition.
    bundled_shell("systemctl --user disable --now " + shell_word(unit) +
                  " >/dev/null 2>&1 || true");
    unlink(bundled_user_unit_path(unit).c_str());
    bundled_shell("systemctl --user daemon-reload >/dev/null 2>&1 || true");
}

// Builds the part of the script that belongs to this app; the caller appends the shared tail. Ids,
// unit names and paths built from them go through shell_word, since the text is run by a shell
// with root rights.
std::string uninstall_script(const Target& target, const char* unit) {
    char socket_unit[SYSTEMD_UNIT_NAME_SIZE];
    systemd_socket_unit_name(unit, socket_unit);
    bool socketed = target.bundled != nullptr && target.bundled->socket_activated;
    std::string u = shell_word(unit), su = shell_word(socket_unit);
    // Under set -e a failing command ends the script, so steps that may fail, such as stopping an
    // absent unit, end in "|| true". The timeout keeps a hanging stop from blocking the uninstall.
    std::string s =
        "set -eu\ntimeout 12s systemctl --system disable --now " + u + " >/dev/null 2>&1 || true\n";
    // The service is stopped a second time after its socket is disabled, because a connection
    // arriving between the two steps could have started it again.
    if (socketed)
        s += "timeout 12s systemctl --system disable --now " + su +
             " >/dev/null 2>&1 || true\ntimeout 12s systemctl --system stop " + u +
             " >/dev/null 2>&1 || true\n";
    s += "rm -f -- " + shell_word(std::string("/etc/systemd/system/") + unit) + " " +
         (socketed ? shell_word(std::string("/etc/systemd/system/") + socket_unit) : "''") + " " +
         (socketed ? shell_word(std::string("/run/") + target.bundled->socket_name) : "''") + "\n";
    // The product's folder names are reserved under /opt/quernhaven only, so the data folder needs
    // just a valid name.
    if (app_is_valid_app_name(target.app_id.c_str())) {
        s += "rm -rf -- " + shell_word("/var/lib/quernhaven/apps/" + target.app_id) + "\n";
        if (removable_root_folder(target))
            s += "rm -rf -- " + shell_word("/opt/quernhaven/" + target.app_id) + "\n";
    }
    s += "rm -f -- " + shell_word("/var/log/quernhaven/" + target.service_id + ".log") + "\n";
    // This reload has no "|| true": if it fails, the script ends before the unregistering and the
    // tail.
    s += "systemctl --system daemon-reload\n";
    // A user's own registry is not the system one, so quernctl is pointed at the system home and
    // socket. It must run before the tail, which may delete quernctl. For root, system_removal has
    // already taken the row out.
    if (!user_is_root())
        s += std::string("if [ -x ") + kSystemQuernctl +
             " ]; then QUERNHAVEN_HOME=/var/lib/quernhaven "
             "QUERNHAVEND_API_SOCKET=/run/quernhavend-api " +
             kSystemQuernctl + " backend remove --backend " + shell_word(target.service_id) +
             " >/dev/null 2>&1 || true; fi\n";
    // A user whose last system app goes needs root support no more: its marker goes too, so
    // that the tail retires root support unless another user still holds a live marker.
    if (!user_is_root())
        s += "if [ -z \"$(find /opt/quernhaven -mindepth 1 -maxdepth 1 -type d ! -name bin ! -name "
             "libexec ! -name quern-haven -print -quit 2>/dev/null)\" ]; then rm -f -- " +
             shell_word(std::string(path_system_binary_users_dir()) + "/uid-" +
                        std::to_string(getuid())) +
             "; fi\n";
    return s;
}

bool run_uninstall_script(const Target& target, const char* unit, const char* password,
                          bool* password_required, std::string& message) {
    UniqueFd fd;
    std::string path;
    if (!file_temp_create("/tmp/backends-root-uninstall-XXXXXX", 0700, fd, path)) {
        message = std::string("Failed to create privileged uninstall script: ") + strerror(errno);
        return false;
    }
    FILE* file = fdopen(fd.get(), "w");
    // A successful fdopen owns the descriptor, and releasing it avoids a double close. If fdopen
    // failed, `fd` still closes it.
    if (file != nullptr) fd.release();
    std::string text = uninstall_script(target, unit);
    bool written =
        file != nullptr && std::fputs(text.c_str(), file) >= 0 && app_root_uninstall_tail(file);
    // fclose flushes the buffer, so a full disk may show up only here. A script cut short must not
    // be run with root rights.
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) {
        message = std::string("Failed to write privileged uninstall script: ") + strerror(errno);
        unlink(path.c_str());
        return false;
    }
    char output[PRIV_MESSAGE_SIZE] = "";
    bool ok = priv_run_script(path.c_str(), password, password_required, output, sizeof output);
    // The script file goes whether or not the run succeeded; its output is used only as the
    // failure message.
    unlink(path.c_str());
    if (!ok) message = output;
    return ok;
}

bool system_removal(const Target& target, const char* unit, const char* password,
                    bool* password_required, std::string& message) {
    char output[PRIV_MESSAGE_SIZE] = "";
    bool root = user_is_root();
    // Runs before anything is removed, so a refused password leaves the app as it was.
    if (!root && !priv_install_root_support(password, password_required, output, sizeof output)) {
        message = output;
        return false;
    }
    std::string error;
    if (root) {
        // The daemon's own registry is the system registry: the row goes before the tail may
        // retire the system home that holds it.
        if (!registry_backend_remove_user(target.service_id, error)) {
            message = error;
            return false;
        }
        return run_uninstall_script(target, unit, password, password_required, message);
    }
    if (!run_uninstall_script(target, unit, password, password_required, message)) return false;
    // The script unregistered the backend before its tail; when the tail retired root support
    // there is no system registry left to ask.
    if (access(kSystemQuernctl, X_OK) != 0) return true;
    // The script hides a failed unregistering behind "|| true"; this second request is the one
    // whose failure reaches the caller.
    if (priv_remove_root_backend(target.service_id.c_str(), password, password_required, output,
                                 sizeof output))
        return true;
    message = output;
    return false;
}

bool remove_from_user_registry(const Target& target, std::string& message) {
    std::string error;
    if (registry_backend_remove_user(target.service_id, error)) return true;
    message = error;
    return false;
}

void read_label(Target& target) {
    RegistryModel model;
    std::string error;
    char label[BACKEND_LABEL_SIZE];
    bool opened =
        target.local ? registry_open_user(model, error) : registry_open_system(model, error);
    // An unreadable registry does not stop the uninstall; the label is then looked up in empty
    // tables.
    if (!opened) registry_clear_tables(model);
    app_backend_display_label(model, target.service_id.c_str(), label);
    target.label = label;
}

} // namespace

// Accepts ASCII letters, digits, dot, dash and underscore, with no dot in front. "my-app_2.0"
// passes, while "..", ".x" and "a/b" fail, so an accepted name is always a single path component.
bool app_is_valid_app_name(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
    for (const char* p = name; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // isalnum depends on the locale, so bytes above 127 are refused whatever it says. The
        // unsigned char keeps its argument in the defined range.
        if (!std::isalnum(c) || c > 127) {
            if (c != '.' && c != '-' && c != '_') return false;
        }
    }
    return true;
}

bool app_bundled_uninstall(const char* service_id, const char* scope, const char* password,
                           bool* password_required, char* message, size_t message_size) {
    // Cleared up front so that paths which never need a password still leave a defined answer.
    if (password_required != nullptr) *password_required = false;
    std::string text;
    Target target;
    target.service_id = service_id == nullptr ? "" : service_id;
    target.bundled = app_bundled_find(target.service_id.c_str());
    target.app_id = target.bundled != nullptr ? target.bundled->app_id : target.service_id;
    bool root = user_is_root();
    // The || binds before the ?:, so root gets "system" whatever scope was passed. Otherwise only
    // the exact text "system" selects it; null or other text means "user".
    target.scope =
        root || (scope != nullptr && std::strcmp(scope, "system") == 0) ? "system" : "user";
    // False in one case only: an ordinary user removing a system app, whose row lives in the
    // system registry and is handled by system_removal.
    target.local = target.scope == "user" || root;
    // Must come before the removals, which delete the row that the label is read from.
    read_label(target);
    bool ok = true, handled = false;
    if (target.local && daemon_settings().internal_manager)
        ok = internal_removal(target, handled, text);
    char unit[BACKEND_UNIT_SIZE], unit_scope[BACKEND_SCOPE_SIZE];
    // Finding no unit is not a failure; the registry row and the files are still removed below.
    if (ok && app_backend_unit_lookup(target.service_id.c_str(), target.scope.c_str(), unit,
                                      unit_scope)) {
        if (target.scope == "user")
            user_unit_removal(target, unit);
        else
            ok = system_removal(target, unit, password, password_required, text);
    }
    if (ok && target.local) {
        ok = remove_from_user_registry(target, text);
        // Catches units of a bundled app that the lookup did not report. It is skipped when the
        // internal manager ran the service.
        if (ok && !handled && target.bundled != nullptr) app_remove_user_units(*target.bundled);
    }
    if (ok && target.bundled != nullptr) bundle_cache_remove(*target.bundled);
    if (ok && target.local && app_is_valid_app_name(target.app_id.c_str())) {
        char folder[PATH_TEXT_SIZE];
        path_app_dir(target.app_id.c_str(), folder, sizeof folder);
        std::string error;
        // The result is ignored: by now the service and its row are gone, and a leftover folder
        // does not turn the uninstall into a failure.
        tree_remove(folder, error);
    }
    if (ok) {
        // Unit states held from before the removal would still describe the deleted unit.
        systemd_unit_states_expire();
        text = "Uninstalled " + target.label + ".";
    }
    if (message != nullptr && message_size > 0)
        std::snprintf(message, message_size, "%s", text.c_str());
    return ok;
}

// Must be the last text in the script, since it may delete quernctl and the system registry, which
// earlier steps use. Returns false for a null file or a failed write.
bool app_root_uninstall_tail(FILE* script) {
    // The root-apps marker goes once no app folder is left. A marker then counts only when its
    // owner matches its name: uid-1000 must belong to uid 1000 and root-apps to uid 0, while
    // uid-12x is skipped. One live marker keeps all the system binaries. The registry is deleted
    // only if no app data folder remains and /opt/quernhaven is empty, and rmdir leaves any folder
    // that still has content.
    static const char* const tail =
        R"SH(if [ -z "$(find /opt/quernhaven -mindepth 1 -maxdepth 1 -type d ! -name bin ! -name libexec ! -name quern-haven -print -quit 2>/dev/null)" ]; then
  rm -f -- /var/lib/quernhaven/system-binary-users/root-apps
fi
system_binary_users_dir=/var/lib/quernhaven/system-binary-users
system_quernhaven_home=/var/lib/quernhaven
system_daemon_root=/opt/quernhaven/libexec
system_quernhavend_path=/opt/quernhaven/libexec/quernhavend
system_quernctl_path=/opt/quernhaven/bin/quernctl
system_version_path=/opt/quernhaven/libexec/version
system_binary_users_empty() {
  [ -d "$system_binary_users_dir" ] || return 0
  for marker in "$system_binary_users_dir"/root-apps "$system_binary_users_dir"/uid-*; do
    [ -f "$marker" ] || continue
    owner=$(stat -c %u "$marker" 2>/dev/null) || continue
    name=${marker##*/}
    if [ "$name" = root-apps ]; then
      [ "$owner" = 0 ] && return 1
      continue
    fi
    n=${name#uid-}
    case $n in ''|*[!0-9]*) continue ;; esac
    [ "$owner" = "$n" ] && return 1
  done
  return 0
}
remove_system_binaries_if_unused() {
  system_binary_users_empty || return 0
  systemctl --system disable --now quernhavend.socket >/dev/null 2>&1 || true
  systemctl --system disable --now quernhavend.service >/dev/null 2>&1 || true
  rm -f -- /etc/systemd/system/quernhavend.socket /etc/systemd/system/quernhavend.service /run/quernhavend-api || true
  systemctl --system daemon-reload >/dev/null 2>&1 || true
  rm -f -- "$system_quernhavend_path" "$system_quernctl_path" "$system_version_path" || true
  rm -f -- /var/log/quernhaven/quernhavend.log /var/log/quernhaven/org.quernhaven.QuernHaven.log || true
  rm -rf -- "$system_daemon_root/container-bootstrap" || true
  rmdir -- /opt/quernhaven/bin /opt/quernhaven/libexec >/dev/null 2>&1 || true
  if [ -z "$(find "$system_quernhaven_home/apps" -mindepth 1 -maxdepth 1 -type d -print -quit 2>/dev/null)" ] &&
     [ -z "$(ls -A /opt/quernhaven 2>/dev/null)" ]; then
    rm -f -- "$system_quernhaven_home/registry.qrwa" "$system_quernhaven_home/registry.qrwa.lock" || true
    rmdir -- "$system_quernhaven_home/apps" /opt/quernhaven >/dev/null 2>&1 || true
  fi
  rmdir -- "$system_daemon_root" "$system_quernhaven_home/bin" "$system_binary_users_dir" "$system_quernhaven_home" /var/log/quernhaven >/dev/null 2>&1 || true
}
remove_system_binaries_if_unused
)SH";
    return script != nullptr && std::fputs(tail, script) >= 0;
}
