// Root support: a second, system-wide daemon run by systemd socket activation as root, set up
// by a generated script that the privileged runner runs.
#pragma once

#include <cstddef>
#include <string>

// What the generated script needs to know about the installing user and its daemon.
struct RootSupportInputs {
    std::string daemon_executable; // the running daemon (or the user's copy)
    std::string user_quernctl;
    std::string user_version_file;
    std::string user_name;
    unsigned long uid = 0, gid = 0;
    std::string public_base_url;
};

// The whole script. False with the message when a value cannot go into it (the public base URL
// does not fit its unit line).
bool root_support_script(const RootSupportInputs& inputs, std::string& script, std::string& error);
// The shell function "restore_selinux_context PATH" (exit 70 when a label cannot be restored),
// for other root scripts that install executables.
const char* root_support_selinux_function();
// The texts of the two system units written by the script.
bool root_support_socket_unit(std::string& text);
bool root_support_service_unit(const std::string& public_base_url, std::string& text,
                               std::string& error);

// Installs or refreshes root support with the administrator password (or none).
bool priv_install_root_support(const char* password, bool* password_required, char* message,
                               size_t message_size);
// The same with the daemon executable to install given (null: the running one, resolved as
// above). Test programs that are not the daemon name the real one.
bool priv_install_root_support_from(const char* daemon_executable, const char* password,
                                    bool* password_required, char* message, size_t message_size);
