// Readiness probes: a started service with TcpPort or ReadySocket stays "starting" until it
// accepts a connection (Ready=connect) or answers an HTTP request with a status line
// (Ready=http). Everything runs on the supervisor thread under the manager's lock, so every
// step is non-blocking and waits for its next poll event.
#include "daemon/service_manager_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Delays in milliseconds: the pause after a failed attempt, the limit for one whole attempt from
// connect to answer, and the longer pause after a forward socket could not be opened.
constexpr uint64_t kProbeRetryMs = 250;
constexpr uint64_t kProbeAttemptMs = 2000;
constexpr uint64_t kListenRetryMs = 1000;
constexpr size_t kStatusMin = 11; // "HTTP/1.1 200" is the shortest decidable answer, 12 bytes

bool has_target(const ServiceUnit& unit) {
    return unit.tcp_port != 0 || unit.ready_socket.has_value();
}

// A running process that still has to pass its probe.
bool probing(const ServiceRow& row) {
    // Turns false once ready is set, so a service that has passed is not probed again in the same
    // run.
    return row.pid > 0 && !row.stop_requested && !row.ready && has_target(row.unit);
}

// Returns a descriptor the caller owns, or -1. The connection may still be in progress;
// connected_event reads its outcome later.
int connect_nonblocking(int family, const sockaddr* address, socklen_t length) {
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    // EINPROGRESS is the normal case here. Other errors, such as a refused connection, close the
    // socket through fd and end in a retry.
    if (connect(fd.get(), address, length) != 0 && errno != EINPROGRESS) return -1;
    return fd.release();
}

