// The relay's request filter, fed whole streams and the same streams cut into random reads.
#include "ctl/relay_filter.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// The complete line to insert. The part before the colon also decides which incoming lines are
// dropped.
const char* const header = "X-Relay-Token: secret";

// Feeds the stream in pieces of the given sizes (the rest in one); the output, or "<error>".
std::string filter_pieces(const std::string& stream, const std::vector<size_t>& sizes,
                          const char* configured = header) {
    // One filter serves the whole stream, because its state must carry over from one piece to the
    // next.
    RelayFilter filter;
    relay_filter_init(filter, configured);
    std::string out;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); i++) {
        // Once the sizes run out, the remainder goes in as one piece.
        size_t n = i < sizes.size() ? sizes[i] : stream.size() - at;
        // The random sizes may add up to more than the stream, so the last piece is cut to what is
        // left.
        if (n > stream.size() - at) n = stream.size() - at;
        // An error discards the output collected so far, so the error cases need not say how much
        // passed before it.
        if (!relay_filter_feed(filter, reinterpret_cast<const uint8_t*>(stream.data() + at), n,
                               out))
            return "<error>";
        at += n;
    }
    return out;
}

std::string filter_whole(const std::string& stream, const char* configured = header) {
    return filter_pieces(stream, {}, configured);
}

// The input doubles as the expected output when no header is configured.
struct StreamCase {
    const char* label;
    std::string in, out;
};

std::vector<StreamCase> stream_cases() {
    // The header goes right after the request line, and lines with its name are dropped in any
    // case. "X-Relay-Tokens" and a name with a space before the colon stay. The body that looks
    // like a head is exactly 24 bytes (14 + 2 + 4 + 2 + 2), so the next request begins right
    // behind it. The chunk size A is hexadecimal for ten bytes. The largest length is 2^63; its
    // three bytes pass although the body is incomplete.
    return {
        {"three pipelined requests, a forged header in another case",
         "GET /a HTTP/1.1\r\nHost: x\r\nx-relay-TOKEN: forged\r\n\r\n"
         "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
         "GET /c HTTP/1.1\r\nX-Relay-Token:also forged\r\n\r\n",
         "GET /a HTTP/1.1\r\nX-Relay-Token: secret\r\nHost: x\r\n\r\n"
         "POST /b HTTP/1.1\r\nX-Relay-Token: secret\r\nContent-Length: 5\r\n\r\nhello"
         "GET /c HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"a body that looks like a head is not filtered",
         "POST / HTTP/1.1\r\nContent-Length:  24 \r\n\r\nGET / HTTP/1.1\r\nA: b\r\n\r\n"
         "GET /n HTTP/1.1\r\n\r\n",
         "POST / HTTP/1.1\r\nX-Relay-Token: secret\r\nContent-Length:  24 \r\n\r\n"
         "GET / HTTP/1.1\r\nA: b\r\n\r\nGET /n HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"chunks with extensions and a trailer, then a further request",
         "POST /up HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
         "5;name=value\r\nhello\r\nA\r\n0123456789\r\n0;last\r\nX-Check: 1\r\n\r\n"
         "GET /after HTTP/1.1\r\nX-Relay-Token: forged\r\n\r\n",
         "POST /up HTTP/1.1\r\nX-Relay-Token: secret\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
         "5;name=value\r\nhello\r\nA\r\n0123456789\r\n0;last\r\nX-Check: 1\r\n\r\n"
         "GET /after HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"after an upgrade everything passes unchanged",
         "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
         "GET /x HTTP/1.1\r\nX-Relay-Token: forged\r\n\r\n\x81\x02hi",
         "GET /ws HTTP/1.1\r\nX-Relay-Token: secret\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\n\r\n"
         "GET /x HTTP/1.1\r\nX-Relay-Token: forged\r\n\r\n\x81\x02hi"},
        {"a repeated Content-Length of the same value",
         "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nokGET / "
         "HTTP/1.1\r\n\r\n",
         "POST / HTTP/1.1\r\nX-Relay-Token: secret\r\nContent-Length: 2\r\nContent-Length: "
         "2\r\n\r\nokGET / HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"a header whose name only begins with the configured one is kept",
         "GET / HTTP/1.1\r\nX-Relay-Tokens: mine\r\nX-Relay-Token : spaced\r\n\r\n",
         "GET / HTTP/1.1\r\nX-Relay-Token: secret\r\nX-Relay-Tokens: mine\r\n"
         "X-Relay-Token : spaced\r\n\r\n"},
        {"the largest length the server can frame",
         "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\nabc",
         "POST / HTTP/1.1\r\nX-Relay-Token: secret\r\nContent-Length: "
         "9223372036854775808\r\n\r\nabc"},
    };
}

