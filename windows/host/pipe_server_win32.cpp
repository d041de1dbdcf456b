/*
 * Serves a named pipe with one accept thread and a thread per client. The accept thread keeps one
 * instance waiting, passes each connected one to a client thread and replaces it. A semaphore
 * counts free client slots, and a manual-reset stop event ends the waits and is handed to the
 * client streams as their cancel event. Shutdown joins the accept thread, then takes back all
 * slots, and frees the shared server after that.
 */
#include "windows/host/pipe_server_win32.h"
#include "windows/host/host_activity_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include "common/text_utf16_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sddl.h>

// The number of coming attempts at a further instance that are to fail on purpose; at 0 instances
// are made normally.
std::atomic<int> pipe_server_failing_instances{0};

const char* pipe_descriptor_format(bool admin) {
    return admin ? "O:BAG:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;0x12019b;;;%s)S:(ML;;NW;;;ME)"
                 : "O:%sD:P(A;;GA;;;%s)(A;;GA;;;SY)";
}

// The suffix is compared without regard to case, as Windows treats pipe names. A null name is
// handled as an empty one.
bool pipe_name_is_admin(const char* name) {
    size_t n = name ? std::strlen(name) : 0, suffix = std::strlen(PIPE_ADMIN_SUFFIX);
    return n >= suffix && _stricmp(name + n - suffix, PIPE_ADMIN_SUFFIX) == 0;
}

