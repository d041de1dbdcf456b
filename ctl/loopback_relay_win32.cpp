// The relay on Windows: a named pipe whose DACL grants only the current user, two threads per
// connection (the pipe-to-server thread and the server-to-pipe thread, which owns teardown).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/text_utf16_win32.h"
#include "ctl/api_transport.h"
#include "ctl/ctl_platform.h"
#include "ctl/loopback_relay.h"
#include "ctl/relay_filter.h"

#include <atomic>
#include <cstdio>
#include <sddl.h>
#include <string>
#include <vector>
#include <windows.h>

static constexpr DWORD relay_piece = 65536;

// Compares the nine characters of the prefix with ASCII letters lowered, so "\\.\PIPE\relay"
// passes. At least one character must follow the prefix.
bool ctl_relay_listen_path_ok(const std::string& path, std::string& error) {
    static const char prefix[] = "\\\\.\\pipe\\";
    size_t n = sizeof prefix - 1;
    bool ok = path.size() > n;
    for (size_t i = 0; ok && i < n; i++) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        ok = c == prefix[i];
    }
    if (!ok) error = "--listen must be a named pipe path such as \\\\.\\pipe\\NAME.";
    return ok;
}

// One connection; freed by its server-to-pipe thread after the other thread has ended.
struct RelayConnection {
    // The invalid defaults let close_connection take down a connection that was only partly set
    // up.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    SOCKET server = INVALID_SOCKET;
    HANDLE stop = nullptr; // set when the pipe reader must give up its pending read
    // Set by the pipe reader before it shuts the socket down after a filter error: what the
    // server answers after that is not passed on.
    std::atomic<bool> aborted{false};
    // Borrowed from ctl_relay_serve and shared by the connections, so it must outlive their
    // threads.
    const RelaySettings* settings = nullptr;
};

// Call it only when no other thread uses the connection. Disconnecting discards what the client
// has not read yet, which is why server_to_pipe flushes the pipe first.
static void close_connection(RelayConnection* connection) {
    if (connection->server != INVALID_SOCKET) closesocket(connection->server);
    if (connection->pipe != INVALID_HANDLE_VALUE) {
        DisconnectNamedPipe(connection->pipe);
        CloseHandle(connection->pipe);
    }
    if (connection->stop) CloseHandle(connection->stop);
    delete connection;
}

