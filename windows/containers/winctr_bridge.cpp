/*
 * Builds the requests for two services in a workspace, judges their answers, and runs one exchange
 * over a relay link without touching a pipe. An exchange goes through begin, then rounds of input
 * and deliver until deliver stops returning more, then end. Between the rounds the caller has to
 * write out link.output, where outgoing frames collect. A done exchange says that the stream is
 * over, not that the answer is good; the answer functions decide that from the collected bytes.
 */
#include "windows/containers/winctr_bridge.h"

#include "common/api_messages.h"
#include "common/bridge_frame.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int exchange_key = 1;

bool starts_with(const uint8_t* bytes, uint64_t length, const char* text) {
    size_t n = std::strlen(text);
    return length >= n && std::memcmp(bytes, text, n) == 0;
}

// Returns the offset just past the blank line that ends the head. 0 can stand for "not found"
// because a real result is at least 4.
uint64_t head_end(const uint8_t* bytes, uint64_t length) {
    for (uint64_t i = 0; i + 4 <= length; i++)
        if (std::memcmp(bytes + i, "\r\n\r\n", 4) == 0) return i + 4;
    return 0;
}

} // namespace

bool bridge_daemon_request(uint16_t route, const char* query, const uint8_t* body,
                           uint64_t body_length, ByteBuffer& out) {
    ApiUiRequest request;
    request.route = route;
    if (query) request.query = query;
    // The body is measured before it is copied. The encoded message is measured again below, since
    // the query and the other fields add to it.
    if (body_length > bridge_daemon_frame_max) return false;
    if (body && body_length) request.body.assign(reinterpret_cast<const char*>(body), body_length);
    ByteBuffer message;
    bool ok = api_ui_request_encode(message, request) && message.length <= bridge_daemon_frame_max;
    uint8_t size[4];
    if (ok) bytebuf_store_u32(size, static_cast<uint32_t>(message.length));
    // Earlier contents of out are dropped even when encoding failed.
    out.length = 0;
    ok = ok && bytebuf_append(out, size, 4) && bytebuf_append(out, message.data, message.length);
    bytebuf_free(message);
    return ok;
}

bool bridge_daemon_answer_wanted(const uint8_t* bytes, uint64_t length) {
    // The frame's size is unknown until its four length bytes are there.
    if (length < 4) return true;
    uint32_t frame = bytebuf_load_u32(bytes);
    // A size out of range also returns false: waiting for more cannot repair it, and
    // bridge_daemon_answer refuses it later. A frame of 24 is wanted until 28 bytes are there.
    return frame >= bridge_daemon_frame_min && frame <= bridge_daemon_frame_max &&
           length < static_cast<uint64_t>(frame) + 4;
}

bool bridge_daemon_answer(const uint8_t* bytes, uint64_t length, uint32_t* status,
                          ByteBuffer* body) {
    if (!bytes || length < 28) return false;
    uint32_t frame = bytebuf_load_u32(bytes);
    // The length must match exactly, so bytes behind the frame refuse the answer as surely as
    // missing ones do.
    if (frame < bridge_daemon_frame_min || frame > bridge_daemon_frame_max ||
        static_cast<uint64_t>(frame) + 4 != length ||
        bytebuf_load_u16(bytes + 4) != API_ANSWER_UI) {
        return false;
    }
    ApiUiAnswer answer;
    std::string error;
    if (!api_ui_answer_decode(bytes + 4, frame, answer, error)) return false;
    // The status is stored before the body is copied, so it can be set even though the call
    // returns false.
    if (status) *status = answer.status;
    if (!body) return true;
    body->length = 0;
    return bytebuf_append(*body, answer.body.data(), answer.body.size());
}

void bridge_app_manager_socket(uint32_t uid, char* out, size_t size) {
    if (uid == 0)
        std::snprintf(out, size, "/run/org.quernhaven.QuernHaven");
    else
        std::snprintf(out, size, "/run/user/%lu/org.quernhaven.QuernHaven",
                      static_cast<unsigned long>(uid));
}

const char* bridge_backends_request() {
    return "GET /api/backends HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           "Content-Length: 0\r\n\r\n";
}

bool bridge_backends_answer(const uint8_t* bytes, uint64_t length, ByteBuffer* body) {
    if (!bytes || length >= bridge_backends_limit) return false;
    // The space behind 200 belongs to the match, so a longer number such as 2000 is not taken for
    // success.
    if (!starts_with(bytes, length, "HTTP/1.1 200 ") &&
        !starts_with(bytes, length, "HTTP/1.0 200 "))
        return false;
    uint64_t end = head_end(bytes, length);
    if (end == 0) return false;
    if (!body) return true;
    body->length = 0;
    // Everything behind the head counts as body; the request asks for Connection: close, so the
    // end of the stream marks the end of the body.
    return bytebuf_append(*body, bytes + end, length - end);
}

bool bridge_exchange_begin(BridgeExchange& exchange, const uint8_t* request, uint64_t length,
                           int64_t now) {
    RelayLink& link = exchange.link;
    link.channels.reserve(2);
    relay_link_opened(link, now);
    RelayChannel* channel = relay_client_add(link, exchange_key, now);
    if (!channel) return false;
    if (length == 0) return true;
    // An open channel gets the request as stream data at once. Otherwise it is handed over as
    // early input of the client.
    if (channel->open) {
        return relay_send_data(link, channel->stream, request, length) && !link.failed;
    }
    return relay_client_input(link, *channel, request, length);
}

void bridge_exchange_input(BridgeExchange& exchange, const uint8_t* bytes, uint64_t length,
                           int64_t now) {
    RelayLink& link = exchange.link;
    if (!link.open || link.failed) return;
    // Bytes are collected in link.input before parsing because a read from a pipe can end in the
    // middle of a frame.
    if (!bytebuf_append(link.input, bytes, length)) {
        link.failed = true;
        return;
    }
    relay_frames_parse(link, now);
}

BridgeStep bridge_exchange_deliver(BridgeExchange& exchange, BridgeSink sink, void* context) {
    RelayLink& link = exchange.link;
    RelayChannel* channel = relay_channel_find(link, exchange_key);
    // Waiting bytes are handed over before the state is judged; otherwise the last piece of an
    // answer that arrives together with the close would be lost.
    if (channel && !exchange.sink_stopped && channel->output.length > channel->output_sent) {
        uint64_t n = channel->output.length - channel->output_sent;
        // Without a sink the bytes are dropped but still counted as delivered.
        bool more = !sink || sink(context, channel->output.data + channel->output_sent, n);
        relay_output_advance(channel->output, channel->output_sent, n);
        exchange.delivered += n;
        if (!more) exchange.sink_stopped = true;
    }
    // A sink that has had enough outranks a failed link: the answer it wanted is already there.
    if (exchange.sink_stopped) return BridgeStep::done;
    if (link.failed || !channel) return BridgeStep::failed;
    // Over: the bridge ended its side of an opened stream, closed it, or the stream failed.
    if (channel->failed || channel->peer_closed || (channel->opened && !channel->peer_open))
        return BridgeStep::done;
    // A stream that has not opened yet is still on its way, so the caller reads on.
    if (channel->open || !channel->opened) return BridgeStep::more;
    return BridgeStep::failed;
}

void bridge_exchange_end(BridgeExchange& exchange) {
    relay_link_reset(exchange.link);
    exchange.delivered = 0;
    exchange.sink_stopped = false;
}
