// The host side of a bridge link for the tests and the benchmark: starts a program whose
// standard input and output carry bridge frames (the bridge itself, or `docker exec -i` running
// it), writes frames to it and parses what it sends back. Header-only so that the benchmark,
// which links only the common library, can use it too.
#pragma once

#include "common/bridge_frame.h"
#include "tests/support/child_process_posix.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

struct HostFrame {
    uint16_t type = 0;
    uint32_t stream = 0;
    std::vector<uint8_t> payload;
};

// One link as a host drives it: non-blocking pipes, an output queue, parsed input frames.
struct BridgeHost {
    int to_bridge = -1;
    int from_bridge = -1;
    std::vector<uint8_t> out;
    size_t out_sent = 0;
    std::vector<uint8_t> in;
    std::deque<HostFrame> frames;
    bool broken = false; // a write failed or the bridge sent a bad frame
    bool ended = false;  // the bridge's output ended
};

inline void host_attach(BridgeHost& host, int to_bridge, int from_bridge) {
    host.to_bridge = to_bridge;
    host.from_bridge = from_bridge;
    fcntl(to_bridge, F_SETPIPE_SZ, 1 << 20);
    fcntl(from_bridge, F_SETPIPE_SZ, 1 << 20);
    fcntl(to_bridge, F_SETFL, fcntl(to_bridge, F_GETFL) | O_NONBLOCK);
    fcntl(from_bridge, F_SETFL, fcntl(from_bridge, F_GETFL) | O_NONBLOCK);
}

inline size_t host_unsent(const BridgeHost& host) {
    return host.out.size() - host.out_sent;
}

inline void host_send(BridgeHost& host, uint16_t type, uint32_t stream,
                      const void* payload = nullptr, uint32_t length = 0) {
    uint8_t head[bridge_frame_head_size];
    bridge_frame_encode_head(head, type, stream, length);
    host.out.insert(host.out.end(), head, head + sizeof head);
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    if (length > 0) host.out.insert(host.out.end(), bytes, bytes + length);
}

inline void host_send_raw(BridgeHost& host, const void* bytes, size_t n) {
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    host.out.insert(host.out.end(), at, at + n);
}

inline void host_parse(BridgeHost& host) {
    size_t at = 0;
    BridgeFrameView view;
    for (;;) {
        BridgeParse parsed = bridge_frame_parse(host.in.data() + at, host.in.size() - at, view);
        if (parsed == BridgeParse::invalid) host.broken = true;
        if (parsed != BridgeParse::complete) break;
        HostFrame frame;
        frame.type = view.head.type;
        frame.stream = view.head.stream;
        frame.payload.assign(view.payload, view.payload + view.head.length);
        host.frames.push_back(std::move(frame));
        at += view.size;
    }
    host.in.erase(host.in.begin(), host.in.begin() + static_cast<ptrdiff_t>(at));
}

inline void host_write(BridgeHost& host) {
    while (host_unsent(host) > 0) {
        ssize_t n = write(host.to_bridge, host.out.data() + host.out_sent, host_unsent(host));
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) host.broken = true;
            break;
        }
        host.out_sent += static_cast<size_t>(n);
    }
    if (host.out_sent == host.out.size()) {
        host.out.clear();
        host.out_sent = 0;
    } else if (host.out_sent > (1u << 20)) {
        host.out.erase(host.out.begin(), host.out.begin() + static_cast<ptrdiff_t>(host.out_sent));
        host.out_sent = 0;
    }
}

inline void host_read(BridgeHost& host) {
    uint8_t chunk[65536];
    for (int rounds = 0; rounds < 64; rounds++) {
        ssize_t n = read(host.from_bridge, chunk, sizeof chunk);
        if (n == 0) host.ended = true;
        if (n <= 0) break;
        host.in.insert(host.in.end(), chunk, chunk + n);
    }
    host_parse(host);
}

// One turn: waits up to `timeout_ms` for the link, then writes and reads what it can.
inline void host_pump(BridgeHost& host, int timeout_ms) {
    struct pollfd fds[2] = {{host.from_bridge, POLLIN, 0},
                            {host_unsent(host) > 0 ? host.to_bridge : -1, POLLOUT, 0}};
    if (host.ended) fds[0].fd = -1;
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    if (poll(fds, 2, timeout_ms) <= 0) return;
    if (fds[1].revents) host_write(host);
    if (fds[0].revents) host_read(host);
}

