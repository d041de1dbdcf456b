// Bundled-app install as systemd system units: a generated root script installs the payload
// and the units, then the app is registered in the system registry.
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/unique_fd.h"
#include "daemon/app_bundled.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_bundled_units.h"
#include "daemon/app_resources.h"
#include "daemon/priv_command.h"
#include "daemon/root_support.h"
#include "daemon/systemd_units.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The existence test covers a folder with no .service files, where the shell leaves the pattern
// itself as the loop value. A unit goes when it has one of the two fixed names or when its text
// matches the grep. Each systemctl call has a time limit and ends in "|| true", because the
// install script runs under "set -e" and a unit that is already stopped or gone must not end it.
const char* const kRemoveOldUnits = R"SH(for unit_file in /etc/systemd/system/*.service; do
  [ -e "$unit_file" ] || continue
  unit_name=${unit_file##*/}
  if [ "$unit_name" = quernmill-rootd.service ] || [ "$unit_name" = dev.ridadadiri.Gauge.service ] ||
     grep -q dev.ridadadiri.Gauge "$unit_file" 2>/dev/null; then
    timeout 12s systemctl --system disable --now "$unit_name" >/dev/null 2>&1 || true
    rm -f "$unit_file"
    timeout 5s systemctl --system reset-failed "$unit_name" >/dev/null 2>&1 || true
  fi
done
timeout 12s systemctl --system daemon-reload || true
)SH";

std::string socket_unit_of(const BundledAppEntry& app) {
    char name[SYSTEMD_UNIT_NAME_SIZE];
    systemd_socket_unit_name(app.unit, name);
    return name;
}

// Copies a payload tree after checking it, and checks the copy again (removing it on failure).
std::string tree_step(const std::string& source, const std::string& target, const char* what) {
    // True when the path itself is a symbolic link, or when anything below it is neither a
    // directory nor a regular file. "-P" keeps find from following links, and "-quit" stops at the
    // first hit, since one is enough for a non-empty result.
    std::string check = " [ -L %1 ] || [ -n \"$(find -P %1 -mindepth 1 ! -type d ! -type f "
                        "-print -quit)\" ]";
    auto checked = [&](const std::string& path) {
        std::string text = check, w = shell_word(path);
        for (size_t at; (at = text.find("%1")) != std::string::npos;)
            text.replace(at, 2, w);
        return text;
    };
    std::string fail = shell_word(std::string(what) + " must be regular files and directories.");
    // The old target goes even when there is no source, so a payload without this tree leaves no
    // files of an earlier install behind.
    std::string s = "rm -rf -- " + shell_word(target) + "\n";
    if (source.empty()) return s;
    s += "if" + checked(source) + "; then echo " + fail + " >&2; exit 1; fi\n";
    // The "/." copies the contents rather than the folder: a file index.html in the source lands
    // directly in the target, and dot files come along.
    s += "mkdir -p " + shell_word(target) + "\ncp -R -- " + shell_word(source) + "/. " +
         shell_word(target) + "/\n";
    // The source could change between the first check and the copy, so the copy gets the same test
    // and is deleted before the script exits with an error.
    s += "if" + checked(target) + "; then rm -rf -- " + shell_word(target) + "; echo " + fail +
         " >&2; exit 1; fi\n";
    // The capital X adds the execute bit only to directories and to files that already have one,
    // so plain data files do not become executable.
    s += "chmod -R a+rX " + shell_word(target) + "\n";
    return s;
}

// Builds the ExecStart value with every "%" doubled, because the socket path here comes from the
// layout and is to be taken literally. A control byte or a word that cannot be quoted gives false
// and leaves the line half built, so callers must drop it.
bool command_line(const BundledAppEntry& app, const BundledLayout& layout, std::string& line) {
    const std::string words[] = {layout.executable, "--label",          app.service_id,
                                 "--socket-path",   layout.socket_path, "--bundles-dir",
                                 layout.bundles,    "--icon-file",      layout.icon};
    line.clear();
    for (const std::string& word : words) {
        std::string quoted;
        if (text_has_control(word) || !unit_exec_word(word, false, quoted)) return false;
        line += (line.empty() ? "" : " ") + quoted;
    }
    return true;
}

