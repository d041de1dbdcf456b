#include "bridge/bridge_link.h"

#include "common/socket_allowlist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes read from standard input; room for the largest frame, read ahead when the host sent
// more, so that a frame usually takes no extra read.
struct HostInput {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2 * bridge_frame_max_payload);
    size_t begin = 0;
    size_t end = 0;
    bool buffered() const { return end > begin; }
};

enum class Turn { go_on, end_quietly, fail };

} // namespace

// Blocks until `n` bytes are buffered: 1, or 0 at end of file, -1 on a read error.
static int input_fill(HostInput& in, size_t n) {
    if (in.begin == in.end) in.begin = in.end = 0;
    if (in.bytes.size() - in.begin < n) {
        std::memmove(in.bytes.data(), in.bytes.data() + in.begin, in.end - in.begin);
        in.end -= in.begin;
        in.begin = 0;
    }
    while (in.end - in.begin < n) {
        ssize_t got = read(STDIN_FILENO, in.bytes.data() + in.end, in.bytes.size() - in.end);
        if (got > 0) {
            in.end += static_cast<size_t>(got);
        } else if (got == 0) {
            return 0;
        } else if (errno != EINTR) {
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !bridge_wait_fd(STDIN_FILENO, POLLIN))
                return -1;
        }
    }
    return 1;
}

static void hold_frame(BridgeLink& link, uint32_t id, const uint8_t* payload, uint32_t length) {
    link.held.active = true;
    link.held.stream = id;
    link.held.payload.assign(payload, payload + length);
    link.held.since = bridge_now_ms();
}

static void stream_data(BridgeLink& link, BridgeStream& stream, const uint8_t* payload,
                        uint32_t length) {
    if (bridge_stream_pending(stream) >= bridge_stream_buffer_limit) {
        hold_frame(link, stream.id, payload, length);
        return;
    }
    if (!bridge_stream_write(stream, payload, length)) {
        bridge_send(bridge_frame_close, stream.id);
        bridge_stream_retire(link, static_cast<size_t>(&stream - link.streams.data()), false);
    }
}

static void dispatch(BridgeLink& link, const BridgeFrameHead& head, const uint8_t* payload) {
    if (head.type == bridge_frame_open) {
        bridge_stream_open(link, head.stream);
        return;
    }
    BridgeStream* stream = bridge_stream_find(link, head.stream);
    if (!stream) {
        if (head.stream != 0) bridge_send(bridge_frame_close, head.stream);
        return;
    }
    size_t index = static_cast<size_t>(stream - link.streams.data());
    switch (head.type) {
    case bridge_frame_data:
        stream_data(link, *stream, payload, head.length);
        break;
    case bridge_frame_end:
        bridge_stream_end(*stream);
        break;
    case bridge_frame_close:
        bridge_stream_retire(link, index, true);
        break;
    case bridge_frame_ping:
        bridge_send(bridge_frame_pong, head.stream, payload, head.length);
        break;
    default:
        break; // hello, opened, error, pong, availability and unknown types
    }
}

// Reads and dispatches exactly one frame from the host.
static Turn host_frame(BridgeLink& link, HostInput& in) {
    int got = input_fill(in, bridge_frame_head_size);
    if (got <= 0) return got == 0 ? Turn::end_quietly : Turn::fail;
    BridgeFrameHead head;
    if (bridge_frame_decode_head(in.bytes.data() + in.begin, head) != BridgeHeadCheck::ok)
        return Turn::fail;
    size_t size = bridge_frame_head_size + head.length;
    got = input_fill(in, size);
    if (got <= 0) return got == 0 ? Turn::end_quietly : Turn::fail;
    link.last_frame_ms = bridge_now_ms();
    dispatch(link, head, in.bytes.data() + in.begin + bridge_frame_head_size);
    in.begin += size;
    return Turn::go_on;
}

// Gives the held frame to its stream once there is room; gives the stream up when there was
// none for too long. A socket that takes a trickle still holds up every other stream's input, so
// the wait counts from when the frame was held. Returns when to look again (0: nothing held).
static int64_t release_held(BridgeLink& link, int64_t now) {
    HeldFrame& held = link.held;
    if (!held.active) return 0;
    BridgeStream* stream = bridge_stream_find(link, held.stream);
    if (stream && bridge_stream_pending(*stream) >= bridge_stream_buffer_limit) {
        if (now - held.since < bridge_stall_limit_ms) return held.since + bridge_stall_limit_ms;
        bridge_send_error(stream->id, "socket is not reading");
        bridge_send(bridge_frame_close, stream->id);
        bridge_stream_retire(link, static_cast<size_t>(stream - link.streams.data()), false);
        stream = nullptr;
    }
    // A stream that went away meanwhile was already reported closed to the host.
    std::vector<uint8_t> payload = std::move(held.payload);
    held = HeldFrame{};
    if (stream) stream_data(link, *stream, payload.data(), static_cast<uint32_t>(payload.size()));
    return 0;
}