TEST(RelayFilter, StreamsGetTheHeaderInEveryRequestHead) {
    for (const StreamCase& c : stream_cases())
        EXPECT_EQ(filter_whole(c.in), c.out) << c.label;
}

TEST(RelayFilter, WithoutAHeaderTheStreamIsUnchanged) {
    // With no configured name there is nothing to match, so even the forged lines must come
    // through.
    for (const StreamCase& c : stream_cases())
        EXPECT_EQ(filter_whole(c.in, ""), c.in) << c.label;
}

TEST(RelayFilter, FramingTheServerMightReadOtherwiseIsAnError) {
    // Long enough to pass the filter's limit by itself, whatever head or chunk line stands before
    // it.
    std::string long_line(70000, 'a');
    // Several streams stop before their line or head is complete, so the error must come from the
    // size alone. The 17-digit chunk size has the value 1 and is refused for its digit count. The
    // two differing lengths use different case, which must not hide that they are the same header.
    const struct {
        const char* label;
        std::string in;
    } cases[] = {
        {"a head of 70,000 bytes without its end", "GET / HTTP/1.1\r\nA: " + long_line},
        {"a head of 70,000 bytes with its end", "GET / HTTP/1.1\r\nA: " + long_line + "\r\n\r\n"},
        {"a Content-Length with a letter", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
        {"a Content-Length with a sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n"},
        {"an empty Content-Length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n"},
        {"a Content-Length above 2^63",
         "POST / HTTP/1.1\r\nContent-Length: 9223372036854775809\r\n\r\n"},
        {"two Content-Length values",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n"},
        {"a chunk size of 17 digits",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\n"},
        {"a chunk line without a size",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n"},
        {"a chunk line of 70,000 bytes",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + long_line},
        {"a trailer line of 70,000 bytes",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + long_line},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_whole(c.in), "<error>") << c.label;
        // Feeding single bytes checks that the error does not depend on seeing the bad line in one
        // read.
        EXPECT_EQ(filter_pieces(c.in, std::vector<size_t>(c.in.size(), 1)), "<error>") << c.label;
    }
}

TEST(RelayFilter, AHeadOfExactlyTheLimitPasses) {
    std::string head = "GET / HTTP/1.1\r\nA: ";
    // The 4 leaves room for the closing "\r\n\r\n". The start is 19 bytes long, so the value is
    // the limit minus 23.
    head += std::string(relay_filter_limit - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), relay_filter_limit);
    // No header is configured, so the output must equal the input byte for byte.
    EXPECT_EQ(filter_whole(head, ""), head);
    // The three sizes add up to 65,535 bytes; anything left of the head follows as a last piece.
    EXPECT_EQ(filter_pieces(head, {1000, 60000, 4535}, ""), head);
}

// However the stream is cut into reads, the server receives the same bytes.
TEST(RelayFilter, OutputDoesNotDependOnHowTheInputIsSplit) {
    // The fixed seed makes a failing round repeatable. The generator's numbers are used directly,
    // without a distribution, because only the generator's sequence is the same in every standard
    // library.
    std::mt19937 random(20261219);
    for (const StreamCase& c : stream_cases()) {
        for (int round = 0; round < 200; round++) {
            std::vector<size_t> sizes;
            for (size_t total = 0; total < c.in.size();) {
                // Odd rounds cut pieces of 1 to 3 bytes, which split line ends and names; even
                // rounds go up to 40. The added 1 keeps a size from being 0, so the loop always
                // advances.
                size_t n = 1 + random() % (round % 2 ? 3 : 40);
                sizes.push_back(n);
                total += n;
            }
            // Stops the test at the first bad round, since later ones would mostly repeat the same
            // failure.
            ASSERT_EQ(filter_pieces(c.in, sizes), c.out) << c.label << ", round " << round;
        }
    }
}

} // namespace
