// Bundled-app install under the internal service manager and as systemd user units.
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "daemon/app_bundled.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_bundled_units.h"
#include "daemon/app_resources.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/root_support.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_units.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text must stay below this: 15999 bytes pass, 16000 are refused.
enum : size_t { kUnitTextLimit = 16000 };

// The mode is set by chmod because the umask may narrow what mkdir is given, and because a folder
// that already exists would keep its old mode.
bool make_folder(const std::string& path, mode_t mode, std::string& error) {
    if (path_mkdir_all(path.c_str()) && chmod(path.c_str(), mode) == 0) return true;
    error = "Failed to prepare " + path + ": " + strerror(errno);
    return false;
}

std::string api_socket_of_daemon() {
    const std::string& path = daemon_settings().api_socket_path;
    return path.empty() ? "/run/quernhavend-api" : path;
}

// The .quernservice text; false when a value holds a line break or the text is too large.
bool internal_unit_text(const BundledAppEntry& app, const BundledLayout& layout, std::string& text,
                        std::string& error) {
    std::string home, user;
    bundled_account(home, user);
    // The text below holds one key per line, so a line break inside a value would start a new key:
    // a home of "/a" followed by "Start=eager" on the next line would add a second Start. The
    // listed values are therefore checked before any text is built.
    const std::string values[] = {app.name,
                                  layout.executable,
                                  layout.socket_path,
                                  layout.bundles,
                                  layout.icon,
                                  layout.folder,
                                  home,
                                  user,
                                  layout.state,
                                  api_socket_of_daemon(),
                                  layout.log};
    for (const std::string& value : values) {
        if (!unit_plain_value(value)) {
            error = std::string("The generated ") + app.name +
                    " service definition cannot hold a line break.";
            return false;
        }
    }
    text = "[Service]\nFormat=1\nName=" + std::string(app.name) +
           "\nExecutable=" + layout.executable + "\nArgument=--label\nArgument=" + app.service_id +
           "\n";
    // An empty socket path leaves out both this argument and the [Socket.http] section further
    // down; the two must agree, since the app is told the same path that the section declares.
    if (!layout.socket_path.empty())
        text += "Argument=--socket-path\nArgument=" + layout.socket_path + "\n";
    text += "Argument=--bundles-dir\nArgument=" + layout.bundles + "\n";
    text += "Argument=--icon-file\nArgument=" + layout.icon + "\n";
    text += "WorkingDirectory=" + layout.folder + "\nEnvironment=HOME=" + home +
            "\nEnvironment=USER=" + user + "\nEnvironment=LOGNAME=" + user +
            "\nEnvironment=QUERNHAVEN_SERVICE_STATE_DIR=" + layout.state +
            "\nEnvironment=QUERNHAVEND_API_SOCKET=" + api_socket_of_daemon() +
            "\nEnvironmentPolicy=clean\nStart=" + (app.socket_activated ? "socket" : "eager") +
            "\nRestart=on-failure\nLogPath=" + layout.log + "\n";
    if (!layout.socket_path.empty())
        text +=
            "\n[Socket.http]\nType=unix\nPath=" + layout.socket_path + "\nMode=0600\nBacklog=64\n";
    if (text.size() < kUnitTextLimit) return true;
    error = std::string("The generated ") + app.name + " service definition is too large.";
    return false;
}

// Reads the unit file that is there now, to put back when the new one does not load.
bool read_previous(const std::string& path, std::string& previous) {
    uint64_t length = 0;
    char* bytes = file_load(path.c_str(), &length);
    if (bytes == nullptr) return false;
    // Copied by length, so zero bytes survive, and the loaded buffer is then freed here.
    previous.assign(bytes, length);
    std::free(bytes);
    return true;
}

// Builds a throwaway script of three parts: strict shell settings, the definition of the SELinux
// function, and one call of it with the quoted executable. It is run without a password, as the
// caller comes here only when it is root.
bool relabel_as_root(const std::string& executable, std::string& message) {
    std::string pattern = "/tmp/backends-selinux-XXXXXX";
    UniqueFd fd;
    std::string path;
    if (!file_temp_create(pattern, 0700, fd, path)) {
        message = std::string("Could not prepare SELinux label restoration: ") + strerror(errno);
        return false;
    }
    std::string script = std::string("set -eu\n") + root_support_selinux_function() +
                         "restore_selinux_context " + shell_word(executable) + "\n";
    // A short write counts as a failure, because a script cut in the middle must not run.
    bool written =
        write(fd.get(), script.data(), script.size()) == static_cast<ssize_t>(script.size());
    // Linux refuses to execute a file that is still open for writing, so the descriptor is closed
    // before the script is run.
    fd.reset();
    if (!written) {
        unlink(path.c_str());
        message = std::string("Could not prepare SELinux label restoration: ") + strerror(errno);
        return false;
    }
    char output[PRIV_MESSAGE_SIZE] = "";
    bool required = false;
    bool ok = priv_run_script(path.c_str(), nullptr, &required, output, sizeof output);
    // Removed whether or not the script succeeded.
    unlink(path.c_str());
    if (!ok) message = output;
    return ok;
}