// "HTTP/" first, then a space and three decimal digits within the bytes received.
bool status_line(const char* bytes, size_t length) {
    if (length < 5 || std::memcmp(bytes, "HTTP/", 5) != 0) return false;
    // For "HTTP/1.1 200" the length is 12 and the space is at index 8, so the last digit is at 11
    // and 8 + 3 < 12 holds. One byte less and the loop never reaches the space.
    for (size_t i = 5; i + 3 < length; i++)
        if (bytes[i] == ' ' && std::isdigit(static_cast<unsigned char>(bytes[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(bytes[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(bytes[i + 3])))
            return true;
    return false;
}

bool send_request(ServiceRow& row) {
    char request[128];
    const char* host = row.unit.tcp_port != 0 ? "127.0.0.1" : "localhost";
    // Both host names have nine characters, so the request is 54 bytes and fits the buffer with
    // room to spare.
    int length = std::snprintf(request, sizeof request,
                               "GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", host);
    // MSG_NOSIGNAL turns a peer that has already closed into an error instead of a SIGPIPE for the
    // daemon. A partial send counts as a failure, so no unsent rest has to be kept.
    ssize_t sent = send(row.probe_fd.get(), request, size_t(length), MSG_NOSIGNAL);
    return sent == length;
}

void connected_event(ServiceManager& m, ServiceRow& row, uint64_t now) {
    int error = 0;
    socklen_t size = sizeof error;
    // Poll reports POLLOUT for a failed connect as well as a finished one; only SO_ERROR tells
    // them apart.
    if (getsockopt(row.probe_fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return svcmgr_probe_retry(row, now);
    if (row.unit.ready == ServiceReadyKind::Connect) return svcmgr_mark_ready(m, row, now);
    if (!send_request(row)) return svcmgr_probe_retry(row, now);
    // Phase 2 makes svcmgr_plan_run_state wait for POLLIN instead of POLLOUT. Clearing the length
    // drops bytes left from an earlier attempt.
    row.probe_phase = 2;
    row.answer_length = 0;
}

void answer_event(ServiceManager& m, ServiceRow& row, uint64_t now) {
    size_t room = sizeof row.answer - 1 - row.answer_length;
    ssize_t got = room == 0 ? 0 : recv(row.probe_fd.get(), row.answer + row.answer_length, room, 0);
    // Nothing to read yet: the attempt stays open, still bounded by the deadline set when it
    // began.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got > 0) row.answer_length += size_t(got);
    // At 12 bytes or more the answer is judged once, for good or bad, and the attempt ends.
    if (row.answer_length > kStatusMin) {
        if (status_line(row.answer, row.answer_length)) return svcmgr_mark_ready(m, row, now);
        return svcmgr_probe_retry(row, now);
    }
    // A newline within the first 11 bytes ends a line too short to pass, such as "hello". Without
    // one, a short answer waits for more bytes unless the peer closed or the read failed.
    bool line_end = std::memchr(row.answer, '\n', row.answer_length) != nullptr;
    if (got <= 0 || line_end) svcmgr_probe_retry(row, now);
}

} // namespace

// The TCP port wins when a unit has both targets. The caller owns the returned descriptor; -1
// covers a missing target, an overlong path and a failed connect alike.
int svcmgr_probe_connect(const ServiceUnit& unit) {
    if (unit.tcp_port != 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(unit.tcp_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect_nonblocking(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // A path that exactly fills sun_path is refused too, because the zeroed structure must keep a
    // final NUL after the copy.
    if (!unit.ready_socket || unit.ready_socket->size() >= sizeof(sockaddr_un::sun_path)) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, unit.ready_socket->data(), unit.ready_socket->size());
    return connect_nonblocking(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// Descriptor and phase are reset together: planning looks at the descriptor, while
// svcmgr_probe_turn starts an attempt only in phase 0.
void svcmgr_probe_retry(ServiceRow& row, uint64_t now) {
    row.probe_fd.reset();
    row.probe_phase = 0;
    row.next_probe_ms = now + kProbeRetryMs;
}

void svcmgr_mark_ready(ServiceManager& m, ServiceRow& row, uint64_t now) {
    row.probe_fd.reset();
    row.probe_phase = 0;
    // The forward socket must listen before the service counts as ready. If that fails, ready
    // stays false and the whole probe runs again after a second. A listener that is already open
    // is kept.
    if (row.unit.tcp_port != 0 && row.unit.forward_socket && !row.forward_listener) {
        const char* path = row.unit.forward_socket->c_str();
        int error = 0;
        int fd = svcmgr_forward_listen(path, error);
        if (fd < 0) {
            std::fprintf(stderr, "quernhavend: cannot serve %s for %s: %s\n", path,
                         row.unit.identifier.c_str(), std::strerror(error));
            row.next_probe_ms = now + kListenRetryMs;
            return;
        }
        row.forward_listener.reset(fd);
        row.forward_file = SocketFileOwner(*row.unit.forward_socket);
    }
    row.ready = true;
    row.unit.state = "running";
    svcmgr_report(m, row);
}

// Entries in fds and owners must be pushed in pairs, since the same index links a poll result to
// its owner. wake_ms is only ever lowered.
void svcmgr_plan_run_state(ServiceRow& row, size_t index, std::vector<pollfd>& fds,
                           std::vector<PollOwner>& owners, uint64_t& wake_ms) {
    if (row.probe_fd) {
        fds.push_back({row.probe_fd.get(), short(row.probe_phase == 1 ? POLLOUT : POLLIN), 0});
        owners.push_back({index, PollRole::Probe, row.run_epoch, nullptr});
        wake_ms = std::min(wake_ms, row.probe_deadline_ms);
    } else if (probing(row)) {
        wake_ms = std::min(wake_ms, row.next_probe_ms);
    }
    if (row.forward_listener) {
        fds.push_back({row.forward_listener.get(), POLLIN, 0});
        owners.push_back({index, PollRole::ForwardListener, row.run_epoch, nullptr});
    }
    for (const auto& pair : row.forwards) {
        const ForwardConnection& p = *pair;
        short client = 0;
        short upstream = 0;
        if (!p.connected) {
            upstream = POLLOUT;
        } else {
            if (p.to_client.filled > p.to_client.sent) client |= POLLOUT;
            // A side is read only while the buffer it fills is empty, so a slow receiver holds
            // back the sender instead of growing memory.
            if (!p.client_ended && p.to_service.filled == 0) client |= POLLIN;
            if (p.to_service.filled > p.to_service.sent) upstream |= POLLOUT;
            if (!p.service_ended && p.to_client.filled == 0) upstream |= POLLIN;
        }
        // A side that asks for nothing stays out, so that a hang-up there cannot spin the loop
        // while the other side is slow.
        fds.push_back({client != 0 ? p.client.get() : -1, client, 0});
        owners.push_back({index, PollRole::ForwardPair, row.run_epoch, &p});
        fds.push_back({upstream != 0 ? p.upstream.get() : -1, upstream, 0});
        owners.push_back({index, PollRole::ForwardPair, row.run_epoch, &p});
    }
}

void svcmgr_probe_event(ServiceManager& m, ServiceRow& row, short revents) {
    // Error and hang-up events are passed on like readiness; the getsockopt or recv that follows
    // finds the cause.
    if (!row.probe_fd || revents == 0) return;
    uint64_t now = svcmgr_now();
    if (row.probe_phase == 1)
        connected_event(m, row, now);
    else if (row.probe_phase == 2)
        answer_event(m, row, now);
}

void svcmgr_probe_turn(ServiceManager& m, ServiceRow& row, uint64_t now) {
    (void)m;
    // The deadline is checked first. An attempt begun at 1000 has its deadline at 3000; a turn at
    // 3000 closes it, returns at the next test, and a new attempt may start from 3250.
    if (row.probe_fd && now >= row.probe_deadline_ms) svcmgr_probe_retry(row, now);
    if (!probing(row) || row.probe_phase != 0 || now < row.next_probe_ms) return;
    int fd = svcmgr_probe_connect(row.unit);
    if (fd < 0) return svcmgr_probe_retry(row, now);
    row.probe_fd.reset(fd);
    row.probe_phase = 1;
    row.probe_deadline_ms = now + kProbeAttemptMs;
}
