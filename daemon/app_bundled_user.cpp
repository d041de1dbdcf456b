// Bundled-app install as systemd user units, and their removal.
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "daemon/app_bundled.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_bundled_units.h"
#include "daemon/app_resources.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/systemd_units.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder is always the one below the home directory; XDG_CONFIG_HOME is not consulted here.
std::string user_unit_folder() {
    char home[PATH_TEXT_SIZE];
    path_home(home, sizeof home);
    return std::string(home) + "/.config/systemd/user";
}

std::string socket_unit_of(const BundledAppEntry& app) {
    char name[SYSTEMD_UNIT_NAME_SIZE];
    systemd_socket_unit_name(app.unit, name);
    return name;
}

// The backend's command line as one ExecStart value: every word quoted, the socket path keeping
// its "%t".
bool command_line(const BundledAppEntry& app, const BundledLayout& layout,
                  const std::string& socket, std::string& line) {
    // The flag is set for each word because only the socket path holds a specifier that systemd is
    // meant to expand. In all other words a percent sign is literal and gets doubled.
    struct Word {
        std::string text;
        bool keep_percent;
    };
    const Word words[] = {
        {layout.executable, false}, {"--label", false},     {app.service_id, false},
        {"--socket-path", false},   {socket, true},         {"--bundles-dir", false},
        {layout.bundles, false},    {"--icon-file", false}, {layout.icon, false}};
    line.clear();
    for (const Word& word : words) {
        std::string quoted;
        if (text_has_control(word.text) || !unit_exec_word(word.text, word.keep_percent, quoted))
            return false;
        line += (line.empty() ? "" : " ") + quoted;
    }
    return true;
}

// The name and value are quoted as one assignment, so a value with spaces stays whole. Nothing is
// appended on failure.
bool environment_line(const char* name, const std::string& value, std::string& out) {
    std::string quoted;
    if (!unit_environment_value(std::string(name) + "=" + value, quoted)) return false;
    out += "Environment=" + quoted + "\n";
    return true;
}

// May return false with the text partly built, when an environment value is refused, so the caller
// must not write it out.
bool service_unit_text(const BundledAppEntry& app, const BundledLayout& layout, std::string& text) {
    std::string home, user, command, folder, log;
    bundled_account(home, user);
    // The socket is passed as "%t/" plus its name, the same form the socket unit listens on, so
    // systemd expands both to the same path.
    if (!command_line(app, layout, std::string("%t/") + app.socket_name, command) ||
        !unit_path_value(layout.folder, folder) || !unit_path_value(layout.log, log))
        return false;
    text = "[Unit]\nDescription=" + unit_line_value(app.name, 511) +
           "\nAfter=network.target\n\n[Service]\nType=simple\nWorkingDirectory=" + folder + "\n";
    if (!environment_line("HOME", home, text) || !environment_line("USER", user, text) ||
        !environment_line("LOGNAME", user, text) ||
        !environment_line("QUERNHAVEND_API_SOCKET", path_api_socket(), text))
        return false;
    // A user manager starts default.target, so that is where an enabled service hooks in, unlike
    // the multi-user.target of a system unit.
    text += "ExecStart=" + command + "\nRestart=on-failure\nKillMode=control-group\n" +
            "StandardOutput=append:" + log + "\nStandardError=append:" + log +
            "\n\n[Install]\nWantedBy=default.target\n";
    return true;
}

std::string socket_unit_text(const BundledAppEntry& app) {
    return "[Unit]\nDescription=" + unit_line_value(app.name, 511) +
           " Socket\n\n[Socket]\nListenStream=%t/" + app.socket_name +
           "\nSocketMode=0600\n\n[Install]\nWantedBy=sockets.target\n";
}

// Undoes a failed installation. It is called only before the reload that follows registration, so
// systemd needs no reload here.
void remove_unit_files(const BundledAppEntry& app) {
    std::string folder = user_unit_folder();
    unlink((folder + "/" + app.unit).c_str());
    if (app.socket_activated) unlink((folder + "/" + socket_unit_of(app)).c_str());
}

} // namespace

std::string bundled_user_unit_path(const char* unit) {
    return user_unit_folder() + "/" + unit;
}

