// quernctl and scripts run as root through the privileged runner.
#include "common/shell_quote.h"
#include "daemon/priv_command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char* const kPasswordRequired = "Administrator password required.";
constexpr size_t kOutputSize = 65536;

// One single-quoted shell word; false when out of memory.
bool shell_word(const char* text, std::string& word) {
    // Room for four output characters per input character, two quotes and the terminator: "abc"
    // gets 15 bytes. A null text is sized as an empty one.
    std::vector<char> buffer(4 * std::strlen(text ? text : "") + 3);
    if (!str_shell_quote(text, buffer.data(), buffer.size())) return false;
    word = buffer.data();
    return true;
}

// The "%s" keeps percent signs in command output from being read as formats. Longer text is cut to
// fit, and size 0 writes nothing.
void set_message(char* message, size_t size, const char* text) {
    if (size) std::snprintf(message, size, "%s", text);
}

// Keeps the runner's output as the message, or the fallback when there was none.
void failure_message(const char* output, const char* fallback, char* message, size_t size) {
    set_message(message, size, output && *output ? output : fallback);
}

bool contains_ignoring_case(const char* text, const char* word) {
    size_t n = std::strlen(word);
    for (const char* p = text; *p; p++) {
        if (strncasecmp(p, word, n) == 0) return true;
    }
    return false;
}

} // namespace

// The flag and message are reset first, so an early return leaves no stale values. Afterwards the
// message is the output on success, a fixed text with the flag set on a password demand, and
// otherwise the output or a fallback.
bool priv_run_root_quernctl(int argc, const char* const* argv, const char* password,
                            bool* password_required, char* message, size_t message_size) {
    if (password_required) *password_required = false;
    set_message(message, message_size, "");
    if (argc <= 0 || !argv) {
        set_message(message, message_size, "Invalid root quernctl command.");
        return false;
    }
    // The assignment is part of the text that the root-side sh parses, so it reaches quernctl even
    // where sudo resets the environment.
    std::string command = "QUERNHAVEN_HOME='/var/lib/quernhaven' '/opt/quernhaven/bin/quernctl'";
    for (int i = 1; i < argc; i++) {
        // Each argument is quoted on its own, so spaces and shell characters in it stay inside one
        // literal word.
        std::string word;
        if (!shell_word(argv[i], word)) {
            set_message(message, message_size, "Failed to build root quernctl command.");
            return false;
        }
        command += ' ';
        command += word;
    }
    // Not static: a request served during this wait may run another command as root.
    std::vector<char> buffer(kOutputSize);
    char* output = buffer.data();
    int status = -1;
    if (priv_run_command(command.c_str(), password, output, buffer.size(), &status)) {
        set_message(message, message_size, output);
        return true;
    }
    if (sudo_needs_password(output, status)) {
        if (password_required) *password_required = true;
        set_message(message, message_size, kPasswordRequired);
        return false;
    }
    failure_message(output, "Root quernctl command failed.", message, message_size);
    return false;
}

bool priv_remove_root_backend(const char* backend_id, const char* password, bool* password_required,
                              char* message, size_t message_size) {
    const char* argv[] = {"quernctl", "backend", "remove", "--backend",
                          backend_id ? backend_id : ""};
    // On failure the message holds the command's own output, which the search below depends on.
    // With message_size 0 nothing was written, so there is no text to search and the failure
    // stands. A password demand is excluded because it says nothing about the registry.
    if (priv_run_root_quernctl(5, argv, password, password_required, message, message_size))
        return true;
    // Already gone is what removal wants.
    if (!(password_required && *password_required) && message_size &&
        contains_ignoring_case(message, "Backend not registered")) {
        // Cleared so that a true result does not carry an error text.
        set_message(message, message_size, "");
        return true;
    }
    return false;
}

bool priv_run_script(const char* script_path, const char* password, bool* password_required,
                     char* message, size_t message_size) {
    if (password_required) *password_required = false;
    set_message(message, message_size, "");
    std::string command;
    if (!shell_word(script_path, command)) {
        set_message(message, message_size, "Privileged operation failed.");
        return false;
    }
    // The shell reads the file as its input script, so the file needs no execute permission.
    command = "sh " + command;
    std::vector<char> buffer(kOutputSize);
    char* output = buffer.data();
    int status = -1;
    if (priv_run_command(command.c_str(), password, output, buffer.size(), &status)) {
        set_message(message, message_size, output);
        return true;
    }
    // 70 is the scripts' own failure: whatever it says about passwords is its message.
    if (status != 70 && sudo_needs_password(output, status)) {
        if (password_required) *password_required = true;
        set_message(message, message_size, kPasswordRequired);
        return false;
    }
    // A script that ends with 70 and prints "wrong password" arrives here: that text becomes the
    // message and the flag stays false.
    failure_message(output, "Privileged operation failed.", message, message_size);
    return false;
}