static bool check_availability(BridgeLink& link, int64_t now) {
    struct stat st;
    if (lstat(link.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (!link.present) {
            uint8_t present = 1;
            if (!bridge_send(bridge_frame_availability, 0, &present, 1)) return false;
            link.present = true;
        }
        link.missing_since = 0;
    } else if (link.present) {
        if (link.missing_since == 0) {
            link.missing_since = now ? now : 1;
        } else if (now - link.missing_since >= bridge_missing_report_ms) {
            uint8_t missing = 0;
            if (!bridge_send(bridge_frame_availability, 0, &missing, 1)) return false;
            link.present = false;
            link.missing_since = 0;
        }
    }
    return true;
}

static int poll_timeout(const BridgeLink& link, int64_t now, int64_t due, bool input_ready) {
    if (input_ready) return 0;
    int64_t timeout = 1000;
    if (link.last_frame_ms != 0 && !link.held.active)
        timeout = std::min(timeout,
                           std::max<int64_t>(1, bridge_idle_limit_ms - (now - link.last_frame_ms)));
    if (due != 0) timeout = std::min(timeout, std::max<int64_t>(0, due - now));
    return static_cast<int>(timeout);
}

static void build_poll_set(const BridgeLink& link, std::vector<struct pollfd>& fds) {
    fds.resize(link.streams.size() + 1);
    fds[0] = {link.held.active ? -1 : STDIN_FILENO, POLLIN, 0};
    for (size_t i = 0; i < link.streams.size(); i++) {
        short events = bridge_stream_events(link.streams[i]);
        fds[i + 1] = {events < 0 ? -1 : link.streams[i].fd.get(), events < 0 ? short(0) : events,
                      0};
    }
}

// After the host's end of input: what the host sent before it still reaches the sockets, as
// long as they keep taking it.
static void drain_before_exit(BridgeLink& link) {
    std::vector<struct pollfd> fds;
    for (;;) {
        int64_t now = bridge_now_ms();
        for (size_t i = link.streams.size(); i-- > 0;) {
            const BridgeStream& stream = link.streams[i];
            if (stream.phase == StreamPhase::connecting || bridge_stream_pending(stream) == 0 ||
                now - stream.progress_at >= bridge_stall_limit_ms)
                link.streams.erase(link.streams.begin() + static_cast<ptrdiff_t>(i));
        }
        if (link.streams.empty()) return;
        fds.clear();
        for (const BridgeStream& stream : link.streams)
            fds.push_back({stream.fd.get(), POLLOUT, 0});
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
        for (size_t i = link.streams.size(); i-- > 0;)
            if (fds[i].revents && !bridge_stream_flush(link.streams[i]))
                link.streams.erase(link.streams.begin() + static_cast<ptrdiff_t>(i));
    }
}

static Turn serve_streams(BridgeLink& link, const std::vector<struct pollfd>& fds) {
    bool link_failed = false;
    for (size_t i = link.streams.size(); i-- > 0;) {
        if (fds[i + 1].revents != 0) bridge_stream_ready(link, i, fds[i + 1].revents, link_failed);
        if (link_failed) return Turn::fail;
    }
    return Turn::go_on;
}

static Turn link_turn(BridgeLink& link, HostInput& in, std::vector<struct pollfd>& fds) {
    int64_t now = bridge_now_ms();
    int64_t due = bridge_streams_timers(link, now);
    int64_t held_due = release_held(link, now);
    if (held_due != 0 && (due == 0 || held_due < due)) due = held_due;
    if (link.last_frame_ms != 0 && !link.held.active &&
        now - link.last_frame_ms >= bridge_idle_limit_ms)
        return Turn::end_quietly;
    bool input_ready = !link.held.active && in.buffered();
    build_poll_set(link, fds);
    int ready = poll(fds.data(), fds.size(), poll_timeout(link, now, due, input_ready));
    if (ready < 0) return errno == EINTR ? Turn::go_on : Turn::fail;
    if (!check_availability(link, bridge_now_ms())) return Turn::fail;
    if (ready == 0 && !input_ready) return Turn::go_on;
    if (serve_streams(link, fds) == Turn::fail) return Turn::fail;
    release_held(link, bridge_now_ms());
    if (link.held.active || (!input_ready && fds[0].revents == 0)) return Turn::go_on;
    return host_frame(link, in);
}

// Many systems give a process 1024 descriptors, fewer than 1024 streams and the link need.
static void raise_descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= bridge_descriptor_want) return;
    limit.rlim_cur = std::min<rlim_t>(bridge_descriptor_want, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

int bridge_run(const std::string& socket_path) {
    raise_descriptor_limit();
    BridgeLink link;
    link.socket_path = socket_path;
    std::string message;
    if (!bridge_authorize_socket(socket_path, message)) {
        message += "\n";
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
        return 2;
    }
    if (!bridge_send(bridge_frame_hello, 0)) return 1;
    link.last_frame_ms = bridge_now_ms();
    HostInput in;
    std::vector<struct pollfd> fds;
    for (;;) {
        Turn turn = link_turn(link, in, fds);
        if (turn == Turn::fail) return 1;
        if (turn == Turn::end_quietly) {
            drain_before_exit(link);
            return 0;
        }
    }
}
