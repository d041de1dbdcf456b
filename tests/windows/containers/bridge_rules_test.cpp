// The one-shot exchange over a relay link with the frames a bridge sends, and the rules that
// tell when a daemon's or an app manager's answer is whole and acceptable.
#include "common/api_messages.h"
#include "common/bridge_frame.h"
#include "windows/containers/winctr_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds an answer as it travels on the daemon's stream: a 4-byte length, then the encoded
// message. The length counts only the message and not its own four bytes, which is the same layout
// the request test checks for the other direction.
std::string ui_answer(uint32_t status, const std::string& body) {
    ApiUiAnswer answer;
    answer.status = status;
    answer.body_kind = 1;
    answer.body = body;
    ByteBuffer message;
    EXPECT_TRUE(api_ui_answer_encode(message, answer));
    uint8_t size[4];
    bytebuf_store_u32(size, static_cast<uint32_t>(message.length));
    return std::string(reinterpret_cast<char*>(size), 4) +
           std::string(reinterpret_cast<const char*>(message.data), message.length);
}

// Encodes one frame as a string, so a test can join several with + into the byte stream a bridge
// would send, or damage a single byte of it.
std::string frame(uint16_t type, uint32_t stream, const std::string& payload) {
    ByteBuffer out;
    EXPECT_TRUE(bridge_frame_append(out, type, stream, payload.data(),
                                    static_cast<uint32_t>(payload.size())));
    return std::string(reinterpret_cast<const char*>(out.data), out.length);
}

// The pointer borrows the string's storage. It holds only while that string lives unchanged, so a
// temporary as in bytes("GET") serves just for the call it is passed to.
const uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

struct Collected {
    std::string bytes;
    int calls = 0;
};

// Judges the whole text gathered so far, not the newest piece, because the length prefix and the
// message may be spread over many pieces. Returning false tells the exchange that nothing more is
// wanted, and the delivery then reports done without waiting for the stream's end.
bool daemon_sink(void* context, const uint8_t* data, uint64_t n) {
    auto* got = static_cast<Collected*>(context);
    got->bytes.append(reinterpret_cast<const char*>(data), n);
    got->calls++;
    return bridge_daemon_answer_wanted(bytes(got->bytes), got->bytes.size());
}

// Asks for more every time, so with this sink only the stream itself can end the exchange. It
// leaves the call count at 0.
bool keep_all(void* context, const uint8_t* data, uint64_t n) {
    static_cast<Collected*>(context)->bytes.append(reinterpret_cast<const char*>(data), n);
    return true;
}

// The frames the host wrote: types and streams, in order.
std::vector<std::pair<uint16_t, uint32_t>> written(BridgeExchange& exchange) {
    std::vector<std::pair<uint16_t, uint32_t>> out;
    RelayLink& link = exchange.link;
    // Starting at the sent mark hides the frames a test has already consumed. Nothing is consumed
    // here, so a second call gives the same list.
    uint64_t at = link.output_sent;
    while (at < link.output.length) {
        BridgeFrameView view;
        if (bridge_frame_parse(link.output.data + at, link.output.length - at, view) !=
            BridgeParse::complete)
            break;
        out.emplace_back(view.head.type, view.head.stream);
        at += view.size;
    }
    return out;
}

