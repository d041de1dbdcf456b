// The endpoint icons that the QuernSSH companion program stores: one PNG per endpoint in
// "<config>/quernssh/endpoint-icons", named by the SHA-256 of the endpoint's key text.
#pragma once

#include <string>

// "unix <path>" for a socket path (it takes precedence), else "tcp <host> <port>" with the
// loopback spellings turned into "localhost" and other hosts lowered; false when neither is
// valid.
bool sshpub_endpoint_key(const char* socket_path, const char* host, int port, std::string& out);
// "$XDG_CONFIG_HOME/quernssh/endpoint-icons" (when absolute), else
// "$HOME/.config/quernssh/endpoint-icons" (when absolute); empty when neither.
std::string sshpub_endpoint_icons_dir();
// The icon file of the endpoint when the folder and the file are owned by the real user, not
// writable by group or others, and the file is a regular 9 to 65536-byte PNG.
bool sshpub_endpoint_icon_find(const char* socket_path, const char* host, int port,
                               std::string& out);
