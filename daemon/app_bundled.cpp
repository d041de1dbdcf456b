// Message 27 and the install of a bundled app: the checks every mode shares, then one of the
// internal manager, systemd user units or systemd system units.
#include "daemon/app_bundled.h"

#include "common/api_messages.h"
#include "common/daemon_paths.h"
#include "common/shell_quote.h"
#include "daemon/api_answer.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_uninstall.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/quernssh_endpoints.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// A null or zero-sized buffer means the caller wants no message; longer text is cut to fit with
// its terminator.
void put(char* message, size_t size, const std::string& text) {
    if (message != nullptr && size > 0) std::snprintf(message, size, "%s", text.c_str());
}

// The answer of one action: the message (or the fallback), a password hint, a line feed.
uint32_t action_answer(bool ok, const char* message, bool password_required, const char* done,
                       const char* failed, std::string& text) {
    // The message must not be null, since its first byte decides whether the fallback is used. A
    // failed install with an empty message and a password demand gives "Failed to install bundled
    // app. Supply the administrator password with --sudo-password-stdin."
    text = message[0] != '\0' ? message : (ok ? done : failed);
    if (!ok && password_required)
        text += " Supply the administrator password with --sudo-password-stdin.";
    text += "\n";
    return ok ? 0 : 1;
}

} // namespace

std::string shell_word(const std::string& text) {
    // A single quote inside a quoted word takes four bytes, so four times the length covers the
    // worst case and 8 more hold the outer quotes and the terminator. Three quotes need 12 + 3
    // bytes and get 20.
    std::vector<char> buffer(text.size() * 4 + 8);
    if (!str_shell_quote(text.c_str(), buffer.data(), buffer.size())) return "''";
    return buffer.data();
}

bool bundled_shell(const std::string& command) {
    // Zero-filled, so it can be printed below even when the command wrote nothing into it.
    std::vector<char> output(4096);
    int status = -1;
    if (priv_run_unprivileged(command.c_str(), output.data(), output.size(), &status)) return true;
    std::fprintf(stderr, "Command failed with status %d: %s\n%s", status, command.c_str(),
                 output.data());
    return false;
}