TEST(BridgeExchangeRules, RequestGoesOutOnStreamOneAndAnAnswerInSmallPiecesEndsAtItsLastByte) {
    ByteBuffer request;
    ASSERT_TRUE(bridge_daemon_request(1, "", nullptr, 0, request));
    // The prefix leaves out its own four bytes, so the message type is the 16-bit value at offset
    // 4.
    EXPECT_EQ(request.length - 4, bytebuf_load_u32(request.data));
    EXPECT_EQ(API_UI_REQUEST, bytebuf_load_u16(request.data + 4));

    BridgeExchange exchange;
    ASSERT_TRUE(bridge_exchange_begin(exchange, request.data, request.length, 0));
    // Both frames are queued before any input arrives: the request does not wait for the bridge to
    // confirm that the stream is open.
    auto frames = written(exchange);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(bridge_frame_open, frames[0].first);
    EXPECT_EQ(1u, frames[0].second);
    EXPECT_EQ(bridge_frame_data, frames[1].first);
    EXPECT_EQ(1u, frames[1].second);
    relay_output_consumed(exchange.link, exchange.link.output.length);

    Collected got;
    EXPECT_EQ(BridgeStep::more, bridge_exchange_deliver(exchange, daemon_sink, &got));
    std::string answer = ui_answer(200, std::string(300, 'o'));
    std::string incoming = frame(bridge_frame_opened, 1, "");
    // Each answer byte gets a data frame of its own, so the sink must be called exactly once per
    // byte, which the count below checks.
    for (char c : answer)
        incoming += frame(bridge_frame_data, 1, std::string(1, c));
    // The bridge would send its end only later; the answer is whole before that.
    size_t fed = 0;
    BridgeStep step = BridgeStep::more;
    // Input goes in one byte at a time, which splits the frame heads as well as the payloads, and
    // delivery is tried after each byte. The loop leaves at the first step that is not more.
    while (step == BridgeStep::more && fed < incoming.size()) {
        bridge_exchange_input(exchange, bytes(incoming) + fed, 1, 0);
        fed++;
        step = bridge_exchange_deliver(exchange, daemon_sink, &got);
    }
    EXPECT_EQ(BridgeStep::done, step);
    // Equality shows that done came neither early nor late: it took the very last byte, and no end
    // or close frame was in the input.
    EXPECT_EQ(incoming.size(), fed);
    EXPECT_EQ(answer, got.bytes);
    EXPECT_EQ(static_cast<int>(answer.size()), got.calls);
    uint32_t status = 0;
    ByteBuffer body;
    ASSERT_TRUE(bridge_daemon_answer(bytes(got.bytes), got.bytes.size(), &status, &body));
    EXPECT_EQ(200u, status);
    EXPECT_EQ(std::string(300, 'o'), std::string(body.c_str(), body.length));
    bridge_exchange_end(exchange);
    // Ending the exchange must also remove its channel from the link, even though the bridge never
    // closed the stream.
    EXPECT_TRUE(exchange.link.channels.empty());
}

TEST(BridgeExchangeRules, TheStreamsEndDecidesTheOutcome) {
    struct Case {
        const char* name;
        std::string frames;
        BridgeStep step;
        const char* delivered;
    };
    std::string bad_magic = frame(bridge_frame_data, 1, "x");
    // Spoils the first byte of an otherwise good data frame. The link must then fail, and its
    // payload "x" must not reach the sink.
    bad_magic[0] = 'X';
    // A refused stream ends as done, not failed, and its reason "no socket" is not delivered. A
    // caller therefore learns of a refusal only by finding no acceptable answer in what it
    // gathered.
    const Case cases[] = {
        {"end after data", frame(3, 1, "") + frame(5, 1, "ab") + frame(6, 1, ""), BridgeStep::done,
         "ab"},
        {"close", frame(3, 1, "") + frame(5, 1, "a") + frame(7, 1, ""), BridgeStep::done, "a"},
        {"refused", frame(4, 1, "no socket"), BridgeStep::done, ""},
        {"data only", frame(3, 1, "") + frame(5, 1, "abc"), BridgeStep::more, "abc"},
        {"ping is answered, not delivered", frame(8, 0, "p"), BridgeStep::more, ""},
        {"protocol error", frame(3, 1, "") + bad_magic, BridgeStep::failed, ""},
    };
    for (const Case& c : cases) {
        BridgeExchange exchange;
        ASSERT_TRUE(bridge_exchange_begin(exchange, bytes("GET"), 3, 0));
        // Takes the open and data frames out of the way, so that the ping case finds the pong as
        // the only frame waiting.
        relay_output_consumed(exchange.link, exchange.link.output.length);
        bridge_exchange_input(exchange, bytes(c.frames), c.frames.size(), 0);
        Collected got;
        EXPECT_EQ(c.step, bridge_exchange_deliver(exchange, keep_all, &got)) << c.name;
        EXPECT_EQ(c.delivered, got.bytes) << c.name;
        // A match at position 0 means the name starts with "ping".
        if (std::string(c.name).rfind("ping", 0) == 0) {
            auto frames = written(exchange);
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(bridge_frame_pong, frames[0].first);
        }
        bridge_exchange_end(exchange);
    }
}

