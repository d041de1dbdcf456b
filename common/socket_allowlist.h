// The socket allowlists: which Unix sockets may be reached from outside (through the socket
// bridge). A per-user and a system-wide "http-unix.allow", trusted only when they are regular
// files of the expected owner that nobody else may write. Line syntax: common/allowlist_line.h.
#pragma once

#include "common/allowlist_line.h"

#include <string>
#include <sys/types.h>

constexpr const char* allowlist_system_path = "/etc/quernssh/http-unix.allow";
// Longest refusal text that is kept (the rest is cut).
constexpr size_t allowlist_message_max = 511;

// The user allowlist: XDG_CONFIG_HOME, else HOME (else the password database) with
// "/.config". False when no home folder is found or the path would be 4096 bytes or longer.
bool allowlist_user_path(std::string& path);

// %t and %u of this process: XDG_RUNTIME_DIR (else /run/user/<real uid>) and the real uid.
AllowlistPlaceholders allowlist_placeholders_current();

// True when the trusted allowlist at `allowlist_path` (owned by `owner`) names `socket_path`;
// otherwise false with the reason in `message`.
bool allowlist_contains(const std::string& allowlist_path, uid_t owner,
                        const std::string& socket_path, std::string& message);

// Appends one "scope\tentry\tavailable|missing\n" line per entry of a trusted allowlist;
// an untrusted or unreadable file adds nothing.
void allowlist_list_file(const std::string& allowlist_path, uid_t owner, const char* scope,
                         std::string& out);
// The user allowlist (when its path resolves), then the system allowlist.
void allowlist_list_all(std::string& out);

// Whether the bridge may open `socket_path`: true, or false with the refusal in `message`.
bool bridge_authorize_socket(const std::string& socket_path, std::string& message);
