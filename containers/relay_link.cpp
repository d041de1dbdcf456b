// The bridge link of a relay: frames to the bridge, streams (channels) and their states, the
// frames that come back, and the watch long-poll. No system call: the hosts move the bytes.
#include "containers/relay_link.h"

#include "common/api_messages.h"
#include "common/bridge_frame.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

RelayTiming relay_timing;

namespace {

uint64_t unsent(const ByteBuffer& buffer, uint64_t sent) {
    return buffer.length - sent;
}

bool is_watch(const RelayChannel& channel) {
    return channel.key == 0;
}

size_t index_of(const RelayLink& link, const RelayChannel& channel) {
    return static_cast<size_t>(&channel - link.channels.data());
}

void watch_remove(RelayLink& link, RelayChannel& channel, bool retry, int64_t now) {
    if (retry) link.retry_at = now + relay_timing.retry;
    relay_channel_close(link, channel);
    relay_channel_remove(link, index_of(link, channel));
}

void client_data(RelayLink& link, RelayChannel& channel, const BridgeFrameView& frame) {
    if (unsent(channel.output, channel.output_sent) + frame.head.length >
            relay_client_unsent_limit ||
        !bytebuf_append(channel.output, frame.payload, frame.head.length)) {
        relay_channel_close(link, channel);
        channel.failed = true;
        return;
    }
    if (unsent(channel.output, channel.output_sent) > relay_bridge_pause) link.paused = true;
}

void watch_data(RelayLink& link, RelayChannel& channel, const BridgeFrameView& frame, int64_t now) {
    if (link.watch_answer.length + frame.head.length > relay_watch_answer_limit ||
        !bytebuf_append(link.watch_answer, frame.payload, frame.head.length))
        watch_remove(link, channel, true, now);
}

void stream_frame(RelayLink& link, const BridgeFrameView& frame, int64_t now) {
    const BridgeFrameHead& head = frame.head;
    RelayChannel* channel = relay_channel_by_stream(link, head.stream);
    if (!channel) {
        if (head.type != bridge_frame_close)
            relay_frame_write(link, bridge_frame_close, head.stream, nullptr, 0);
        return;
    }
    switch (head.type) {
    case bridge_frame_opened:
        channel->connected = true;
        if (is_watch(*channel)) {
            // No end frame after the request: the daemon inside would take the half-close as
            // the end of a waiting client and answer the long-poll at once.
            ByteBuffer request;
            if (!relay_watch_request(link.backends_stamp, request) ||
                !relay_send_data(link, channel->stream, request.data, request.length))
                watch_remove(link, *channel, true, now);
        }
        break;
    case bridge_frame_data:
        if (is_watch(*channel))
            watch_data(link, *channel, frame, now);
        else
            client_data(link, *channel, frame);
        break;
    case bridge_frame_end:
        if (is_watch(*channel))
            relay_watch_answer(link, now);
        else
            channel->peer_open = false;
        break;
    case bridge_frame_close:
    case bridge_frame_error:
        channel->open = false;
        channel->peer_open = false;
        channel->peer_closed = true;
        if (is_watch(*channel)) {
            if (head.type == bridge_frame_close && link.watch_answer.length > 0)
                relay_watch_answer(link, now);
            else
                watch_remove(link, *channel, true, now);
        }
        break;
    default:
        break;
    }
}

void frame_handle(RelayLink& link, const BridgeFrameView& frame, int64_t now) {
    switch (frame.head.type) {
    case bridge_frame_ping:
        relay_frame_write(link, bridge_frame_pong, frame.head.stream, frame.payload,
                          frame.head.length);
        return;
    case bridge_frame_hello:
    case bridge_frame_pong:
    case bridge_frame_availability:
        return;
    default:
        stream_frame(link, frame, now);
    }
}

} // namespace

