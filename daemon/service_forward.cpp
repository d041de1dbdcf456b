// Forward sockets: a Unix socket at ForwardSocket whose every connection the supervisor relays
// to 127.0.0.1:TcpPort. Each pair has two fixed buffers; a pair is pumped only after poll
// events, and nothing here blocks.
#include "daemon/service_manager_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

constexpr int kForwardBacklog = 128;

// The path may be reused only when nothing or a socket is there; never follows a link.
bool clear_path(const char* path, int& error) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        error = errno;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = EEXIST;
        return false;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        error = errno;
        return false;
    }
    return true;
}

bool make_parent(const std::string& path, int& error) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = errno;
    return false;
}

// The socket's own mode is set before bind so that the file is created 0600 without touching
// the process-wide umask, which the daemon's other threads share.
int bind_and_listen(const char* path, int& error) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || fchmod(fd.get(), 0600) != 0) {
        error = errno;
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        return -1;
    }
    if (chmod(path, 0600) != 0 || listen(fd.get(), kForwardBacklog) != 0) {
        error = errno;
        unlink(path);
        return -1;
    }
    return fd.release();
}

bool would_wait(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

bool connect_upstream(ForwardConnection& pair, uint32_t port) {
    pair.upstream.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!pair.upstream) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(pair.upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        pair.connected = true;
    else if (errno != EINPROGRESS)
        return false;
    return true;
}

// Adds the accepted client as a pair; on any failure the client simply closes.
void add_pair(ServiceRow& row, UniqueFd client) {
    if (row.forwards.size() >= SVCMGR_FORWARD_MAX) return;
    std::unique_ptr<ForwardConnection> pair(new (std::nothrow) ForwardConnection);
    if (!pair) return;
    pair->client = std::move(client);
    if (!connect_upstream(*pair, row.unit.tcp_port)) return;
    try {
        row.forwards.push_back(std::move(pair));
    } catch (const std::bad_alloc&) {
    }
}

// Zero-time check of a pending upstream connect; false when the pair has to close.
bool finish_connect(ForwardConnection& pair) {
    pollfd entry{pair.upstream.get(), POLLOUT, 0};
    if (poll(&entry, 1, 0) <= 0) return true;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(pair.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return false;
    pair.connected = true;
    return true;
}

// One direction: fill the buffer when empty, send what is unsent, shut the destination's write
// side once the source ended and everything went. False when the pair has to close.
bool pump_direction(int source, int destination, ForwardBuffer& buffer, bool& ended, bool& shut) {
    if (buffer.filled == 0 && !ended) {
        ssize_t got = recv(source, buffer.bytes, sizeof buffer.bytes, 0);
        if (got == 0)
            ended = true;
        else if (got > 0)
            buffer.filled = size_t(got);
        else if (!would_wait(errno))
            return false;
    }
    while (buffer.sent < buffer.filled) {
        ssize_t sent = send(destination, buffer.bytes + buffer.sent, buffer.filled - buffer.sent,
                            MSG_NOSIGNAL);
        if (sent == 0) return false;
        if (sent < 0) {
            if (would_wait(errno)) break;
            return false;
        }
        buffer.sent += size_t(sent);
    }
    if (buffer.filled != 0 && buffer.sent == buffer.filled) buffer.filled = buffer.sent = 0;
    if (ended && buffer.filled == 0 && !shut) {
        shutdown(destination, SHUT_WR);
        shut = true;
    }
    return true;
}

// False when the pair is done or failed.
bool pump_pair(ForwardConnection& p) {
    if (!p.connected) {
        if (!finish_connect(p)) return false;
        if (!p.connected) return true;
    }
    if (!pump_direction(p.client.get(), p.upstream.get(), p.to_service, p.client_ended,
                        p.service_shut))
        return false;
    if (!pump_direction(p.upstream.get(), p.client.get(), p.to_client, p.service_ended,
                        p.client_shut))
        return false;
    return !(p.service_shut && p.client_shut);
}

} // namespace

int svcmgr_forward_listen(const char* path, int& error) {
    error = 0;
    size_t length = std::strlen(path);
    if (length == 0 || length > SERVICE_UNIT_SOCKET_PATH_MAX) {
        error = ENAMETOOLONG;
        return -1;
    }
    if (!clear_path(path, error) || !make_parent(path, error)) return -1;
    return bind_and_listen(path, error);
}

void svcmgr_forward_accept(ServiceRow& row) {
    for (;;) {
        int fd =
            accept4(row.forward_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        add_pair(row, UniqueFd(fd));
    }
}

void svcmgr_forward_mark(ServiceRow& row, const ForwardConnection* pair) {
    for (auto& own : row.forwards)
        if (own.get() == pair) own->has_events = true;
}

void svcmgr_forward_pump(ServiceRow& row) {
    for (size_t i = row.forwards.size(); i-- > 0;) {
        ForwardConnection& pair = *row.forwards[i];
        if (!pair.has_events) continue;
        pair.has_events = false;
        if (pump_pair(pair)) continue;
        row.forwards[i] = std::move(row.forwards.back());
        row.forwards.pop_back();
    }
}
