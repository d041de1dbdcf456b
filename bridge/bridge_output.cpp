/*
 * Every frame and diagnostic leaves the process here: frames go to standard output, reports to
 * standard error. bridge_send and bridge_send_data lay out heads and payloads as separate parts
 * without copying the payload, and write_all blocks until the parts are written or the descriptor
 * fails. Reports take the opposite choice and are dropped rather than waited for.
 */
#include "bridge/bridge_link.h"

#include "common/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

int64_t bridge_now_ms() {
    return static_cast<int64_t>(time_monotonic_ms_unchecked());
}

// Waits without a time limit. An error or hang-up also counts as ready, so the caller learns of it
// from its next write.
bool bridge_wait_fd(int fd, short events) {
    struct pollfd entry = {fd, events, 0};
    for (;;) {
        int ready = poll(&entry, 1, -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Uses up the caller's array while writing. With parts of 10 and 100 bytes and 50 written, the
// first part is passed over, the second starts 40 bytes further on, and 60 bytes remain.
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

// Splits n bytes into frames of at most bridge_frame_max_data, the last one taking the rest. The
// arrays hold one full bridge_read_chunk; a head count of zero is reported as failure.
bool bridge_send_data(uint32_t stream, const uint8_t* bytes, size_t n) {
    constexpr size_t most = bridge_read_chunk / bridge_frame_max_data;
    uint8_t heads[most][bridge_frame_head_size];
    size_t count = bridge_frame_data_heads(stream, n, heads, most);
    if (count == 0) return false;
    struct iovec parts[2 * most];
    for (size_t i = 0; i < count; i++) {
        size_t at = i * bridge_frame_max_data;
        parts[2 * i] = {heads[i], bridge_frame_head_size};
        parts[2 * i + 1] = {const_cast<uint8_t*>(bytes + at),
                            std::min(n - at, size_t{bridge_frame_max_data})};
    }
    return write_all(STDOUT_FILENO, parts, static_cast<int>(2 * count));
}

void bridge_report(uint32_t stream, const char* text) {
    char line[512];
    int n =
        std::snprintf(line, sizeof line, "quernhaven-socket-bridge: stream %u: %s\n", stream, text);
    if (n <= 0) return;
    // snprintf returns the untruncated length, so a longer text is held to the 511 characters that
    // are in the buffer.
    size_t length = std::min(static_cast<size_t>(n), sizeof line - 1);
    // Standard error is for people: a host that does not read it must not stall the link.
    struct pollfd entry = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&entry, 1, 0) != 1 || !(entry.revents & POLLOUT)) return;
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line, length);
}