// Also serves as the first step of an installation, so it has to work when nothing is installed:
// shell failures are swallowed and the results of unlink are ignored.
void app_remove_user_units(const BundledAppEntry& app) {
    std::string service = shell_word(app.unit), socket = shell_word(socket_unit_of(app));
    bundled_shell("systemctl --user stop " + service + " >/dev/null 2>&1 || true");
    if (app.socket_activated) {
        // While the socket listens, a new connection can start the service again after the first
        // stop. Hence the socket is disabled before the service is stopped once more.
        bundled_shell("systemctl --user disable --now " + socket + " >/dev/null 2>&1 || true");
        bundled_shell("systemctl --user stop " + service + " >/dev/null 2>&1 || true");
        BundledLayout layout;
        bundled_layout_make(app, false, layout);
        unlink(layout.socket_path.c_str());
    }
    // Runs both before and after the reload, so a failed state that outlives the unit files is
    // cleared as well.
    std::string reset =
        "systemctl --user reset-failed " + service + " " + socket + " >/dev/null 2>&1 || true";
    bundled_shell(reset);
    std::string folder = user_unit_folder();
    unlink((folder + "/" + app.unit).c_str());
    // The service is never disabled through systemctl here, so the link that enabling it created
    // is removed by hand. A link left behind would point at a missing unit.
    unlink((folder + "/default.target.wants/" + app.unit).c_str());
    unlink((folder + "/" + socket_unit_of(app)).c_str());
    unlink((folder + "/sockets.target.wants/" + socket_unit_of(app)).c_str());
    bundled_shell("systemctl --user daemon-reload >/dev/null 2>&1 || true");
    bundled_shell(reset);
}

// Removes the old units, copies the payload, writes the units, registers the app and starts it
// last. Up to registration a failure leaves no unit files behind; after that the files and the
// registration stay, and the message says that only the start failed.
bool bundled_install_user_units(const BundledAppEntry& app, const BundledPayload& payload,
                                std::string& message) {
    app_remove_user_units(app);
    BundledLayout layout;
    bundled_layout_make(app, false, layout);
    // Both folders are limited to the owner even if they existed before with a wider mode.
    if (!path_mkdir_all(layout.bundles.c_str()) || chmod(layout.folder.c_str(), 0700) != 0 ||
        chmod(layout.bundles.c_str(), 0700) != 0) {
        message = "Failed to create " + layout.bundles + ": " + strerror(errno);
        return false;
    }
    // The payload is in place before any unit is written, so no unit names files that were not
    // copied.
    if (!bundled_payload_copy(app, payload, layout, message)) return false;
    std::string service_text;
    if (!service_unit_text(app, layout, service_text)) {
        message = std::string("The ") + app.name + " unit cannot hold its paths.";
        return false;
    }
    std::string folder = user_unit_folder();
    std::string service_path = folder + "/" + app.unit;
    std::string socket_path = folder + "/" + socket_unit_of(app);
    std::string socket_text = socket_unit_text(app);
    // The service file may already exist when writing the socket file fails, so the error path
    // removes both.
    if (!path_mkdir_all(folder.c_str()) ||
        !file_write_atomic(service_path.c_str(), service_text.data(), service_text.size(), 0644) ||
        (app.socket_activated &&
         !file_write_atomic(socket_path.c_str(), socket_text.data(), socket_text.size(), 0644))) {
        message = "Failed to create " + service_path + ": " + strerror(errno);
        remove_unit_files(app);
        return false;
    }
    AppRegistration registration{app.service_id, app.name,           app.unit,   "",
                                 "user",         layout.socket_path, layout.log, layout.icon};
    if (!app_register_backend(registration, message)) {
        remove_unit_files(app);
        return false;
    }
    bundled_shell("systemctl --user daemon-reload >/dev/null 2>&1");
    if (app.socket_activated) {
        // Only the socket is enabled and started; the service starts with the first connection.
        if (!bundled_shell("systemctl --user enable --now " + shell_word(socket_unit_of(app)) +
                           " >/dev/null 2>&1")) {
            message = std::string("Installed ") + app.name + ", but failed to enable its socket.";
            return false;
        }
    } else {
        // A failed enable is tolerated, because the app can still run now, just not by itself at
        // the next login. A failed restart is followed by a plain start, and only the failure of
        // both is reported.
        bundled_shell("systemctl --user enable " + shell_word(app.unit) +
                      " >/dev/null 2>&1 || true");
        char output[PRIV_MESSAGE_SIZE] = "";
        if (!systemd_unit_operation(app.unit, "user", "restart", nullptr, nullptr, output,
                                    sizeof output, false) &&
            !systemd_unit_operation(app.unit, "user", "start", nullptr, nullptr, output,
                                    sizeof output, false)) {
            message = std::string("Installed ") + app.name + ", but failed to start it: " + output;
            return false;
        }
    }
    systemd_unit_states_expire();
    message = std::string("Installed ") + app.name + ".";
    return true;
}