// The caller frees the result with LocalFree. Null means the user's SID or the conversion failed.
PSECURITY_DESCRIPTOR pipe_security_descriptor(const char* name) {
    char* sid = win_current_user_sid();
    if (!sid) return nullptr;
    std::string sddl;
    if (pipe_name_is_admin(name)) {
        // Administrators own this pipe and, like the system account, have full access, while the
        // current user gets a narrower mask. The label puts it at medium integrity, with writes
        // from lower levels refused.
        sddl = std::string("O:BAG:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;0x12019b;;;") + sid +
               ")S:(ML;;NW;;;ME)";
    } else {
        // The user's own pipe admits that user and the system account; the protected list inherits
        // no further entries.
        sddl = std::string("O:") + sid + "D:P(A;;GA;;;" + sid + ")(A;;GA;;;SY)";
    }
    std::free(sid);
    std::wstring wide;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!text_utf8_to_utf16(sddl, wide) || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                               wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

static HANDLE instance_with(const wchar_t* name, PSECURITY_DESCRIPTOR descriptor, bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // With the first-instance flag, creation fails if the name is already in use, so the server
    // cannot join another process's pipe. Overlapped mode lets the wait for a client be combined
    // with the stop event.
    DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(
        name, open_mode,
        PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
        PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, &attributes);
}

HANDLE pipe_instance_create(const char* name, bool first) {
    PSECURITY_DESCRIPTOR descriptor = pipe_security_descriptor(name);
    wchar_t* wide = win_utf8_to_wide(name);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (descriptor && wide) pipe = instance_with(wide, descriptor, first);
    std::free(wide);
    if (descriptor) LocalFree(descriptor);
    return pipe;
}

static void log_failure(const char* what, DWORD code) {
    char text[512];
    win_error_text(code, text, sizeof text);
    std::fprintf(stderr, "Named pipe server: %s: %s\n", what, text);
    std::fflush(stderr);
}

// A further instance; on failure it is logged and the caller retries after a pause.
static HANDLE next_instance(PipeServer& server) {
    // The load keeps normal calls from changing the counter, and the second test settles races
    // between servers. A value of 2 makes two calls fail, and the third creates a pipe.
    if (pipe_server_failing_instances.load() > 0 &&
        pipe_server_failing_instances.fetch_sub(1) > 0) {
        log_failure("could not create the next instance", ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE pipe = instance_with(server.name, server.descriptor, false);
    if (pipe == INVALID_HANDLE_VALUE)
        log_failure("could not create the next instance", GetLastError());
    return pipe;
}

static bool stopping(PipeServer& server) {
    // A timeout of 0 just polls. The event is manual-reset, so looking at it does not clear it for
    // other waiters.
    return WaitForSingleObject(server.stop_event, 0) == WAIT_OBJECT_0;
}

// Again reuses the instance after a disconnect, Failed makes the accept loop replace it after a
// pause, and Stopped ends the loop.
enum class Connect { Connected, Again, Failed, Stopped };

// Waits for a client on the current instance.
static Connect connect_client(PipeServer& server) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        log_failure("could not create an event", GetLastError());
        return Connect::Failed;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (ConnectNamedPipe(server.current, &overlapped)) return Connect::Connected;
    DWORD error = GetLastError();
    // A client may connect between the creation of the instance and this call; Windows reports
    // that as an error, though the pipe is ready to use.
    if (error == ERROR_PIPE_CONNECTED) return Connect::Connected;
    if (error == ERROR_NO_DATA) return Connect::Again; // a client that came and went
    if (error != ERROR_IO_PENDING) {
        log_failure("could not wait for a client", error);
        return Connect::Failed;
    }
    HANDLE waits[2] = {server.stop_event, event.get()};
    DWORD fired = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // The pending operation uses `overlapped` and its event, both local to this function. It is
    // therefore cancelled and then waited for, since returning earlier would let the system write
    // into a dead stack frame.
    if (fired != WAIT_OBJECT_0 + 1) CancelIoEx(server.current, &overlapped);
    DWORD ignored = 0;
    BOOL ok = GetOverlappedResult(server.current, &overlapped, &ignored, TRUE);
    if (fired == WAIT_OBJECT_0 + 1 && ok) return Connect::Connected;
    if (stopping(server)) return Connect::Stopped;
    error = GetLastError();
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) return Connect::Again;
    log_failure("a client could not connect", error);
    return Connect::Failed;
}

// Passed on the heap because the accept loop moves on before the new thread reads it; the thread
// frees it.
struct ClientStart {
    PipeServer* server;
    HANDLE pipe;
};

static DWORD WINAPI client_thread(void* parameter) {
    ClientStart* start = static_cast<ClientStart*>(parameter);
    PipeServer* server = start->server;
    HANDLE pipe = start->pipe;
    std::free(start);
    // The stream holds an 8 KiB buffer; it lives on this thread's stack like any client's.
    PipeStream stream{};
    stream.pipe = pipe;
    stream.cancel_event = server->stop_event;
    server->handler(stream, server->context);
    CloseHandle(pipe);
    host_activity_mark(false);
    // Releasing the slot comes last: once all slots are back, shutdown frees the server, so
    // nothing may touch it after this.
    ReleaseSemaphore(server->slots, 1, nullptr);
    return 0;
}

// Hands a connected pipe to a client thread, or closes it when all slots are taken.
static void serve_client(PipeServer& server, HANDLE pipe) {
    // With no free slot the client is closed at once; waiting here would stop the accept loop from
    // taking others.
    if (WaitForSingleObject(server.slots, 0) != WAIT_OBJECT_0) {
        CloseHandle(pipe);
        return;
    }
    auto* start = static_cast<ClientStart*>(win_xmalloc(sizeof(ClientStart)));
    start->server = &server;
    start->pipe = pipe;
    // Marked before the thread starts, so the thread's closing mark cannot come ahead of it.
    host_activity_mark(true);
    HANDLE thread = CreateThread(nullptr, 0, client_thread, start, 0, nullptr);
    // Without a thread, nobody else gives back the mark, the start data, the pipe and the slot, so
    // all four are undone here.
    if (!thread) {
        log_failure("could not start a client thread", GetLastError());
        host_activity_mark(false);
        std::free(start);
        CloseHandle(pipe);
        ReleaseSemaphore(server.slots, 1, nullptr);
        return;
    }
    // Closing the handle does not end the thread; shutdown follows it through its slot instead.
    CloseHandle(thread);
}

static void pause_before_retry(PipeServer& server) {
    // Waiting on the stop event instead of sleeping lets shutdown cut the pause short.
    WaitForSingleObject(server.stop_event, PIPE_SERVER_RETRY_MS);
}

static DWORD WINAPI accept_thread(void* parameter) {
    PipeServer& server = *static_cast<PipeServer*>(parameter);
    while (!stopping(server)) {
        if (server.current == INVALID_HANDLE_VALUE) {
            server.current = next_instance(server);
            if (server.current == INVALID_HANDLE_VALUE) {
                pause_before_retry(server);
                continue;
            }
        }
        Connect result = connect_client(server);
        if (result == Connect::Stopped) break;
        if (result == Connect::Again) {
            // Disconnecting makes the same instance ready for another client, so no new one is
            // needed.
            DisconnectNamedPipe(server.current);
            continue;
        }
        if (result == Connect::Failed) {
            CloseHandle(server.current);
            server.current = INVALID_HANDLE_VALUE;
            pause_before_retry(server);
            continue;
        }
        // The next instance is made before the client is handed over, so a client arriving
        // meanwhile finds the pipe; when it cannot be made the loop retries after a pause.
        HANDLE next = next_instance(server);
        serve_client(server, server.current);
        server.current = next;
        if (next == INVALID_HANDLE_VALUE) pause_before_retry(server);
    }
    if (server.current != INVALID_HANDLE_VALUE) CloseHandle(server.current);
    server.current = INVALID_HANDLE_VALUE;
    return 0;
}

PipeServer* pipe_server_create(const char* name, PipeHandler handler, void* context) {
    host_activity_touch();
    auto* server = static_cast<PipeServer*>(win_xmalloc(sizeof(PipeServer)));
    server->current = INVALID_HANDLE_VALUE;
    server->handler = handler;
    server->context = context;
    server->descriptor = pipe_security_descriptor(name);
    server->name = win_utf8_to_wide(name);
    server->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    server->slots = CreateSemaphoreW(nullptr, PIPE_SERVER_SLOTS, PIPE_SERVER_SLOTS, nullptr);
    // The thread reads these fields as soon as it runs, so it is started last, after the first
    // instance exists.
    if (server->descriptor && server->name && server->stop_event && server->slots)
        server->current = instance_with(server->name, server->descriptor, true);
    if (server->current != INVALID_HANDLE_VALUE)
        server->accept_thread = CreateThread(nullptr, 0, accept_thread, server, 0, nullptr);
    if (!server->accept_thread) {
        // The error is kept because the cleanup calls may overwrite it, and the caller reads it
        // with GetLastError. The instance is closed here since otherwise the accept thread does
        // that, and it never ran.
        DWORD error = GetLastError();
        if (server->current != INVALID_HANDLE_VALUE) CloseHandle(server->current);
        server->current = INVALID_HANDLE_VALUE;
        pipe_server_destroy(server);
        SetLastError(error);
        return nullptr;
    }
    return server;
}

void pipe_server_destroy(PipeServer* server) {
    if (!server) return;
    if (server->stop_event) SetEvent(server->stop_event);
    if (server->accept_thread) {
        WaitForSingleObject(server->accept_thread, INFINITE);
        CloseHandle(server->accept_thread);
        // Each running client holds one slot, so taking all of them waits until the last one is
        // done. The accept thread has ended by then, so no new client can start.
        for (LONG i = 0; i < PIPE_SERVER_SLOTS; i++)
            WaitForSingleObject(server->slots, INFINITE);
    }
    if (server->stop_event) CloseHandle(server->stop_event);
    if (server->slots) CloseHandle(server->slots);
    if (server->descriptor) LocalFree(server->descriptor);
    std::free(server->name);
    std::free(server);
}