// Every value is converted before the text is put together, so on false the caller's text is
// unchanged.
bool service_unit_text(const BundledAppEntry& app, const BundledLayout& layout, std::string& text) {
    std::string command, folder, log, state;
    if (!command_line(app, layout, command) || !unit_path_value(layout.folder, folder) ||
        !unit_path_value(layout.log, log) ||
        !unit_environment_value("QUERNHAVEN_SERVICE_STATE_DIR=" + layout.state, state))
        return false;
    // There is no User= line, so the service runs as root, and HOME, USER and LOGNAME are fixed to
    // match. Both output streams append to one log, which therefore survives restarts.
    text = "[Unit]\nDescription=" + unit_line_value(app.name, 511) +
           "\nAfter=network.target\n\n[Service]\nType=simple\nWorkingDirectory=" + folder +
           "\nEnvironment=HOME=/root\nEnvironment=USER=root\nEnvironment=LOGNAME=root\n"
           "Environment=" +
           state +
           "\nEnvironment=QUERNHAVEND_API_SOCKET=/run/quernhavend-api\nExecStart=" + command +
           "\nRestart=on-failure\nKillMode=control-group\nStandardOutput=append:" + log +
           "\nStandardError=append:" + log + "\n\n[Install]\nWantedBy=multi-user.target\n";
    return true;
}

// In a system unit "%t" is /run, so a socket name of demo.sock listens on /run/demo.sock. Mode
// 0600 limits connecting to the owner and root.
std::string socket_unit_text(const BundledAppEntry& app) {
    return "[Unit]\nDescription=" + unit_line_value(app.name, 511) +
           " Socket\n\n[Socket]\nListenStream=%t/" + app.socket_name +
           "\nSocketMode=0600\n\n[Install]\nWantedBy=sockets.target\n";
}

