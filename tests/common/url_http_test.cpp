/*
 * Covers parsing endpoint texts into an address, reading and encoding URL text, and filling a
 * captured UiResponse. Malformed input mostly gives a usable fallback instead of an error: a bad
 * port yields to the one passed in, and a broken percent escape is kept as it stands. The check
 * for a local TCP port is strict and answers 0 for whatever it does not accept.
 */
#include "common/url_http.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

TEST(UrlHttp, EndpointTextParse) {
    const struct {
        const char* text;
        uint32_t port;
        const char* socket;
        uint32_t kind, scheme;
        // Without a scheme, a bare word is read as a path, so localhost becomes /localhost, while
        // localhost:3000 or a bracketed address is read as a host. The last colon starts the port:
        // a:b:8081 gives host a:b.
        const char* host;
        uint32_t out_port;
        const char* path;
    } cases[] = {
        {"https://h:8443/app?x=1", 0, nullptr, 1, 2, "h", 8443, "/app?x=1"},
        {"localhost:3000", 0, nullptr, 1, 1, "localhost", 3000, "/"},
        {"localhost", 0, nullptr, 1, 1, "127.0.0.1", 0, "/localhost"},
        {"[::1]:8080/x", 0, nullptr, 1, 1, "[::1]", 8080, "/x"},
        {"[::1]", 5000, nullptr, 1, 1, "[::1]", 5000, "/"},
        {"http://h:99999/", 7000, nullptr, 1, 1, "h", 7000, "/"},
        {"/ui", 0, "/run/app.sock", 2, 1, "127.0.0.1", 0, "/ui"},
        {"?x", 80, nullptr, 1, 1, "127.0.0.1", 80, "/?x"},
        {"#top", 0, nullptr, 1, 1, "127.0.0.1", 0, "/#top"},
        {"", 0, nullptr, 0, 1, "127.0.0.1", 0, "/"},
        {nullptr, 8080, nullptr, 1, 1, "127.0.0.1", 8080, "/"},
        {"", 70000, nullptr, 1, 1, "127.0.0.1", 0, "/"},
        {"ftp://h:21/files", 0, nullptr, 1, 1, "h", 21, "/files"},
        {"HTTPS://h/", 0, nullptr, 1, 1, "h", 0, "/"},
        {"http://h:0/", 9, nullptr, 1, 1, "h", 9, "/"},
        {"http://h:80x/", 9, nullptr, 1, 1, "h", 9, "/"},
        {"http://h:/", 9, nullptr, 1, 1, "h", 9, "/"},
        {"http://example.org", 0, nullptr, 1, 1, "example.org", 0, "/"},
        {"http://a:b:8081?q", 0, nullptr, 1, 1, "a:b", 8081, "/?q"},
        {"https://h:8443/app", 0, "/s.sock", 2, 2, "127.0.0.1", 0, "/app"},
        {"http://h:8443", 0, "/s.sock", 2, 1, "127.0.0.1", 0, "/"},
        {"app/index.html", 0, nullptr, 1, 1, "127.0.0.1", 0, "/app/index.html"},
    };
    for (const auto& c : cases) {
        auto out = std::make_unique<EndpointAddress>();
        endpoint_text_parse(c.text, c.port, c.socket, *out);
        std::string label = c.text ? c.text : "(absent)";
        EXPECT_EQ(out->kind, c.kind) << label;
        EXPECT_EQ(out->scheme, c.scheme) << label;
        EXPECT_STREQ(out->host, c.host) << label;
        EXPECT_EQ(out->port, c.out_port) << label;
        EXPECT_STREQ(out->path, c.path) << label;
    }
}

TEST(UrlHttp, EndpointHostIsCut) {
    std::string host(5000, 'h');
    std::string text = "http://" + host + ":81/p";
    auto out = std::make_unique<EndpointAddress>();
    endpoint_text_parse(text.c_str(), 0, nullptr, *out);
    // Only the stored host is shortened. Port and path must be found in the full text, or the cut
    // would lose them.
    EXPECT_EQ(std::strlen(out->host), ENDPOINT_HOST_SIZE - 1);
    EXPECT_EQ(out->port, 81u);
    EXPECT_STREQ(out->path, "/p");
}

TEST(UrlHttp, PathNormalize) {
    char path[ENDPOINT_PATH_SIZE];
    endpoint_path_normalize(nullptr, path, sizeof path);
    EXPECT_STREQ(path, "/");
    endpoint_path_normalize("", path, sizeof path);
    EXPECT_STREQ(path, "/");
    endpoint_path_normalize("/a", path, sizeof path);
    EXPECT_STREQ(path, "/a");
    endpoint_path_normalize("?x", path, sizeof path);
    EXPECT_STREQ(path, "/?x");
}

