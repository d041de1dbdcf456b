#include "bridge/bridge_link.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

int64_t bridge_now_ms() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool bridge_wait_fd(int fd, short events) {
    struct pollfd entry = {fd, events, 0};
    for (;;) {
        int ready = poll(&entry, 1, -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

static bool write_all(int fd, struct iovec* parts, int count) {
    while (count > 0) {
        ssize_t written = writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            // Standard output may have been left non-blocking by the host.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && bridge_wait_fd(fd, POLLOUT)) continue;
            return false;
        }
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool bridge_send(uint16_t type, uint32_t stream, const void* payload, uint32_t length) {
    uint8_t head[bridge_frame_head_size];
    bridge_frame_encode_head(head, type, stream, length);
    struct iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(payload), length}};
    return write_all(STDOUT_FILENO, parts, length > 0 ? 2 : 1);
}

bool bridge_send_error(uint32_t stream, const std::string& text) {
    return bridge_send(bridge_frame_error, stream, text.data(), static_cast<uint32_t>(text.size()));
}
