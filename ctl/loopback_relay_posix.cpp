// The relay on Linux: a Unix socket of mode 0600, one forked child per connection.
#include "common/unique_fd.h"
#include "ctl/loopback_relay.h"
#include "ctl/relay_filter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// Size of the read buffer and the most that one send is given.
static constexpr size_t relay_piece = 65536;

bool ctl_relay_listen_path_ok(const std::string& path, std::string& error) {
    // The path must be shorter than sun_path to leave room for its terminating zero; open_listener
    // copies it without another length check.
    if (path.empty() || path[0] != '/' || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "--listen must be an absolute Unix socket path.";
        return false;
    }
    return true;
}

// The first address of the server that accepts a connection, or -1.
static int connect_server(const RelaySettings& settings) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // "localhost" may resolve to both IPv6 and IPv4 addresses, so each is tried until one
    // connects. A failed socket is closed and fd goes back to -1, which keeps the loop going.
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Repeats until everything is sent, as one send may take only part: 150000 bytes go out as 65536,
// 65536 and 18928 when each send takes its whole piece. With n at 0 it succeeds without sending.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
static bool write_all(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        size_t piece = n < relay_piece ? n : relay_piece;
        ssize_t sent = send(fd, bytes, piece, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Client to server: false when the connection must end.
static bool forward_request_bytes(int client, int server, RelayFilter& filter,
                                  std::vector<uint8_t>& buffer, bool& client_open) {
    ssize_t got = read(client, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        // The client is done sending; the answer may still be on its way.
        shutdown(server, SHUT_WR);
        // Makes forward_connection stop polling the client; its end of input would otherwise be
        // reported on each poll and the loop would spin.
        client_open = false;
        return true;
    }
    std::string out;
    // On a filter error nothing produced from this piece reaches the server.
    if (!relay_filter_feed(filter, buffer.data(), static_cast<size_t>(got), out)) return false;
    return write_all(server, out.data(), out.size());
}

static bool forward_answer_bytes(int server, int client, std::vector<uint8_t>& buffer) {
    ssize_t got = read(server, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) return true;
    // The end of the server's answer ends the whole connection, even while the client is still
    // open.
    if (got <= 0) return false;
    return write_all(client, reinterpret_cast<const char*>(buffer.data()),
                     static_cast<size_t>(got));
}

static void forward_connection(int client, const RelaySettings& settings) {
    UniqueFd server(connect_server(settings));
    if (!server) return;
    RelayFilter filter;
    relay_filter_init(filter, settings.header_line);
    // One buffer serves both directions, because they take turns within a single loop.
    std::vector<uint8_t> buffer(relay_piece);
    bool client_open = true;
    for (;;) {
        // poll skips an entry whose descriptor is negative, so -1 switches the client side off
        // while the answer is still awaited.
        pollfd fds[2] = {{server.get(), POLLIN, 0}, {client_open ? client : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Hang-ups and errors are reported unasked. Reading on them collects any bytes still
        // queued and then finds the end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!forward_answer_bytes(server.get(), client, buffer)) return;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!forward_request_bytes(client, server.get(), filter, buffer, client_open)) return;
        }
    }
}

// Reads errno, so callers must leave it as the failing step set it.
static int listen_failure(const std::string& path) {
    std::fprintf(stderr, "Could not listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
}

// Only a socket left by an earlier relay is replaced: a mistyped path must not cost a file.
static bool clear_listen_path(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself: a symbolic link is refused even when it points to a socket.
    // A path that does not exist is fine.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        // Gives listen_failure a fitting reason to print, as no system call has failed here.
        errno = EEXIST;
        return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

static int open_listener(const std::string& path, UniqueFd& listener) {
    listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || !clear_listen_path(path)) return listen_failure(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminator after the copied path.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // bind creates the socket file with the mode the umask leaves: 0777 without 0177 is 0600.
    // Setting it beforehand means the file never exists with wider access, as it would with a
    // later chmod. The umask belongs to the whole process, so it is restored right after bind.
    mode_t previous = umask(0177);
    int bound = bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    int bind_error = errno;
    umask(previous);
    errno = bind_error;
    if (bound != 0 || listen(listener.get(), 64) != 0) return listen_failure(path);
    return 0;
}

int ctl_relay_serve(const RelaySettings& settings) {
    // Both signal settings carry over to the forked children.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN); // finished children are reaped by the system
    UniqueFd listener;
    if (open_listener(settings.listen, listener) != 0) return 1;
    for (;;) {
        int client = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "Could not accept a relay connection: %s\n", std::strerror(errno));
            return 1;
        }
        pid_t child = fork();
        if (child == 0) {
            // A child that outlives the parent must not keep the listening socket open.
            listener.reset();
            forward_connection(client, settings);
            close(client);
            // _exit leaves out the exit handlers and stdio buffers copied from the parent, which
            // would otherwise run or be written a second time.
            _exit(0);
        }
        // The parent's copy must go, or the client would not see the connection close when the
        // child ends. After a failed fork this simply drops the client, and the loop goes on.
        close(client);
    }
}
