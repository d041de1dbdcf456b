// The daemon's writers of the QuernSSH Unix socket allowlists ("http-unix.allow"): the line that
// stands for a socket, adding it under the file's lock, and removing the lines the host added.
// The reader side and the line syntax are common/allowlist_line.h and socket_allowlist.h.
#pragma once

#include <string>

enum class AllowlistScope { User, System };

// The runtime folder of the user: XDG_RUNTIME_DIR when set and not empty, else /run/user/<uid>.
std::string sshpub_runtime_dir();
// "/etc/quernssh/http-unix.allow" (system); "$XDG_CONFIG_HOME/quernssh/http-unix.allow" when
// that begins with "/", else "<home>/.config/quernssh/http-unix.allow" (user).
std::string sshpub_allowlist_path(AllowlistScope scope);
// "%T/<rest>" below /run (system), "%t/<rest>" below the runtime folder (user), else the path;
// "%" is written as "%%". Empty for a path that is not absolute (no reader could match it) and
// for one that no line can name (a control byte, "#", or a blank at either end, which the
// reader strips or cuts away).
std::string sshpub_allowlist_line(const std::string& socket_path, AllowlistScope scope);
// An allowlist line of the scope reads back as exactly this socket path (so it holds no control
// byte, no "#" and no blank at either end, and its entry is not too long). A path that is not
// absolute gets no line and passes.
bool sshpub_socket_path_nameable(const std::string& socket_path, AllowlistScope scope);
// The path is not inside the runtime folder.
bool sshpub_outside_runtime_dir(const std::string& socket_path);
// The scope of a new socket entry: user for a daemon that is not root; for root, system when
// the socket lies outside root's runtime folder.
AllowlistScope sshpub_socket_scope(const std::string& socket_path);

// Adds the socket's line unless the file already holds it. A path that is not absolute (an
// empty one too) does nothing. A failure's reason goes to `message` and to the log, since the
// caller answers with one fixed text.
bool sshpub_allowlist_add(const std::string& socket_path, AllowlistScope scope,
                          std::string& message);
// Removes every line equal to `line` by rewriting the file atomically; a missing file, or one
// without the line (left untouched), is success.
bool sshpub_allowlist_remove(AllowlistScope scope, const std::string& line);
// The scope's allowlist holds the line as a whole line (trailing carriage returns ignored).
bool sshpub_allowlist_has_line(AllowlistScope scope, const std::string& line);
// Adds to the user allowlist; on failure prints "Could not allow %s: %s\n" on standard error.
void sshpub_allowlist_add_logged(const std::string& socket_path);

// An empty value, an absolute path, "tcp://127.0.0.1:<port>" or "\\.\pipe\<name>".
bool sshpub_is_valid_external_socket_path(const std::string& text);
