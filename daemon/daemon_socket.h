// The daemon's listening socket: handed over by socket activation, or created by the daemon.
#pragma once

#include <string>
#include <sys/types.h>

// The descriptor that socket activation hands over, from the three variables' values (absent
// = nullptr) and the daemon's process id; -1 when there is none.
int daemon_activation_fd(const char* listen_pid, const char* listen_fds, const char* listen_fdnames,
                         pid_t pid);
// Reads LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, then removes all three from the
// environment (children never inherit them); the handed-over descriptor or -1.
int daemon_socket_from_activation();
// Creates, binds (mode 0600 from the first moment) and listens on the path; -1 after printing
// the failure. An existing file at the path is removed only when it is a socket that no
// daemon answers on.
int daemon_socket_create(const std::string& path);