void relay_link_deadlines(RelayLink& link, int64_t now) {
    if (now >= link.keepalive_deadline) {
        relay_frame_write(link, bridge_frame_ping, 0, nullptr, 0);
        link.keepalive_deadline = now + relay_timing.keepalive;
    }
    for (size_t i = link.channels.size(); i-- > 0;) {
        RelayChannel& channel = link.channels[i];
        if (!channel.open || channel.connected || now < channel.connect_deadline) continue;
        if (is_watch(channel)) {
            watch_remove(link, channel, true, now);
        } else {
            relay_channel_close(link, channel);
            channel.failed = true;
        }
    }
}

void relay_output_advance(ByteBuffer& buffer, uint64_t& sent, uint64_t n) {
    sent += n;
    if (sent >= buffer.length) {
        buffer.length = 0;
        sent = 0;
        if (buffer.data) buffer.data[0] = 0;
        return;
    }
    if (sent > relay_compact_after) {
        std::memmove(buffer.data, buffer.data + sent, buffer.length - sent);
        buffer.length -= sent;
        buffer.data[buffer.length] = 0;
        sent = 0;
    }
}

bool relay_frame_write(RelayLink& link, uint16_t type, uint32_t stream, const void* payload,
                       uint32_t length) {
    if (!link.open || link.failed) return false;
    if (unsent(link.output, link.output_sent) + bridge_frame_head_size + length >
        relay_link_unsent_limit) {
        link.failed = true;
        return false;
    }
    uint8_t head[bridge_frame_head_size];
    bridge_frame_encode_head(head, type, stream, length);
    if (!bytebuf_reserve(link.output, bridge_frame_head_size + length) ||
        !bytebuf_append(link.output, head, sizeof head) ||
        !bytebuf_append(link.output, payload, length)) {
        link.failed = true;
        return false;
    }
    return true;
}

bool relay_send_data(RelayLink& link, uint32_t stream, const uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        uint32_t piece =
            n > bridge_frame_max_data ? bridge_frame_max_data : static_cast<uint32_t>(n);
        if (!relay_frame_write(link, bridge_frame_data, stream, bytes, piece)) return false;
        bytes += piece;
        n -= piece;
    }
    return true;
}

RelayChannel* relay_channel_find(RelayLink& link, int key) {
    for (RelayChannel& channel : link.channels)
        if (channel.key == key) return &channel;
    return nullptr;
}

RelayChannel* relay_channel_by_stream(RelayLink& link, uint32_t stream) {
    for (RelayChannel& channel : link.channels)
        if (channel.open && channel.stream == stream) return &channel;
    return nullptr;
}

void relay_channel_open(RelayLink& link, RelayChannel& channel) {
    uint32_t id = 0;
    for (;;) {
        id = link.next_stream;
        link.next_stream = id == UINT32_MAX ? 1 : id + 1;
        if (id != 0 && !relay_channel_by_stream(link, id)) break;
    }
    channel.stream = id;
    channel.opened = true;
    channel.open = true;
    relay_frame_write(link, bridge_frame_open, id, nullptr, 0);
    if (channel.early_input.length > 0)
        relay_send_data(link, id, channel.early_input.data, channel.early_input.length);
    bytebuf_free(channel.early_input);
    if (!channel.client_input_open) relay_frame_write(link, bridge_frame_end, id, nullptr, 0);
}

void relay_channel_close(RelayLink& link, RelayChannel& channel) {
    if (channel.open) relay_frame_write(link, bridge_frame_close, channel.stream, nullptr, 0);
    channel.open = false;
    channel.peer_open = false;
}

void relay_channel_remove(RelayLink& link, size_t index) {
    if (index >= link.channels.size()) return;
    if (index + 1 != link.channels.size()) link.channels[index] = std::move(link.channels.back());
    link.channels.pop_back();
}

void relay_channel_discard(RelayLink& link, size_t index, int64_t now) {
    if (index >= link.channels.size()) return;
    RelayChannel& channel = link.channels[index];
    relay_channel_close(link, channel);
    relay_channel_remove(link, index);
    for (const RelayChannel& other : link.channels)
        if (!is_watch(other)) return;
    link.idle_since = now;
}

