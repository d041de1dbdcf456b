/*
 * Answers control requests aimed at the product itself: version checks, updates, uninstalls and a
 * state notification. control_product_request() picks the operation. For an update or uninstall,
 * update_or_uninstall() takes or downloads an installer script, checks a downloaded one against
 * the configured key, and starts it through systemd-run or as a detached process. A Download
 * object owns its temporary file and deletes it on return unless a started installer has taken it
 * over. A successful result means that the installer started, not that it finished.
 */
#include "daemon/product_update.h"

#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/registry_store.h"
#include "common/shell_quote.h"
#include "common/str_util.h"
#include "common/unique_fd.h"
#include "daemon/child_process.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/update_checks.h"
#include "daemon/version_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A downloaded installer larger than this is refused before it is read for the check.
constexpr uint64_t kInstallerLimit = 64ull * 1024 * 1024;

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// One single-quoted shell word.
std::string quoted(const std::string& text) {
    // When quoting fails the result is an empty shell word, so the words after it keep their
    // places in the command.
    std::vector<char> word(text.size() * 4 + 3);
    return str_shell_quote(text.c_str(), word.data(), word.size()) ? word.data() : "''";
}

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// does not.
bool is_regular(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool registered(const RegistryModel& model, const char* service_id) {
    return registry_backend_find(const_cast<RegistryModel*>(&model), service_id) != nullptr;
}

// Names of the registered bundled apps whose installed version is older than the cached one.
std::string app_updates() {
    RegistryModel user, system;
    std::string error, names;
    registry_open_user(user, error);
    std::string system_path = registry_system_path();
    // The system registry is consulted only when its path differs from the user one; with equal
    // paths the same rows would be read twice.
    bool separate = !system_path.empty() && system_path != registry_user_path() &&
                    registry_open_system(system, error);
    const BundledAppEntry* table = app_bundled_table();
    for (size_t i = 0; i < APP_BUNDLED_COUNT; i++) {
        const BundledAppEntry& app = table[i];
        bool in_user = registered(user, app.service_id);
        // A user registration wins over a system one. For an app found only in the system
        // registry, !in_user below is true and selects the system installation's version.
        if (!in_user && !(separate && registered(system, app.service_id))) continue;
        char installed[VERSION_TEXT_SIZE] = "", latest[VERSION_TEXT_SIZE] = "";
        if (!update_installed_app_version(app.app_id, !in_user, installed) ||
            !update_read_cached_app_version(&app, latest, sizeof latest))
            continue;
        // Equal versions compare as 0 and are left out, so only an older installation is listed.
        // Apps with either version unknown were skipped above.
        if (update_version_compare(installed, latest) >= 0) continue;
        if (!names.empty()) names += ", ";
        names += app.name;
    }
    return names;
}

// The text becomes the value of QUERNHAVEN_UNINSTALL_REMOVE_USER_STATE. A registry that cannot be
// opened gives "0", because nothing then shows that the product is its only user.
std::string remove_user_state() {
    RegistryModel model;
    std::string error;
    if (!registry_open_user(model, error)) {
        log_print("Could not inspect registry before Quern Haven uninstall: %s", error.c_str());
        return "0";
    }
    return product_registry_holds_only_product(model) ? "1" : "0";
}

// Set made only for a file created here: a script path taken from the request keeps it false and
// is not unlinked. Pass this by reference, since a copy would be a second owner deleting the same
// path.
struct Download {
    std::string url, path;
    bool made = false;
    ~Download() {
        if (made) unlink(path.c_str());
    }
};

// wget runs only when curl is absent or fails, and -f makes curl treat an HTTP error status as a
// failure instead of saving the error page. Error text is discarded, so callers learn only success
// or failure. Going through the runner keeps the API answered during a slow download.
bool fetch_to(const char* url, const std::string& target) {
    std::string t = quoted(target), u = quoted(url);
    std::string command = "curl -fsSL --max-time 60 -o " + t + " " + u +
                          " 2>/dev/null || wget -q -O " + t + " " + u + " 2>/dev/null";
    char output[1024];
    int status = -1;
    return priv_run_unprivileged(command.c_str(), output, sizeof output, &status);
}

bool temp_file(Download& file, std::string& message) {
    UniqueFd fd;
    if (!file_temp_create("/tmp/quernhaven-install-XXXXXX", 0600, fd, file.path)) {
        message = errno_message("Could not create temporary installer script: ", errno);
        return false;
    }
    file.made = true;
    return true;
}

// The signature beside the script must check out against the configured key before the
// script is made executable; on any failure the script is gone again.
bool verify(Download& script, std::string& message) {
    // Each condition runs only when the ones before it succeeded, and a failing one leaves its
    // reason in why for the shared message at the end. The signature's temporary file is deleted
    // on return whatever the outcome.
    const std::string& key = daemon_settings().update_public_key;
    std::string why;
    Download signature;
    char url[UPDATE_URL_SIZE];
    ByteBuffer bytes, sig;
    if (key.empty()) {
        why = "no update public key is configured";
    } else if (!update_url_with_query("latest/install.sh.sig", "extra", url) ||
               !temp_file(signature, message) || !fetch_to(url, signature.path)) {
        why = "its signature could not be downloaded";
    } else if (!file_read_all_no_links(script.path.c_str(), kInstallerLimit, bytes) ||
               !file_read_all_no_links(signature.path.c_str(), 4096, sig)) {
        why = "the downloaded files could not be read";
    } else if (product_installer_signature_valid(bytes.data, bytes.length, sig.data, sig.length,
                                                 key.c_str(), why)) {
        // The comma expression stores the chmod error in message and then yields false, so this
        // branch returns the right result either way.
        return chmod(script.path.c_str(), 0755) == 0 ||
               (message = errno_message("Could not make the installer executable: ", errno), false);
    }
    message = "Could not verify the Quern Haven installer downloaded from " + script.url + ": " +
              why + ".";
    return false;
}

// The configuration checks come before the temporary file is made, so failing them leaves nothing
// on disk. The URL is stored first because the later messages name it.
bool download(Download& script, std::string& message) {
    if (daemon_settings().public_base_url.empty()) {
        message = "Quern Haven update URL is not configured.";
        return false;
    }
    char url[UPDATE_URL_SIZE];
    if (!update_url_with_query("latest/install.sh", "extra", url)) {
        message = "Quern Haven download path is not configured.";
        return false;
    }
    script.url = url;
    if (daemon_settings().update_public_key.empty()) {
        // Fail closed: nothing is fetched that could not be verified.
        message = "Could not verify the Quern Haven installer downloaded from " + script.url +
                  ": no update public key is configured.";
        return false;
    }
    if (!temp_file(script, message)) return false;
    if (!fetch_to(url, script.path)) {
        message = "Could not download Quern Haven installer from " + script.url + ".";
        return false;
    }
    return verify(script, message);
}

// The unit name is fixed per action, so systemd-run refuses a second start while that unit is
// still loaded; --collect unloads it even after a failure, which frees the name. Root uses the
// system manager, other users their own.
bool start_with_systemd(const std::string& command, const char* action, std::string& message) {
    std::string line = std::string("systemd-run ") + (geteuid() == 0 ? "--system" : "--user") +
                       " --unit=org.quernhaven.QuernHaven-installer-" + action +
                       " --collect /bin/sh -c " + quoted(command);
    char output[4096] = "";
    int status = -1;
    bool ok = priv_run_unprivileged(line.c_str(), output, sizeof output, &status);
    str_trim(output);
    // This prefix is what the runner writes when the shell cannot be spawned. It is cut off so the
    // message keeps only the cause, such as "Cannot allocate memory".
    if (!ok && starts_with(output, "Failed to fork command: ")) {
        message = control_format("Failed to run Quern Haven %s: %s", action,
                                 output + std::strlen("Failed to fork command: "));
        return false;
    }
    message =
        *output ? output
                : control_format(ok ? "Quern Haven %s started." : "Failed to start Quern Haven %s.",
                                 action);
    return ok;
}

// Only async-signal-safe calls between fork and exec: the daemon has other threads.
[[noreturn]] void detached_child(int report_fd, const char* const* argv) {
    // The new session separates the installer from the daemon's own. The second fork lets the
    // middle process exit at once for the parent to reap, while the grandchild is adopted
    // elsewhere and leaves the daemon no zombie.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) {
        int error = errno;
        if (grandchild < 0 && write(report_fd, &error, sizeof error) < 0) _exit(1);
        _exit(grandchild < 0 ? 1 : 0);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    // If open returned 0, /dev/null already is standard input and must stay open.
    if (null_fd > 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    child_signals_reset();
    // Success closes report_fd through O_CLOEXEC, which the parent reads as end of file. The lines
    // after this run only when exec failed, and they send the error number.
    execv(argv[0], const_cast<char* const*>(argv));
    int error = errno;
    if (write(report_fd, &error, sizeof error) < 0) _exit(127);
    _exit(127);
}

bool start_detached(const std::string& command, const char* action, std::string& message) {
    // Built before the fork because the child may not allocate memory. The sleep delays the
    // command by 0.2 seconds after the exec that the parent waits for.
    std::string line = "sleep 0.2; " + command;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        message =
            control_format("Failed to start Quern Haven %s: %s", action, std::strerror(errno));
        return false;
    }
    pid_t child = fork();
    if (child == 0) detached_child(fds[1], argv);
    // Saved at once, since the close below may change errno.
    int fork_error = errno;
    // Without this close the parent would hold a write end itself, and its read would never see
    // end of file after a successful exec.
    close(fds[1]);
    UniqueFd report(fds[0]);
    if (child < 0) {
        message =
            control_format("Failed to start Quern Haven %s: %s", action, std::strerror(fork_error));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    do {
        n = read(report.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    // A whole int is an error number from the fork or exec, such as ENOENT; 0 bytes means that the
    // pipe closed without a report.
    if (n == static_cast<ssize_t>(sizeof error)) {
        message =
            control_format("Failed to start Quern Haven %s: %s", action, std::strerror(error));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        message = control_format("Failed to start Quern Haven %s.", action);
        return false;
    }
    message = control_format("Quern Haven %s started.", action);
    return true;
}

void remove_product_socket() {
    char path[PATH_TEXT_SIZE];
    path_app_runtime_dir(kProductServiceId, geteuid() == 0 ? "system" : "user", path, sizeof path);
    if (*path) unlink(path);
}

bool update_or_uninstall(const ControlFields& f, const char* action, std::string& message) {
    bool uninstall = std::strcmp(action, "uninstall") == 0;
    // An update always passes "0"; only an uninstall inspects the registry.
    std::string state = uninstall ? remove_user_state() : "0";
    Download script;
    if (!f.installer_script.empty())
        script.path = f.installer_script;
    else if (!download(script, message))
        return false;
    if (!is_regular(script.path)) {
        message = "Installer script is missing at " + script.path + ".";
        return false;
    }
    if (!f.installer_archive.empty() && !is_regular(f.installer_archive)) {
        message = "Installer archive is missing at " + f.installer_archive + ".";
        return false;
    }
    // An update without an archive builds, for example, QUERNHAVEN_UNINSTALL_REMOVE_USER_STATE=0
    // sh '/tmp/quernhaven-install-Ab12Cd' 'update'. The assignments in front go into the script's
    // environment.
    std::string command;
    if (!f.installer_archive.empty())
        command = "QUERNHAVEN_INSTALL_ARCHIVE=" + quoted(f.installer_archive) + " ";
    command += "QUERNHAVEN_UNINSTALL_REMOVE_USER_STATE=" + state + " sh " + quoted(script.path) +
               " " + quoted(action);
    bool started = daemon_settings().internal_manager
                       ? start_detached(command, action, message)
                       : start_with_systemd(command, action, message);
    // A started installer owns its script now; one that never ran leaves nothing behind.
    if (started) script.made = false;
    if (started && uninstall) remove_product_socket();
    return started;
}

} // namespace

// Content types are not tied to a service here, so a single one makes the answer false. An opener
// is traced through its frontend, and one whose frontend is not in the model counts as foreign. An
// empty model gives true.
bool product_registry_holds_only_product(const RegistryModel& model) {
    auto is_product = [](const std::string& id) { return id == kProductServiceId; };
    if (!model.content_types.empty()) return false;
    for (const BackendRow& row : model.backends) {
        if (!is_product(row.service_id)) return false;
    }
    for (const FrontendRow& row : model.frontends) {
        if (!is_product(row.service_id)) return false;
    }
    for (const LogPathRow& row : model.log_paths) {
        if (!is_product(row.service_id)) return false;
    }
    for (const OpenerRow& row : model.openers) {
        const FrontendRow* frontend = nullptr;
        for (const FrontendRow& candidate : model.frontends) {
            if (candidate.frontend_id == row.frontend_id) frontend = &candidate;
        }
        if (!frontend || !is_product(frontend->service_id)) return false;
    }
    return true;
}

// A failed fetch keeps its message, answers 500 and leaves the latest version empty. The app
// versions are refreshed in either case, before app_updates() reads the cached ones, but app
// updates are listed only after a successful fetch.
void product_update_check(ControlResult& result) {
    char installed[VERSION_TEXT_SIZE] = "", latest[VERSION_TEXT_SIZE] = "";
    char message[1024] = "";
    update_installed_product_version(installed);
    bool fetched = update_fetch_latest_version("extra", latest, message, sizeof message);
    bool newer = fetched && update_version_compare(installed, latest) < 0;
    std::string text = message;
    if (fetched && newer)
        text = control_format("Quern Haven %s is available. Installed version: %s.", latest,
                              *installed ? installed : "unknown");
    else if (fetched)
        text = control_format("Quern Haven is up to date. Installed version: %s.",
                              *installed ? installed : "unknown");
    if (update_refresh_app_versions()) control_notify();
    std::string apps = fetched ? app_updates() : "";
    if (!apps.empty()) text += " App updates are available: " + apps + ".";
    log_print("%s Quern Haven update check: %s", fetched ? "Completed" : "Failed", text.c_str());
    control_set(result, fetched ? 200 : 500, fetched, text);
    result.update_available = newer;
    result.installed_version = installed;
    result.latest_version = fetched ? latest : "";
}

void product_update_or_uninstall(const ControlFields& f, ControlResult& result) {
    // Reduces the operation to the word used in the unit name, the script argument and the
    // messages: "uninstallQuernHaven" becomes "uninstall", and everything without that prefix
    // becomes "update".
    const char* action = starts_with(f.operation, "uninstall") ? "uninstall" : "update";
    std::string message;
    bool ok = update_or_uninstall(f, action, message);
    log_print("%s Quern Haven %s: %s", ok ? "Completed" : "Failed", action, message.c_str());
    if (ok) control_notify();
    control_set(result, ok ? 200 : 500, ok, message);
}

void control_product_request(const ControlFields& f, ControlResult& result) {
    const std::string& op = f.operation;
    if (op == "invalidateBackendState") {
        control_notify();
        control_set(result, 200, true, "Backend state invalidated.");
    } else if (op == "showMenuBarWhenRunning" || op == "hideMenuBarWhenRunning") {
        control_set(result, 400, false, "Menu bar visibility is only available on macOS.");
    } else if (op == "checkUpdate" || op == "checkQuernHavenUpdate") {
        product_update_check(result);
    } else if (op == "update" || op == "updateQuernHaven" || op == "uninstall" ||
               op == "uninstallQuernHaven") {
        product_update_or_uninstall(f, result);
    } else {
        // Operations not matched above, such as "stop", end here with 400 and change nothing.
        log_print("Rejected control request for Quern Haven itself: operation=%s.", op.c_str());
        control_set(result, 400, false, "Quern Haven cannot start or stop itself.");
    }
}