TEST(UrlHttp, QueryGet) {
    // The first pair with a matching whole name and an equals sign wins, so b=1&a&a=3 gives 3 for
    // a. The value runs from the first equals sign, which makes x=a=b give a=b.
    const struct {
        const char* query;
        const char* name;
        // A value too long for the buffer is cut and still counts as found: size 4 holds /ho and
        // the NUL.
        size_t size;
        bool found;
        const char* value;
    } cases[] = {
        {"a=1&ab=2", "ab", 64, true, "2"},
        {"a=1&ab=2", "a", 64, true, "1"},
        {"a", "a", 64, false, ""},
        {nullptr, "a", 64, false, ""},
        {"b=1&a&a=3", "a", 64, true, "3"},
        {"a=1&a=2", "a", 64, true, "1"},
        {"a=", "a", 64, true, ""},
        {"x=a+b%20c%2fd%2F", "x", 64, true, "a b c/d/"},
        {"x=100%&y=%zz%4", "x", 64, true, "100%"},
        {"x=100%&y=%zz%4", "y", 64, true, "%zz%4"},
        {"x=%41%4a%4A", "x", 64, true, "AJJ"},
        {"x=a=b", "x", 64, true, "a=b"},
        {"path=%2Fhome%2Fu", "path", 4, true, "/ho"},
        {"=v", "", 64, true, "v"},
        {"ab=1", "b", 64, false, ""},
    };
    for (const auto& c : cases) {
        char buffer[64] = "unchanged";
        bool found = http_query_get(c.query, c.name, buffer, c.size);
        std::string label = std::string(c.query ? c.query : "(absent)") + " / " + c.name;
        EXPECT_EQ(found, c.found) << label;
        // After a miss the buffer is not compared, so the empty values in those rows carry no
        // expectation.
        if (found) {
            EXPECT_STREQ(buffer, c.value) << label;
        }
    }
}

TEST(UrlHttp, PercentEncodeAndLocalPort) {
    ByteBuffer buffer;
    ASSERT_TRUE(bytebuf_append_str(buffer, "q="));
    // Encoding goes byte by byte with uppercase digits, so the two bytes of the accented letter
    // become %C3%A9. A space becomes %20, not a plus sign.
    ASSERT_TRUE(http_percent_encode(buffer, "a b/~._-\xc3\xa9&Z9"));
    EXPECT_STREQ(buffer.c_str(), "q=a%20b%2F~._-%C3%A9%26Z9");

    const struct {
        const char* text;
        uint32_t port;
    } cases[] = {
        {"tcp://127.0.0.1:8080", 8080},
        {"tcp://127.0.0.1:1", 1},
        {"tcp://127.0.0.1:65535", 65535},
        {"tcp://127.0.0.1:65536", 0},
        {"tcp://127.0.0.1:0", 0},
        {"tcp://127.0.0.1:080", 0},
        {"tcp://127.0.0.1:", 0},
        {"tcp://127.0.0.1:80x", 0},
        {"tcp://localhost:80", 0},
        {"tcp://127.0.0.1:99999999999999999999", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpoint_local_tcp_port(c.text), c.port) << (c.text ? c.text : "(absent)");
}

TEST(UrlHttp, RespondFillsTheCapturedResponse) {
    UiResponse text;
    http_respond_text(text, 404, "not found\n");
    EXPECT_EQ(text.status, 404u);
    EXPECT_EQ(text.body_kind, UI_BODY_TEXT);
    EXPECT_STREQ(text.body.c_str(), "not found\n");

    UiResponse html;
    http_respond(html, 200, "OK", "text/html", "<p>", 3);
    EXPECT_EQ(html.body_kind, UI_BODY_TEXT);

    UiResponse bytes;
    ByteBuffer payload;
    // The payload starts with a NUL, so a copy that relied on string length would come out empty.
    ASSERT_TRUE(bytebuf_append(payload, "\0\1\2", 3));
    http_respond_bytes(bytes, 200, payload);
    EXPECT_EQ(bytes.status, 200u);
    EXPECT_EQ(bytes.body_kind, UI_BODY_BINARY);
    ASSERT_EQ(bytes.body.length, 3u);
    EXPECT_EQ(std::memcmp(bytes.body.data, "\0\1\2", 3), 0);

    UiResponse empty;
    // A null body is fine with length 0. The body kind follows the content type, so image/png is
    // binary even when empty.
    http_respond(empty, 204, "No Content", "image/png", nullptr, 0);
    EXPECT_EQ(empty.status, 204u);
    EXPECT_EQ(empty.body_kind, UI_BODY_BINARY);
    EXPECT_EQ(empty.body.length, 0u);
}