bool relay_channel_may_send(const RelayLink& link, const RelayChannel& channel) {
    return channel.open && channel.connected && channel.peer_open && channel.client_input_open &&
           !channel.failed && link.open && !link.failed &&
           unsent(link.output, link.output_sent) < relay_backpressure;
}

bool relay_channel_wants_early_input(const RelayLink&, const RelayChannel& channel) {
    return !channel.opened && channel.key > 0 && channel.client_input_open && !channel.failed &&
           channel.early_input.length < relay_early_input_limit;
}

bool relay_channel_shutdown_due(const RelayChannel& channel) {
    return channel.opened && !channel.peer_open && !channel.write_shut && !channel.failed &&
           channel.output.length == channel.output_sent;
}

bool relay_channel_finished(const RelayChannel& channel) {
    return channel.failed || (channel.peer_closed && channel.output.length == channel.output_sent);
}

bool relay_watch_request(uint64_t backends_stamp, ByteBuffer& out) {
    char query[64];
    int q =
        std::snprintf(query, sizeof query, "sinceBackends=%" PRIu64 "&sinceLog=0", backends_stamp);
    uint8_t head[28] = {};
    bytebuf_store_u32(head, 24 + static_cast<uint32_t>(q));
    bytebuf_store_u16(head + 4, API_UI_REQUEST);
    bytebuf_store_u16(head + 6, 7);
    bytebuf_store_u32(head + 12, 24);
    bytebuf_store_u32(head + 16, static_cast<uint32_t>(q));
    bytebuf_store_u32(head + 20, 24 + static_cast<uint32_t>(q));
    out.length = 0;
    return bytebuf_append(out, head, sizeof head) && bytebuf_append(out, query, q);
}

void relay_watch_ensure(RelayLink& link, int64_t now) {
    if (!link.wanted || !link.open || link.failed || now < link.retry_at) return;
    if (relay_channel_find(link, 0)) return;
    RelayChannel channel;
    channel.connect_deadline = now + relay_timing.connect;
    link.channels.push_back(std::move(channel));
    link.watch_answer.length = 0;
    relay_channel_open(link, link.channels.back());
}

void relay_watch_answer(RelayLink& link, int64_t now) {
    RelayChannel* channel = relay_channel_find(link, 0);
    const ByteBuffer& answer = link.watch_answer;
    bool good = false;
    uint64_t stamp = 0;
    if (answer.length > 27) {
        uint32_t length = bytebuf_load_u32(answer.data);
        ApiUiAnswer decoded;
        std::string error;
        if (length >= 24 && length <= 4194300 && length == answer.length - 4 &&
            bytebuf_load_u16(answer.data + 4) == API_ANSWER_UI &&
            api_ui_answer_decode(answer.data + 4, length, decoded, error) &&
            decoded.status == 200 && decoded.body.size() >= 40) {
            stamp = bytebuf_load_u64(reinterpret_cast<const uint8_t*>(decoded.body.data()) + 8);
            good = true;
        }
    }
    if (good) {
        if (link.stamp_known && stamp != link.backends_stamp) link.changed = true;
        link.backends_stamp = stamp;
        link.stamp_known = true;
    }
    link.watch_answer.length = 0;
    if (channel)
        watch_remove(link, *channel, !good, now);
    else if (!good)
        link.retry_at = now + relay_timing.retry;
}

void relay_frames_parse(RelayLink& link, int64_t now) {
    uint64_t at = 0;
    while (link.open && !link.failed && at < link.input.length) {
        BridgeFrameView frame;
        BridgeParse state = bridge_frame_parse(link.input.data + at, link.input.length - at, frame);
        if (state == BridgeParse::invalid) link.failed = true;
        if (state != BridgeParse::complete) break;
        frame_handle(link, frame, now);
        at += frame.size;
    }
    if (at >= link.input.length) {
        link.input.length = 0;
    } else if (at > 0) {
        std::memmove(link.input.data, link.input.data + at, link.input.length - at);
        link.input.length -= at;
    }
    if (link.input.data) link.input.data[link.input.length] = 0;
    relay_watch_ensure(link, now);
}

