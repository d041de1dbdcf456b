// Privileged commands: a shell command run as root through sudo (or directly when the daemon
// already is root) while the daemon keeps answering API requests, and the root-side helpers
// built on it.
#pragma once

#include <cstddef>

enum : size_t { PRIV_MESSAGE_SIZE = 4096 };

// Runs `sh -c command` as root: `sudo -S -p ""` with a non-empty password, `sudo -n` without
// one, plain `sh -c` when the daemon is root. Standard output and error go into `output`
// (truncated to its size, always terminated). `exit_status` is the exit code, 128 + the signal
// that ended the child, or -1 when none ran. True only for exit code 0. On the reactor's
// thread, API requests arriving on the daemon's listening socket are served meanwhile; a
// request worker just waits.
bool priv_run_command(const char* command, const char* password, char* output, size_t output_size,
                      int* exit_status);
// The same wait without any privilege change: `sh -c command` as the daemon's own user.
bool priv_run_unprivileged(const char* command, char* output, size_t output_size, int* exit_status);
// A failed sudo run whose output shows a password demand.
bool sudo_needs_password(const char* output, int exit_status);

// `quernctl` against the system registry as root; argv[0] is not used.
bool priv_run_root_quernctl(int argc, const char* const* argv, const char* password,
                            bool* password_required, char* message, size_t message_size);
// Removes a backend from the system registry; one that is not registered counts as removed.
bool priv_remove_root_backend(const char* backend_id, const char* password, bool* password_required,
                              char* message, size_t message_size);
// Runs `sh PATH` as root. Exit status 70 is a generated script's own failure: its message is
// kept and never read as a password demand.
bool priv_run_script(const char* script_path, const char* password, bool* password_required,
                     char* message, size_t message_size);

// Serves one connection of the daemon's API listening socket during a privileged wait.
void api_serve_one_during_wait();