// Builds the whole installation as one script, so that a single privileged run does everything.
// The order matters: stop the old service, replace its files, write the units, reload systemd,
// then start. The unit text is made first, and if that fails the script text is not touched.
bool install_script(const BundledAppEntry& app, const BundledPayload& payload,
                    const BundledLayout& layout, std::string& s) {
    std::string unit_text;
    if (!service_unit_text(app, layout, unit_text)) return false;
    std::string unit = shell_word(app.unit), socket = shell_word(socket_unit_of(app));
    std::string a = shell_word(layout.folder);
    // "set -eu" ends the script at the first failing command or unset variable. A step that may
    // fail without harm therefore needs its own "|| true".
    s = std::string("set -eu\n") + kRemoveOldUnits;
    s += "timeout 12s systemctl --system stop " + unit + " >/dev/null 2>&1 || true\n";
    // Clears a failed state and the start-limit counter, which could otherwise block the start at
    // the end of the script.
    s += "timeout 5s systemctl --system reset-failed " + unit + " >/dev/null 2>&1 || true\n";
    // The install command below only adds or overwrites, so archives of an earlier version would
    // stay unless the folder is emptied first.
    s +=
        "rm -rf -- " + shell_word(layout.bundles) + " " + shell_word(layout.folder + "/web") + "\n";
    s += "mkdir -p " + a + " " + shell_word(layout.bundles) +
         " /var/log/quernhaven /var/lib/quernhaven " + shell_word(layout.state) + "\n";
    // "mkdir -p" leaves the mode of an existing folder alone, so the modes are set separately and
    // also hold after a repeat install.
    s += "chmod 0755 /var/lib/quernhaven\nchmod 0700 " + shell_word(layout.state) + "\n";
    // "-D" creates missing parent folders, and "-m" sets the mode whatever mode the payload file
    // had.
    s += "install -D -m 0755 " + shell_word(payload.executable) + " " +
         shell_word(layout.executable) + "\n";
    // An app without a content bundle still gets the bundles folder, only empty, because the
    // command line names it in either case.
    if (app.content_bundle != nullptr)
        s += "install -m 0644 " + shell_word(payload.archive_arm) + " " +
             shell_word(payload.archive_x86) + " " + shell_word(layout.bundles) + "/\n";
    // The shell must have read a function's definition before it reaches the call, so the
    // definition goes in ahead of the next line.
    s += root_support_selinux_function();
    s += "restore_selinux_context " + shell_word(layout.executable) + "\n";
    s += "rm -rf -- " + shell_word(layout.folder + "/helpers") + "\n";
    s += tree_step(payload.web, layout.folder + "/web", "Web resources");
    s += tree_step(payload.helpers, layout.folder + "/helpers", "Container helpers");
    // Mode 1777 lets every user create entries while the sticky bit stops them from removing those
    // of others. "touch" creates the second path if it is absent and keeps existing content.
    s += "mkdir -p " + shell_word(path_system_binary_users_dir()) + "\nchmod 1777 " +
         shell_word(path_system_binary_users_dir()) + "\ntouch " +
         shell_word(path_root_apps_dir()) + "\nchown 0:0 " + shell_word(path_root_apps_dir()) +
         "\n";
    // A listening socket can start the service again after the stop near the top of the script. So
    // the socket is disabled first, the service is stopped a second time, and only then is the
    // socket file removed.
    if (app.socket_activated) {
        s +=
            "timeout 12s systemctl --system disable --now " + socket + " >/dev/null 2>&1 || true\n";
        s += "timeout 12s systemctl --system stop " + unit + " >/dev/null 2>&1 || true\n";
        s += "rm -f -- " + shell_word(layout.socket_path) + "\n";
    }
    s += "install -m 0644 " + shell_word(payload.icon) + " " + shell_word(layout.icon) + "\n";
    // An empty version removes the file, so the version of an earlier install is not reported for
    // this one.
    if (!payload.version.empty())
        s += "cat > " + shell_word(layout.version_file) + " <<'__BACKENDS_VERSION__'\n" +
             payload.version + "\n__BACKENDS_VERSION__\n";
    else
        s += "rm -f -- " + shell_word(layout.version_file) + "\n";
    // The quoted delimiter turns off shell expansion, so a "$$" in ExecStart reaches the unit file
    // as written. The unit text ends in a line feed, which puts the closing delimiter on a line of
    // its own, as the shell requires.
    s += "cat > " + shell_word(std::string("/etc/systemd/system/") + app.unit) +
         " <<'__BACKENDS_UNIT__'\n" + unit_text + "__BACKENDS_UNIT__\n";
    s += "chmod 0644 " + shell_word(std::string("/etc/systemd/system/") + app.unit) + "\n";
    // The log is created before its mode is set, because chmod on a missing file would fail and
    // end the script.
    s += "touch " + shell_word(layout.log) + "\nchmod 0644 " + shell_word(layout.log) + "\n";
    s += "chmod 0666 '/var/lib/quernhaven/registry.qrwa.lock' >/dev/null 2>&1 || true\n";
    // systemd works from the unit files it has loaded, so it has to read the new one before the
    // unit is enabled or started.
    s += "systemctl --system daemon-reload\n";
    if (app.socket_activated) {
        s += "cat > " + shell_word("/etc/systemd/system/" + socket_unit_of(app)) +
             " <<'__BACKENDS_SOCKET__'\n" + socket_unit_text(app) + "__BACKENDS_SOCKET__\n";
        // The socket unit was written after the previous reload, hence another one. Only the
        // socket is enabled and started; the service itself waits for the first connection.
        s += "systemctl --system daemon-reload\nsystemctl --system enable --now " + socket + "\n";
    } else {
        s += "systemctl --system enable " + unit + " >/dev/null 2>&1 || true\n";
        // If the restart fails a plain start is tried, and if that fails too, "set -e" makes the
        // whole installation fail.
        s += "systemctl --system restart " + unit + " || systemctl --system start " + unit + "\n";
    }
    return true;
}

// Writes the script to a temporary file, runs it with privileges and deletes it whatever the
// outcome. The message is set only on failure, which leaves the success text to the caller.
bool run_script(const std::string& text, const char* password, bool* password_required,
                std::string& message) {
    UniqueFd fd;
    std::string path;
    if (!file_temp_create("/tmp/backends-root-install-XXXXXX", 0700, fd, path)) {
        message = std::string("Failed to create privileged install script: ") + strerror(errno);
        return false;
    }
    // A short write counts as a failure, so a script cut off in the middle is never run as root.
    bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Linux refuses to execute a file that is still open for writing, so the descriptor is closed
    // before the path is handed on.
    fd.reset();
    char output[PRIV_MESSAGE_SIZE] = "";
    bool ok = written &&
              priv_run_script(path.c_str(), password, password_required, output, sizeof output);
    if (!written)
        std::snprintf(output, sizeof output, "Failed to write privileged install script: %s",
                      strerror(errno));
    unlink(path.c_str());
    if (!ok) message = output;
    return ok;
}

