// Frames from the host: read from standard input in large chunks, dispatched from the buffer.
#include "bridge/bridge_link.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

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

static const uint8_t* front_payload(const HostInput& in) {
    return in.bytes.data() + in.begin + bridge_frame_head_size;
}

static void consume_front(HostInput& in, uint32_t length) {
    in.begin += bridge_frame_head_size + size_t{length};
}

// Gives a data frame to its stream; false when the stream has no room and the frame is held.
static bool stream_data(BridgeLink& link, BridgeStream& stream, const uint8_t* payload,
                        uint32_t length) {
    int64_t now = bridge_now_ms();
    if (!bridge_stream_has_room(link, stream, length)) {
        link.held = HeldFrame{true, stream.id, length};
        bridge_stream_watch(stream, now);
        return false;
    }
    if (!bridge_stream_write(stream, payload, length)) {
        bridge_send(bridge_frame_close, stream.id);
        bridge_stream_retire(link, bridge_stream_index(link, stream), false);
        return true;
    }
    if (bridge_stream_pending(stream) > bridge_stream_buffer_limit)
        bridge_stream_watch(stream, now);
    return true;
}

static void dispatch_known(BridgeLink& link, BridgeStream& stream, const BridgeFrameHead& head,
                           const uint8_t* payload) {
    switch (head.type) {
    case bridge_frame_end:
        bridge_stream_end(stream);
        break;
    case bridge_frame_close:
        bridge_stream_retire(link, bridge_stream_index(link, stream), true);
        break;
    case bridge_frame_ping:
        bridge_send(bridge_frame_pong, head.stream, payload, head.length);
        break;
    default:
        break; // hello, opened, error, pong, availability and unknown types
    }
}

// Dispatches the frame at the front of the input; false when it is held there.
static bool dispatch(BridgeLink& link, const BridgeFrameHead& head, const uint8_t* payload) {
    if (head.type == bridge_frame_open) {
        bridge_stream_open(link, head.stream);
        return true;
    }
    BridgeStream* stream = bridge_stream_find(link, head.stream);
    if (!stream) {
        if (head.stream != 0) bridge_send(bridge_frame_close, head.stream);
        return true;
    }
    if (head.type == bridge_frame_data) return stream_data(link, *stream, payload, head.length);
    dispatch_known(link, *stream, head, payload);
    return true;
}

BridgeTurn bridge_host_frame(BridgeLink& link) {
    HostInput& in = link.input;
    int got = input_fill(in, bridge_frame_head_size);
    if (got <= 0) return got == 0 ? BridgeTurn::end_quietly : BridgeTurn::fail;
    BridgeFrameHead head;
    if (bridge_frame_decode_head(in.bytes.data() + in.begin, head) != BridgeHeadCheck::ok)
        return BridgeTurn::fail;
    got = input_fill(in, bridge_frame_head_size + size_t{head.length});
    if (got <= 0) return got == 0 ? BridgeTurn::end_quietly : BridgeTurn::fail;
    link.last_frame_ms = bridge_now_ms();
    if (dispatch(link, head, front_payload(in))) consume_front(in, head.length);
    return BridgeTurn::go_on;
}

bool bridge_input_buffered(const BridgeLink& link) {
    return link.input.end > link.input.begin;
}

// Hands the held frame to its stream once it fits. Whether a stream that stays full is cut is
// the progress watch's business (bridge_streams_timers); a stream that went away meanwhile was
// already reported to the host, and its frame is dropped.
void bridge_held_release(BridgeLink& link) {
    HeldFrame& held = link.held;
    if (!held.active) return;
    BridgeStream* stream = bridge_stream_find(link, held.stream);
    if (stream && !bridge_stream_has_room(link, *stream, held.length)) return;
    held.active = false;
    HostInput& in = link.input;
    if (!stream || stream_data(link, *stream, front_payload(in), held.length))
        consume_front(in, held.length);
}
