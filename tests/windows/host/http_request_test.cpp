/*
 * Feeds raw request bytes through a MemoryPeer into http_request_read and checks both the parsed
 * request and what was written back. The helper read_pieces runs one read, copies the results out
 * and frees the request, so the tests compare plain values. Every refusal must produce the same
 * complete 400 reply, while an accepted request writes nothing unless it asked for a 100 Continue.
 * The size limits are tested at the edge and one byte beyond.
 */
#include "tests/windows/host/memory_peer.h"
#include "windows/host/http_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace std::string_literals;

namespace {

// The body text is 34 bytes long, so a change of wording must change the Content-Length too.
const std::string bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 34\r\nConnection: close\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n\r\nInvalid HTTP request or body size.";

// The strings taken from the request stay empty when the read was refused.
struct ReadResult {
    bool ok;
    std::string written;
    std::string path, query, body, host;
    size_t pieces_before_write;
};

// Each string is one piece of input, so a test can decide where the data is split between reads.
ReadResult read_pieces(std::vector<std::string> pieces) {
    MemoryPeer peer(std::move(pieces));
    auto stream = memory_stream(peer);
    HttpRequest request{};
    ReadResult result{};
    result.ok = http_request_read(*stream, request);
    result.written = peer.written;
    result.pieces_before_write = peer.pieces_before_write;
    if (result.ok) {
        result.path = request.path;
        result.query = request.query;
        result.body.assign(request.body.c_str(), request.body.length);
        // Host may be null after a successful read; path and query are used without such a check.
        result.host = request.host ? request.host : "(none)";
    }
    // Runs after a refusal as well, because a failed read may have filled part of the request. The
    // result holds copies, so it outlives this.
    http_request_free(request);
    return result;
}

ReadResult read_one(const std::string& bytes) {
    return read_pieces({bytes});
}

// A header block whose lines plus 2 bytes each (the empty line too) add up to `total`.
std::string header_block(size_t total) {
    // For 65536 the first line has 32003 characters and the second 33527: 32005 + 33529 + 2 =
    // 65536. A total below 32012 would make the unsigned subtraction wrap.
    std::string first = "a: " + std::string(32000, 'v');
    size_t second = total - 2 - (first.size() + 2) - 2;
    return first + "\r\nb: " + std::string(second - 3, 'w') + "\r\n\r\n";
}

// Only declares the length; a caller that wants a complete request appends the body itself.
std::string post_with_length(const std::string& path, unsigned long long length,
                             const std::string& method = "POST") {
    return method + " " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

} // namespace

TEST(HttpRequestRead, LimitsAtTheEdgeAndOneBeyond) {
    // 16 characters before the filler, 8167 in it and 9 after it make 8192; the line ending is not
    // counted.
    std::string line8192 = "GET /index.html?" + std::string(8167, 'a') + " HTTP/1.1";
    ASSERT_EQ(line8192.size(), 8192u);
    std::string line8193 = "GET /index.html?" + std::string(8168, 'a') + " HTTP/1.1";
    const std::string body16m(16777216, 'b');
    const std::string transfer = "/api/container-transfers/t1";
    // The limit depends on method and path: 64 MiB for a PATCH of a container transfer, while the
    // same length is refused on another path. The oversized PATCH cases carry no body, so they
    // have to be refused without one.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"request line of 8192 bytes", line8192 + "\r\n\r\n", true},
        {"request line of 8193 bytes", line8193 + "\r\n\r\n", false},
        {"header block of 65536 bytes", "GET / HTTP/1.1\r\n" + header_block(65536), true},
        {"header block of 65537 bytes", "GET / HTTP/1.1\r\n" + header_block(65537), false},
        {"POST body of 16 MiB", post_with_length("/api/x", 16777216) + body16m, true},
        {"POST body of 16 MiB + 1", post_with_length("/api/x", 16777217) + body16m + "b", false},
        {"transfer PATCH of 64 MiB",
         post_with_length(transfer, 67108864, "PATCH") + std::string(67108864, 'p'), true},
        {"transfer PATCH of 64 MiB + 1", post_with_length(transfer, 67108865, "PATCH"), false},
        {"64 MiB PATCH elsewhere", post_with_length("/api/containers", 67108864, "PATCH"), false},
    };
    for (const Case& c : cases) {
        ReadResult result = read_one(c.bytes);
        EXPECT_EQ(result.ok, c.ok) << c.what;
        EXPECT_EQ(result.written, c.ok ? "" : bad_request) << c.what;
    }
    // These two lines pick cases by position, so the table must keep its order.
    EXPECT_EQ(read_one(cases[0].bytes).query, std::string(8167, 'a'));
    EXPECT_EQ(read_one(cases[4].bytes).body.size(), 16777216u);
}