void bundled_account(std::string& home, std::string& user) {
    if (user_is_root()) {
        home = "/root";
        user = "root";
        return;
    }
    char buffer[PATH_TEXT_SIZE];
    path_home(buffer, sizeof buffer);
    home = buffer;
    // An account without a passwd entry gives null here and leaves the user name empty.
    const passwd* entry = getpwuid(getuid());
    user = entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

void app_bundled_apps_dir(char* buffer, size_t size) {
    if (size == 0) return;
    const std::string& option = daemon_settings().bundled_apps_dir;
    const char* env = std::getenv("QUERNHAVEN_BUNDLED_APPS_DIR");
    const char* home = std::getenv("QUERNHAVEN_HOME");
    // The first source that is not empty wins, so a variable set to "" counts as unset. With only
    // QUERNHAVEN_HOME=/srv the result is /srv/quern-haven/bundled-apps.
    if (!option.empty()) {
        std::snprintf(buffer, size, "%s", option.c_str());
    } else if (env != nullptr && env[0] != '\0') {
        path_expand_home(env, buffer, size);
    } else if (home != nullptr && home[0] != '\0') {
        std::snprintf(buffer, size, "%s/quern-haven/bundled-apps", home);
    } else {
        char cwd[PATH_TEXT_SIZE];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            std::snprintf(buffer, size, "%s/bundled-apps", cwd);
        else
            std::snprintf(buffer, size, "bundled-apps");
    }
}

bool app_bundled_install(const BundledAppEntry* entry, const char* scope, const char* stage_root,
                         const char* password, bool* password_required, char* message,
                         size_t message_size) {
    // Both outputs are reset first, so that an early return does not leave the caller with old
    // values.
    if (password_required != nullptr) *password_required = false;
    put(message, message_size, "");
    if (entry == nullptr) {
        put(message, message_size, "Unknown bundled app.");
        return false;
    }
    const DaemonSettings& settings = daemon_settings();
    bool root = user_is_root();
    // Root installs for the system whatever the scope says. For others only the exact word
    // "system" does; null or another word means a user install.
    bool system = root || (scope != nullptr && std::strcmp(scope, "system") == 0);
    std::string text;
    char name[256];
    std::snprintf(name, sizeof name, "%s", entry->name);
    // An empty text after these checks means the install may go on. Past them, a system install
    // under the internal manager implies root.
    if (system && settings.internal_manager && !root) {
        text = "Root-supported apps are not available with this service manager.";
    } else if (system && !entry->system_install) {
        text = std::string(name) + " does not support root installation.";
    } else if (!system && entry->root_only) {
        text = std::string(name) + " can only run as root.";
    }
    if (!text.empty()) {
        put(message, message_size, text);
        return false;
    }
    BundledPayload payload;
    // The payload is checked before an install mode runs, so an incomplete one leaves the
    // installed app as it was.
    bool ok = bundled_payload_find(*entry, stage_root, payload, text);
    if (ok) {
        // The internal manager takes both scopes, because its install works out root or user by
        // itself. Only the system-unit mode is given the password and its flag.
        if (settings.internal_manager)
            ok = bundled_install_internal(*entry, payload, text);
        else if (!system)
            ok = bundled_install_user_units(*entry, payload, text);
        else
            ok = bundled_install_system_units(*entry, payload, password, password_required, text);
    }
    put(message, message_size, text);
    return ok;
}

uint32_t app_bundled_request_answer(const uint8_t* message, uint64_t length, std::string& text) {
    ApiBundledAppRequest request;
    std::string error;
    // The length is tested first, so the decoder does not see a message of 41 bytes or fewer. Its
    // own error text is dropped in favour of one fixed answer.
    if (length <= 41 || !api_bundled_app_request_decode(message, length, request, error)) {
        text = "Invalid bundled-app request.\n";
        return 1;
    }
    const BundledAppEntry* entry = app_bundled_find(request.backend_id.c_str());
    if (entry == nullptr) {
        text = "Unknown bundled app.\n";
        return 1;
    }
    // Stricter than app_bundled_install, which would take an unknown word such as "System" for a
    // user install.
    if (request.scope != "user" && request.scope != "system") {
        text = "Invalid bundled-app scope; use user or system.\n";
        return 1;
    }
    // Any third action is refused here, so below a false value can only mean uninstall.
    bool install = request.action == "install";
    if (!install && request.action != "uninstall") {
        text = "Unsupported bundled-app action.\n";
        return 1;
    }
    // Starts empty so that action_answer can tell that no message was written and use its
    // fallback.
    char result[APP_MESSAGE_SIZE] = "";
    bool password_required = false;
    bool ok = install ? app_bundled_install(entry, request.scope.c_str(),
                                            request.stage_root.c_str(), request.password.c_str(),
                                            &password_required, result, sizeof result)
                      : app_bundled_uninstall(entry->service_id, request.scope.c_str(),
                                              request.password.c_str(), &password_required, result,
                                              sizeof result);
    // A failed action announces no change.
    if (ok) app_notify_changed();
    return install ? action_answer(ok, result, password_required, "Installed bundled app.",
                                   "Failed to install bundled app.", text)
                   : action_answer(ok, result, password_required, "Uninstalled bundled app.",
                                   "Failed to uninstall bundled app.", text);
}

void app_handle_bundled_request(int fd, const uint8_t* message, uint64_t length) {
    std::string text;
    uint32_t status = app_bundled_request_answer(message, length, text);
    if (status == 0)
        api_command_answer_send_text(fd, 0, text, "");
    else
        api_command_answer_send_text(fd, 1, "", text);
}