bool relay_bridge_needed(const RelayLink& link, int64_t now) {
    if (link.failed) return false;
    if (link.wanted) return link.open || now >= link.retry_at;
    for (const RelayChannel& channel : link.channels) {
        if (channel.failed || channel.peer_closed) continue;
        if (channel.open || !channel.opened) return true;
    }
    return link.open && link.idle_since + relay_timing.idle - 1 >= now;
}

int64_t relay_wake_time(const RelayLink& link) {
    if (!link.open || link.failed) return link.wanted ? link.retry_at : 0;
    int64_t at = link.keepalive_deadline;
    auto lower = [&at](int64_t t) {
        if (t < at) at = t;
    };
    bool watch = false, clients = false;
    for (const RelayChannel& channel : link.channels) {
        if (channel.open && !channel.connected) lower(channel.connect_deadline);
        (is_watch(channel) ? watch : clients) = true;
    }
    if (link.wanted && !watch) lower(link.retry_at);
    if (!link.wanted && !clients) lower(link.idle_since + relay_timing.idle);
    return at;
}

RelayChannel* relay_client_add(RelayLink& link, int key, int64_t now) {
    if (key == 0 || link.channels.size() >= relay_channel_limit) return nullptr;
    RelayChannel channel;
    channel.key = key;
    channel.connect_deadline = now + relay_timing.connect;
    link.channels.push_back(std::move(channel));
    RelayChannel& added = link.channels.back();
    if (link.open && !link.failed) relay_channel_open(link, added);
    return &added;
}

bool relay_client_input(RelayLink& link, RelayChannel& channel, const uint8_t* bytes, uint64_t n) {
    if (channel.failed) return false;
    if (channel.open) {
        relay_send_data(link, channel.stream, bytes, n);
        return true;
    }
    if (channel.early_input.length + n > relay_early_input_limit ||
        !bytebuf_append(channel.early_input, bytes, n)) {
        channel.failed = true;
        return false;
    }
    return true;
}

void relay_link_opened(RelayLink& link, int64_t now) {
    link.open = true;
    link.failed = false;
    link.paused = false;
    link.input.length = 0;
    link.output.length = 0;
    link.output_sent = 0;
    link.keepalive_deadline = now + relay_timing.keepalive;
    link.idle_since = now;
    for (RelayChannel& channel : link.channels) {
        if (channel.failed || channel.peer_closed) continue;
        channel.connect_deadline = now + relay_timing.connect;
        channel.connected = false;
        relay_channel_open(link, channel);
    }
    relay_watch_ensure(link, now);
}

void relay_link_closed(RelayLink& link, int64_t now) {
    link.open = false;
    link.failed = false;
    link.paused = false;
    link.input.length = 0;
    link.output.length = 0;
    link.output_sent = 0;
    for (size_t i = link.channels.size(); i-- > 0;) {
        RelayChannel& channel = link.channels[i];
        if (is_watch(channel)) {
            relay_channel_remove(link, i);
            continue;
        }
        channel.open = false;
        channel.peer_open = false;
        channel.peer_closed = true;
    }
    link.watch_answer.length = 0;
    if (link.wanted) link.retry_at = now + relay_timing.retry;
}

void relay_output_consumed(RelayLink& link, uint64_t n) {
    relay_output_advance(link.output, link.output_sent, n);
}

void relay_link_reset(RelayLink& link) {
    for (RelayChannel& channel : link.channels) {
        bytebuf_free(channel.output);
        bytebuf_free(channel.early_input);
    }
    bytebuf_free(link.input);
    bytebuf_free(link.output);
    bytebuf_free(link.watch_answer);
    link = RelayLink{};
}
