// Starting one managed service's process. The daemon starts its own executable in the mode
// "--quernservice-exec" (the second stage), which sets LISTEN_PID to its own process id,
// changes to the working folder and replaces itself with the service's program, so that the
// service keeps the process id that LISTEN_PID names.
#pragma once

#include "common/service_unit.h"

#include <cstddef>
#include <sys/types.h>

enum : size_t { SVCMGR_MESSAGE_SIZE = 512 };

// Extra "NAME=VALUE" entries for one service (its app origins): a null-terminated array whose
// strings and the array itself come from malloc and belong to the caller afterwards; null when
// there are none.
using ServiceEnvironmentFn = char** (*)(void* user, const char* identifier);

// What a start reads from the service manager; the manager fills it from its own fields.
struct ServiceLaunch {
    const char* launcher_path = nullptr;        // absolute path of the daemon's own executable
    const char* api_socket_path = nullptr;      // null or empty: QUERNHAVEND_API_SOCKET not set
    ServiceEnvironmentFn environment = nullptr; // may be null: no extra entries
    void* environment_user = nullptr;
};

// Starts the unit's process in a new process group whose id is its process id, with socket k
// as descriptor 3 + k and, with LogPath, standard output and error appended to that file.
// Returns the process id, or -1 with one message in `message`. Never waits for the child.
pid_t svcmgr_spawn_service(const ServiceLaunch& launch, const ServiceUnit& unit,
                           char (&message)[SVCMGR_MESSAGE_SIZE]);

// The lowest number for the parent's temporary copies of a unit's sockets: above every
// descriptor that the child receives them as, so no hand-over overwrites a copy still waiting.
int svcmgr_socket_copy_floor(size_t socket_count);

// The second stage: `argv` is "<launcher> --quernservice-exec <Executable> <Arguments...>".
// Returns only on failure: 126, or 127 when the program does not exist.
int svcmgr_exec_child(int argc, char** argv);