// Only exactly 1 or 2 narrows the result; any other value, such as 3, gives both words.
const char* capability_text(uint32_t capabilities) {
    if (capabilities == 1) return "view";
    if (capabilities == 2) return "edit";
    return "view,edit";
}

// The arguments are taken by value because the program name is put in front of them. That happens
// before the pointers are collected, since argv points into these strings and any later change to
// the vector could leave it dangling.
bool quernctl(std::vector<std::string> args, const char* password, bool* password_required,
              std::string& message) {
    args.insert(args.begin(), "quernctl");
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    char output[PRIV_MESSAGE_SIZE] = "";
    if (priv_run_root_quernctl(static_cast<int>(argv.size()), argv.data(), password,
                               password_required, output, sizeof output))
        return true;
    message = output;
    return false;
}

// Registers through the command-line tool, for an install that does not run as root. The calls are
// chained with "||", so the first failure ends the chain and its message is the one reported,
// while calls already made stay in effect. The backend comes first because the later entries refer
// to its id.
bool register_with_quernctl(const BundledAppEntry& app, const BundledLayout& layout,
                            const char* password, bool* required, std::string& message) {
    std::string id = app.service_id;
    if (!quernctl(
            {"backend", "upsert", "--backend", id, "--name", app.name, "--systemd-unit", app.unit},
            password, required, message) ||
        !quernctl({"app", "remove", "--backend", id, "--frontend-id", id + ":main"}, password,
                  required, message) ||
        (!layout.socket_path.empty() &&
         !quernctl({"app", "upsert", "--backend", id, "--socket-path", layout.socket_path, "--name",
                    app.name, "--icon-path", layout.icon},
                   password, required, message)) ||
        !quernctl({"log", "remove", "--backend", id, "--path", layout.log}, password, required,
                  message) ||
        !quernctl({"log", "add", "--backend", id, "--path", layout.log}, password, required,
                  message))
        return false;
    // Each content type is removed and then written again with the current values. A null or empty
    // template becomes "?file={file}".
    for (size_t i = 0; i < app.opener_count; i++) {
        const BundledAppOpener& opener = app.openers[i];
        std::string url = opener.url_template != nullptr && opener.url_template[0] != '\0'
                              ? opener.url_template
                              : "?file={file}";
        if (!quernctl({"opener", "remove", "--backend", id, "--content-type", opener.content_type},
                      password, required, message) ||
            !quernctl({"opener", "upsert", "--backend", id, "--content-type", opener.content_type,
                       "--url-template", url, "--rank", std::to_string(opener.rank),
                       "--capabilities", capability_text(opener.capabilities)},
                      password, required, message))
            return false;
    }
    return true;
}

} // namespace

// A caller that is not root first gets the root support installed. Registration comes after the
// script, so a failed script registers nothing.
bool bundled_install_system_units(const BundledAppEntry& app, const BundledPayload& payload,
                                  const char* password, bool* password_required,
                                  std::string& message) {
    bool root = user_is_root();
    char output[PRIV_MESSAGE_SIZE] = "";
    if (!root && !priv_install_root_support(password, password_required, output, sizeof output)) {
        message = output;
        return false;
    }
    BundledLayout layout;
    bundled_layout_make(app, true, layout);
    std::string script;
    if (!install_script(app, payload, layout, script)) {
        message = std::string("The ") + app.name + " unit cannot hold its paths.";
        return false;
    }
    if (!run_script(script, password, password_required, message)) return false;
    // A root process can write the registration directly; any other goes through the privileged
    // tool with the same password.
    if (root) {
        AppRegistration registration{app.service_id, app.name,           app.unit,   "",
                                     "system",       layout.socket_path, layout.log, layout.icon};
        if (!app_register_backend(registration, message)) return false;
    } else if (!register_with_quernctl(app, layout, password, password_required, message)) {
        return false;
    }
    // The script changed units behind the daemon's back, so states remembered from before are
    // dropped.
    systemd_unit_states_expire();
    message = std::string("Installed ") + app.name + " as root.";
    return true;
}