TEST(BridgeExchangeRules, DaemonAnswersAreTakenOnlyWholeAndInBounds) {
    std::string good = ui_answer(200, "body");
    std::string wrong_type = good;
    // Changes only the type behind the length prefix. The length still fits, so the type alone
    // must cause the refusal.
    bytebuf_store_u16(reinterpret_cast<uint8_t*>(wrong_type.data()) + 4, API_ANSWER_COMMAND);
    std::string small(4, '\0'), huge(4, '\0');
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(small.data()), 23);
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(huge.data()), 4194301);
    struct Case {
        const char* name;
        std::string bytes;
        // The two flags differ on purpose. Not wanted means that reading can stop, either because
        // the answer is whole or because it can never become acceptable; only accepted tells these
        // apart.
        bool wanted, accepted;
    };
    // The huge case holds nothing but its prefix, so a length out of bounds is turned down at once
    // instead of waiting for bytes. The values 23 and 4194301 lie one step outside the limits 24
    // and 4194300.
    const Case cases[] = {
        {"three bytes", good.substr(0, 3), true, false},
        {"all but one byte", good.substr(0, good.size() - 1), true, false},
        {"whole", good, false, true},
        {"one byte more", good + "x", false, false},
        {"other type", wrong_type, false, false},
        {"length below 24", small + std::string(30, '\0'), false, false},
        {"length above 4194300", huge, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.wanted, bridge_daemon_answer_wanted(bytes(c.bytes), c.bytes.size())) << c.name;
        uint32_t status = 0;
        // The body pointer may be null when a caller needs only the status; the whole answer is
        // still accepted.
        EXPECT_EQ(c.accepted,
                  bridge_daemon_answer(bytes(c.bytes), c.bytes.size(), &status, nullptr))
            << c.name;
    }
}

TEST(BridgeExchangeRules, AppManagerAnswersNeedStatus200AHeadAndLessThan4MiB) {
    struct Case {
        std::string answer;
        bool ok;
        const char* body;
    };
    // The body alone is 4 MiB, 4194304 bytes, so the answer is over the limit although its status
    // and head are good.
    std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(4194304, 'b');
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", true, "ab"},
        {"HTTP/1.0 200 OK\r\n\r\n", true, ""},
        {"HTTP/1.1 404 Not Found\r\n\r\nnope", false, ""},
        {"HTTP/1.1 200 OK\r\nno end of head", false, ""},
        {"HTTP/2 200 OK\r\n\r\nab", false, ""},
        {big, false, ""},
    };
    for (const Case& c : cases) {
        ByteBuffer body;
        EXPECT_EQ(c.ok, bridge_backends_answer(bytes(c.answer), c.answer.size(), &body))
            << c.answer.substr(0, 30);
        if (c.ok) EXPECT_EQ(c.body, std::string(body.c_str(), body.length));
    }
    char socket[64];
    bridge_app_manager_socket(1000, socket, sizeof socket);
    EXPECT_STREQ("/run/user/1000/org.quernhaven.QuernHaven", socket);
    // User id 0 has no directory under /run/user here; its socket lies directly in /run.
    bridge_app_manager_socket(0, socket, sizeof socket);
    EXPECT_STREQ("/run/org.quernhaven.QuernHaven", socket);
}

} // namespace
