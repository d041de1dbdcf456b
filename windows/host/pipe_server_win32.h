// A named-pipe server: one accept thread, one detached thread per client (at most 64; one
// more is closed at once, without a reply), and a handler that serves one connected stream.
#pragma once

#include "windows/host/pipe_stream.h"

#include <atomic>
#include <windows.h>

inline constexpr LONG PIPE_SERVER_SLOTS = 64;
inline constexpr DWORD PIPE_BUFFER_SIZE = 65536;
// After a failed instance or an unexpected connect error the accept thread waits this long
// before it tries again, so one failure never leaves a pipe that accepts nobody.
inline constexpr DWORD PIPE_SERVER_RETRY_MS = 1000;

using PipeHandler = void (*)(PipeStream& stream, void* context);

struct PipeServer {
    HANDLE stop_event; // manual-reset; set: stop accepting, abort every client transfer
    HANDLE accept_thread;
    HANDLE slots;   // semaphore of client slots, 64 free
    HANDLE current; // listening instance, or INVALID_HANDLE_VALUE
    wchar_t* name;
    PSECURITY_DESCRIPTOR descriptor; // LocalFree
    PipeHandler handler;
    void* context;
};

// The descriptor of a pipe by its name: the user's own, or the administrator-scope one for a
// name ending ".s-1-5-32-544" (any case). LocalFree it.
PSECURITY_DESCRIPTOR pipe_security_descriptor(const char* name);
const char* pipe_descriptor_format(bool admin);
bool pipe_name_is_admin(const char* name);
HANDLE pipe_instance_create(const char* name, bool first);

PipeServer* pipe_server_create(const char* name, PipeHandler handler, void* context);
// Stops the server and returns only when every client thread has ended (null is allowed).
void pipe_server_destroy(PipeServer* server);

// Tests: the next this many creations of a further instance fail, as a full system would.
extern std::atomic<int> pipe_server_failing_instances;