// The old unit is read before it is overwritten, since afterwards there would be nothing to put
// back. After a failed load a reinstall gets its old file again, while a first install ends with
// no unit file.
bool write_unit_and_load(const BundledAppEntry& app, const std::string& unit_path,
                         const std::string& text, mode_t mode, std::string& message) {
    std::string previous;
    bool had_previous = read_previous(unit_path, previous);
    if (!file_write_atomic(unit_path.c_str(), text.data(), text.size(), mode)) {
        message = "Failed to prepare " + unit_path + ": " + strerror(errno);
        return false;
    }
    char error[PRIV_MESSAGE_SIZE] = "";
    if (svcmgr_load_service(daemon_settings().service_manager, app.service_id, error, sizeof error))
        return true;
    // A unit that does not load must not stay behind to break the next daemon start.
    if (had_previous)
        file_write_atomic(unit_path.c_str(), previous.data(), previous.size(), mode);
    else
        unlink(unit_path.c_str());
    message = std::string("Installed ") + app.name + ", but could not load its service: " + error;
    return false;
}

// Runs after the install is complete and returns nothing, so a failure here does not undo the app.
// The folder is open to all users but sticky: they can add entries and not delete those of others.
// The umask could remove bits from mkdir's mode, hence the chmod.
void mark_root_apps() {
    std::string folder = path_system_binary_users_dir();
    path_mkdir_all("/var/lib/quernhaven");
    if (mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST) return;
    chmod(folder.c_str(), 01777);
    // Opened as a plain file, whatever the function's name suggests. Without O_TRUNC, a file that
    // is already there keeps its content.
    int fd = open(path_root_apps_dir(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

} // namespace

bool bundled_install_internal(const BundledAppEntry& app, const BundledPayload& payload,
                              std::string& message) {
    ServiceManager* manager = daemon_settings().service_manager;
    bool root = user_is_root();
    char error[PRIV_MESSAGE_SIZE] = "";
    // The old service is unloaded first because the next steps delete the folder it runs from.
    // Without a manager nothing has been touched yet.
    if (manager == nullptr ||
        !svcmgr_unload_service(manager, app.service_id, error, sizeof error)) {
        message = std::string("Could not stop the previous ") + app.name +
                  " service: " + (manager == nullptr ? "no service manager" : error);
        return false;
    }
    BundledLayout layout;
    bundled_layout_make(app, root, layout);
    std::string failure;
    // Clears the whole folder so that no file of an earlier install lingers. For a user install
    // the state and the log lie inside it and go too; a system install keeps its state under
    // /var/lib/quernhaven/apps and its log under /var/log/quernhaven.
    if (!tree_remove(layout.folder.c_str(), failure)) {
        message = "Failed to prepare " + layout.folder + ": " + failure;
        return false;
    }
    // The folders must exist before the copy, which does not create them itself. The chain stops
    // at the first failure, whose step has set the message. For a user install the executable's
    // folder is the app folder again, and preparing it twice does no harm.
    if (!make_folder(layout.folder, layout.exec_mode, message) ||
        !make_folder(path_folder_of(layout.executable), layout.exec_mode, message) ||
        !make_folder(layout.bundles, layout.exec_mode, message) ||
        !make_folder(layout.state, layout.exec_mode, message) ||
        (root && !make_folder("/var/log/quernhaven", 0755, message)) ||
        !bundled_payload_copy(app, payload, layout, message))
        return false;
    // Has to follow the copy, since it labels the installed executable, and precede the load,
    // which may start it.
    if (root && !relabel_as_root(layout.executable, message)) return false;
    std::string text;
    if (!internal_unit_text(app, layout, text, message)) return false;
    std::string unit_path = daemon_settings().services_dir + "/" + app.service_id + ".quernservice";
    if (!write_unit_and_load(app, unit_path, text, layout.file_mode, message)) return false;
    AppRegistration registration{
        app.service_id,           app.name,           "",         unit_path,
        root ? "system" : "user", layout.socket_path, layout.log, layout.icon};
    // Registered last, once the service has loaded. If that fails, the service is unloaded and its
    // unit deleted, so no unregistered service stays; the copied files remain. The unload's own
    // error is ignored, and the message reports the registration failure.
    if (!app_register_backend(registration, failure)) {
        svcmgr_unload_service(manager, app.service_id, error, sizeof error);
        unlink(unit_path.c_str());
        message = std::string("Installed ") + app.name + ", but could not register it: " + failure;
        return false;
    }
    if (root) mark_root_apps();
    message = std::string("Installed ") + app.name + ".";
    return true;
}