// Pumps until a frame has arrived (true, taken from the queue) or the time is up.
inline bool host_next_frame(BridgeHost& host, HostFrame& frame, int timeout_ms) {
    int64_t deadline = host_now_ms() + timeout_ms;
    while (host.frames.empty() && !host.ended && !host.broken) {
        int64_t left = deadline - host_now_ms();
        if (left <= 0) break;
        host_pump(host, static_cast<int>(left < 50 ? left : 50));
    }
    if (host.frames.empty()) return false;
    frame = std::move(host.frames.front());
    host.frames.pop_front();
    return true;
}

// Pumps for a while and gathers every frame that arrived.
inline std::vector<HostFrame> host_collect(BridgeHost& host, int duration_ms) {
    int64_t deadline = host_now_ms() + duration_ms;
    for (int64_t left; (left = deadline - host_now_ms()) > 0 && !host.ended;)
        host_pump(host, static_cast<int>(left < 50 ? left : 50));
    std::vector<HostFrame> frames(std::make_move_iterator(host.frames.begin()),
                                  std::make_move_iterator(host.frames.end()));
    host.frames.clear();
    return frames;
}

// Many streams at once, each sending its bytes and expecting them back (an echo socket).
struct EchoStream {
    uint32_t id = 0;
    std::vector<uint8_t> data; // what is sent
    size_t sent = 0;
    std::vector<uint8_t> received; // what came back
    bool opened = false;
    bool closed = false;
    bool failed = false; // an error frame arrived
    std::string error;
    bool keep_sending = false; // a stream whose peer does not read: send until it is closed
    size_t frame_size = bridge_frame_max_data; // the largest data frame the host sends
};

inline void echo_feed(BridgeHost& host, std::vector<EchoStream>& streams, size_t& next) {
    // The link's own back-pressure: stop queueing while 4 MiB wait to be written.
    for (size_t tries = 0; tries < streams.size() && host_unsent(host) < (4u << 20); tries++) {
        EchoStream& s = streams[next];
        next = (next + 1) % streams.size();
        if (s.closed) continue;
        if (s.keep_sending && s.sent >= s.data.size()) s.sent = 0;
        size_t n = s.data.size() - s.sent;
        if (n == 0) continue;
        if (n > s.frame_size) n = s.frame_size;
        host_send(host, bridge_frame_data, s.id, s.data.data() + s.sent, static_cast<uint32_t>(n));
        s.sent += n;
        if (s.sent == s.data.size() && !s.keep_sending) host_send(host, bridge_frame_end, s.id);
    }
}

inline EchoStream* echo_find(std::vector<EchoStream>& streams, uint32_t id) {
    for (EchoStream& s : streams)
        if (s.id == id) return &s;
    return nullptr;
}

inline void echo_take(std::vector<EchoStream>& streams, HostFrame& frame) {
    EchoStream* s = echo_find(streams, frame.stream);
    if (!s) return;
    if (frame.type == bridge_frame_opened) s->opened = true;
    if (frame.type == bridge_frame_data)
        s->received.insert(s->received.end(), frame.payload.begin(), frame.payload.end());
    if (frame.type == bridge_frame_error) {
        s->failed = true;
        s->error.assign(frame.payload.begin(), frame.payload.end());
        s->closed = true;
    }
    if (frame.type == bridge_frame_close) s->closed = true;
}

// Opens every stream, sends everything and pumps until every stream is closed by the bridge
// or the time is up. True when all closed in time.
inline bool echo_run(BridgeHost& host, std::vector<EchoStream>& streams, int timeout_ms) {
    for (EchoStream& s : streams)
        host_send(host, bridge_frame_open, s.id);
    int64_t deadline = host_now_ms() + timeout_ms;
    size_t next = 0;
    for (;;) {
        bool all_closed = true;
        for (const EchoStream& s : streams)
            all_closed = all_closed && s.closed;
        if (all_closed) return true;
        if (host.broken || host.ended || host_now_ms() > deadline) return false;
        echo_feed(host, streams, next);
        host_pump(host, 20);
        while (!host.frames.empty()) {
            echo_take(streams, host.frames.front());
            host.frames.pop_front();
        }
    }
}

// Stream contents that differ per stream and per position.
inline std::vector<uint8_t> echo_pattern(uint32_t seed, size_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<uint8_t>(x);
    }
    // Not one of the echo server's prefixes for a peer that reads slowly or not at all.
    for (const char* prefix : {"STALL", "PAUSE", "CRAWL", "AMBLE"})
        if (n >= 5 && std::memcmp(bytes.data(), prefix, 5) == 0) bytes[0] = 0;
    return bytes;
}