static SOCKET connect_server(const RelaySettings& settings) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &found) != 0)
        return INVALID_SOCKET;
    SOCKET fd = INVALID_SOCKET;
    // Tries the resolved addresses in order until one connects; a failed socket is closed and
    // marked invalid so that the loop moves on.
    for (addrinfo* at = found; at && fd == INVALID_SOCKET; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (fd != INVALID_SOCKET &&
            connect(fd, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
            closesocket(fd);
            fd = INVALID_SOCKET;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// One overlapped pipe read; false when it failed, ended, or the stop event came first.
static bool pipe_read(RelayConnection* connection, HANDLE event, std::vector<uint8_t>& buffer,
                      DWORD& got) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    got = 0;
    // ERROR_IO_PENDING is the normal case for an overlapped read. A read that completes at once
    // also sets the event, so both cases go through the same wait.
    if (!ReadFile(connection->pipe, buffer.data(), relay_piece, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    HANDLE waits[2] = {event, connection->stop};
    // With both events set, the wait reports the lower index, so a finished read wins over the
    // stop event.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
        CancelIoEx(connection->pipe, &overlapped);
    // Waiting for the result also waits for a cancelled read to finish with our buffer.
    return GetOverlappedResult(connection->pipe, &overlapped, &got, TRUE) && got > 0;
}

static bool send_all(SOCKET server, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t left = bytes.size() - at;
        // send takes an int length; the cap keeps the cast in range.
        int piece = static_cast<int>(left < relay_piece ? left : relay_piece);
        int sent = send(server, bytes.data() + at, piece, 0);
        if (sent <= 0) return false;
        at += static_cast<size_t>(sent);
    }
    return true;
}

// Pipe to server, through the request filter.
static DWORD WINAPI pipe_to_server(void* context) {
    auto* connection = static_cast<RelayConnection*>(context);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RelayFilter filter;
    // The filter lives as long as the connection's read loop, so it carries its state from one
    // piece to the next.
    relay_filter_init(filter, connection->settings->header_line);
    std::vector<uint8_t> buffer(relay_piece);
    std::string out;
    DWORD got = 0;
    // Without an event the loop is skipped and the thread goes straight to the shutdown.
    while (event && pipe_read(connection, event, buffer, got)) {
        out.clear();
        if (!relay_filter_feed(filter, buffer.data(), got, out)) {
            // Stored before the shutdown below, which is what wakes the other thread's recv, so
            // that thread finds the flag set when it checks.
            connection->aborted = true;
            break;
        }
        if (!send_all(connection->server, out)) break;
    }
    // Wakes server_to_pipe from its recv so that it can begin the teardown. The socket is only
    // shut down here, since closing it belongs to that thread.
    shutdown(connection->server, SD_BOTH);
    if (event) CloseHandle(event);
    return 0;
}

// Writes one piece at a time and waits for each, so the OVERLAPPED and the caller's bytes stay
// valid while the system uses them.
static bool pipe_write(HANDLE pipe, HANDLE event, const char* bytes, size_t n) {
    while (n > 0) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DWORD piece = static_cast<DWORD>(n < relay_piece ? n : relay_piece), done = 0;
        if (!WriteFile(pipe, bytes, piece, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        // A write that completes with no bytes counts as a failure; the loop would otherwise make
        // no progress.
        if (!GetOverlappedResult(pipe, &overlapped, &done, TRUE) || done == 0) return false;
        bytes += done;
        n -= done;
    }
    return true;
}

// Server to pipe; owns the connection's teardown.
static DWORD WINAPI server_to_pipe(void* context) {
    auto* connection = static_cast<RelayConnection*>(context);
    // Connecting on this thread keeps a slow server from holding up the accept loop. The socket
    // and the stop event must both exist before the reader thread starts, because it uses them
    // without checking.
    connection->server = connect_server(*connection->settings);
    connection->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE other = nullptr;
    if (connection->server != INVALID_SOCKET && connection->stop)
        other = CreateThread(nullptr, 0, pipe_to_server, connection, 0, nullptr);
    // No second thread is running here, so the connection can be freed at once.
    if (!other) {
        close_connection(connection);
        return 0;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<char> buffer(relay_piece);
    for (;;) {
        int got = recv(connection->server, buffer.data(), static_cast<int>(relay_piece), 0);
        // The flag is checked after recv, so an answer that arrives once the filter has refused
        // the request is dropped.
        if (got <= 0 || !event || connection->aborted ||
            !pipe_write(connection->pipe, event, buffer.data(), static_cast<size_t>(got)))
            break;
    }
    // Waits until the client has read everything written, as the disconnect in close_connection
    // would discard the rest.
    FlushFileBuffers(connection->pipe);
    // The reader may be blocked in a pipe read or in a socket send. The event ends the first and
    // the shutdown ends the second, so the wait that follows can finish.
    SetEvent(connection->stop);
    shutdown(connection->server, SD_BOTH);
    // The reader uses the connection until it returns, so nothing may be closed or freed before
    // this.
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);
    if (event) CloseHandle(event);
    close_connection(connection);
    return 0;
}

static void print_system_failure(const char* prefix) {
    std::string text;
    ctl_error_with_system_text(text, prefix);
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Owner of the pipe's security descriptor.
struct PipeSecurity {
    // Allocated by the SDDL conversion, hence the LocalFree. `attributes` points at it, so this
    // object must live for as long as pipe instances are created.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    ~PipeSecurity() {
        if (descriptor) LocalFree(descriptor);
    }
};

static bool user_only_security(PipeSecurity& security) {
    std::string sid;
    std::wstring text;
    // The SDDL text is a protected DACL, which inherits no entries, with a single entry allowing
    // full access to the user's SID. Other accounts match no entry and are refused.
    if (!ctl_platform_user_sid(sid) || !text_utf8_to_utf16("D:P(A;;GA;;;" + sid + ")", text) ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &security.descriptor, nullptr))
        return false;
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = security.descriptor;
    return true;
}

static HANDLE create_instance(const std::wstring& name, PipeSecurity& security, bool first) {
    // Overlapped mode lets one thread's read stay pending while the other writes on the same
    // handle; on a synchronous handle the two would wait for each other.
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE; // an existing pipe of the name fails us
    return CreateNamedPipeW(
        name.c_str(), open,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, relay_piece, relay_piece, 0, &security.attributes);
}

// A pipe of this name exists already. The first-instance mark refuses it too; this also holds
// where the mark is not honoured, so that two relays never share a name.
static bool pipe_name_taken(const std::wstring& name) {
    // Only "file not found" proves the name is free. A timeout means the pipe exists with its
    // instances busy, so it counts as taken.
    bool taken = WaitNamedPipeW(name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
    if (taken) SetLastError(ERROR_ACCESS_DENIED); // what the first-instance mark reports
    return taken;
}

static bool wait_for_client(HANDLE pipe) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return false;
    bool connected = ConnectNamedPipe(pipe, &overlapped) != 0;
    if (!connected) {
        // Saved at once, before another call can replace it.
        DWORD error = GetLastError();
        DWORD ignored = 0;
        // A client may connect between the creation of the instance and this call;
        // ERROR_PIPE_CONNECTED reports that and counts as success. A pending connect is waited for
        // without a time limit.
        connected =
            error == ERROR_PIPE_CONNECTED ||
            (error == ERROR_IO_PENDING && GetOverlappedResult(pipe, &overlapped, &ignored, TRUE));
    }
    CloseHandle(overlapped.hEvent);
    return connected;
}

// Takes over the pipe handle: the new thread closes it at teardown, or close_connection does when
// no thread could be started.
static void start_connection(HANDLE pipe, const RelaySettings& settings) {
    auto* connection = new RelayConnection;
    connection->pipe = pipe;
    connection->settings = &settings;
    HANDLE thread = CreateThread(nullptr, 0, server_to_pipe, connection, 0, nullptr);
    if (thread) {
        // Closing the handle does not stop the thread, which runs on its own and frees the
        // connection itself.
        CloseHandle(thread);
    } else {
        close_connection(connection);
    }
}

int ctl_relay_serve(const RelaySettings& settings) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::fputs("Could not initialize Windows sockets.\n", stderr);
        return 1;
    }
    PipeSecurity security;
    if (!user_only_security(security)) {
        std::fputs("Could not create a named pipe restricted to the current user.\n", stderr);
        return 1;
    }
    std::wstring name;
    if (!text_utf8_to_utf16(settings.listen, name)) {
        std::fputs("Invalid named pipe path.\n", stderr);
        return 1;
    }
    // When the name is taken no instance is created, and the error code set by pipe_name_taken is
    // left for the message below.
    HANDLE pipe =
        pipe_name_taken(name) ? INVALID_HANDLE_VALUE : create_instance(name, security, true);
    if (pipe == INVALID_HANDLE_VALUE) {
        print_system_failure("Could not create the relay pipe: ");
        return 1;
    }
    for (;;) {
        // An instance serves one client. Once handed to start_connection it is no longer closed
        // here; only an instance whose wait failed is.
        if (wait_for_client(pipe)) {
            start_connection(pipe, settings);
        } else {
            CloseHandle(pipe);
        }
        // Not marked as first, because instances of earlier connections may still be open and the
        // mark would make the creation fail.
        pipe = create_instance(name, security, false);
        if (pipe == INVALID_HANDLE_VALUE) {
            print_system_failure("Could not accept another relay connection: ");
            return 1;
        }
    }
}