TEST(HttpRequestRead, MalformedRequestsAreRefusedWithOneReply) {
    // The s suffix keeps the zero bytes inside the last strings, and the literal is split after
    // \x01 because the following b would be read as part of the hex escape. Among the chunked
    // cases, data must be followed directly by a line ending: after "abc" of a chunk of 3, "XY" is
    // refused.
    const std::string refused[] = {
        "GET / HTTP/1.1\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\n\r\n",
        "GET / HTTP/2\r\n\r\n",
        "GET / HTTP/1.1 \r\n\r\n",
        "GET index.html HTTP/1.1\r\n\r\n",
        "GET /a#b HTTP/1.1\r\n\r\n",
        "GET /\r\n\r\n",
        "\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n",
        "GET / HTTP/1.1\r\nX Name: a\r\n\r\n",
        "GET / HTTP/1.1\r\n: a\r\n\r\n",
        "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
        "GET / HTTP/1.1\r\nX-A: a\x01"
        "b\r\n\r\n",
        "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1g\r\nx\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab",
        "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc",
        "POST / HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\na",
        "GET /a%2 HTTP/1.1\r\n\r\n",
        "GET /a%zz HTTP/1.1\r\n\r\n",
        "GET /a%0Ab HTTP/1.1\r\n\r\n",
        "GET /a%FF HTTP/1.1\r\n\r\n",
        "GET /a\0b HTTP/1.1\r\n\r\n"s,
        "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s,
    };
    for (const std::string& request : refused) {
        ReadResult result = read_one(request);
        EXPECT_FALSE(result.ok) << request;
        // An exact match, so a second reply or a stray 100 Continue would fail too.
        EXPECT_EQ(result.written, bad_request) << request;
    }
}

TEST(HttpRequestRead, AcceptedFormsKeepTheirMeaning) {
    // The path is decoded but its plus sign stays, the query is kept raw, and blanks around the
    // host are dropped. Chunk sizes are hexadecimal: 1a is 26, so the chunked body is 26 + 2 = 28
    // bytes. The chunk extension and the trailer leave no trace in the body.
    struct Case {
        std::string bytes;
        std::string path, query, body, host;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "/", "", "", "(none)"},
        {"GET /a%2Fb+c?x=%41 HTTP/1.0\r\nHOST:  h:1 \t\r\n\r\n", "/a/b+c", "x=%41", "", "h:1"},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n1a;ext=1\r\n" +
             std::string(26, 'z') + "\r\n2\r\nok\r\n0\r\nTrailer: t\r\n\r\n",
         "/p", "", std::string(26, 'z') + "ok", "(none)"},
        {"POST /p HTTP/1.1\r\nContent-Length: 3\r\nX-B: \x80\x7F\tok\r\n\r\nabc", "/p", "", "abc",
         "(none)"},
    };
    for (const Case& c : cases) {
        ReadResult result = read_one(c.bytes);
        ASSERT_TRUE(result.ok) << c.bytes;
        EXPECT_EQ(result.written, "");
        EXPECT_EQ(result.path, c.path);
        EXPECT_EQ(result.query, c.query);
        EXPECT_EQ(result.body, c.body);
        EXPECT_EQ(result.host, c.host);
    }
}

TEST(HttpRequestRead, ContinueIsWrittenBeforeTheBodyIsRead) {
    // Head and body come as separate pieces, so it can be seen whether the interim reply went out
    // before the second was asked for. The Expect value matches in any case.
    ReadResult result = read_pieces({"POST /p HTTP/1.1\r\nExpect: 100-CONTINUE\r\n"
                                     "Content-Length: 4\r\n\r\n",
                                     "body"});
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.written, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(result.written.size(), 25u);
    EXPECT_EQ(result.pieces_before_write, 0u); // still in the first piece: no body was taken
    EXPECT_EQ(result.body, "body");
}

TEST(HttpRequestRead, KeptHeadersAndTheFrameFlag) {
    // The frame type is found as the second entry of a list and in capitals. There is no
    // Content-Length, so the body is empty.
    MemoryPeer peer({"POST /p HTTP/1.1\r\nOrigin: http://h\r\nUpload-Offset: 7\r\n"
                     "Upload-Protocol: p1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n"
                     "QuernFrame-Accept: text/x, APPLICATION/VND.QUERNFRAME\r\n\r\n"});
    auto stream = memory_stream(peer);
    HttpRequest request{};
    ASSERT_TRUE(http_request_read(*stream, request));
    EXPECT_STREQ(request.method, "POST");
    EXPECT_STREQ(request.origin, "http://h");
    EXPECT_STREQ(request.upload_offset, "7");
    EXPECT_STREQ(request.upload_protocol, "p1");
    EXPECT_STREQ(request.upgrade, "websocket");
    EXPECT_STREQ(request.websocket_key, "k");
    EXPECT_EQ(request.frame_accept, 1);
    // Even an empty body has a buffer that ends in zero, so it can be used as a C string.
    ASSERT_NE(request.body.data, nullptr);
    EXPECT_EQ(request.body.data[0], 0);
    http_request_free(request);
    // Freeing also clears the pointer, so no stale method is left behind.
    EXPECT_EQ(request.method, nullptr);
}
