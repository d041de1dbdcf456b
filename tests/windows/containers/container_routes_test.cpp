// The route checks that make no system call: download names, upload offsets and their
// arithmetic with the exact upload head, the relay paths, queries and request, and the
// default snapshot.
#include "windows/containers/winctr_http_routes.h"

#include "common/qrwv.h"
#include "common/value_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* id = "0f8e2a4c-1111-4222-8333-944455556666";

// Copies by length, as the buffer is not assumed to end in a null.
std::string text(const ByteBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// Each path is what follows the route prefix: a 36-character identifier, a slash and a file name.
// The refused rows cover a name of 241 characters (240 is the longest), a space, a backslash, a
// missing name, identifiers of 37 and 35 characters, and an underscore where a dash belongs.
TEST(ContainerRoutes, DownloadPaths) {
    std::string base = std::string(id) + "/";
    struct Case {
        std::string rest;
        bool ok;
    } cases[] = {
        {base + "Notes-1.quernhaven-container", true},
        {base + std::string(240, 'a'), true},
        {base + std::string(241, 'a'), false},
        {base + "two words", false},
        {base + "..\\x", false},
        {base, false},
        {std::string(id) + "x/name", false},
        {"0f8e2a4c-1111-4222-8333-94445555666/name", false},
        {"0f8e2a4c-1111-4222-8333_944455556666/name", false},
    };
    for (const Case& c : cases) {
        // Room for the 36 characters of the identifier and the closing null.
        char transfer[37];
        const char* name = nullptr;
        EXPECT_EQ(ctrhost_download_path_parse(c.rest.c_str(), transfer, &name), c.ok) << c.rest;
        if (c.ok) {
            EXPECT_STREQ(transfer, id);
            // The name is everything behind the identifier and its slash, 36 + 1 characters into
            // the path.
            EXPECT_STREQ(name, c.rest.c_str() + 37);
        }
    }
}

// Only plain decimal digits count, so signs and spaces are refused. The largest accepted row,
// 18446744073709551609, is 1844674407370955160 * 10 + 9 and lies six below the largest uint64_t,
// while 18446744073709551616 is one above it.
TEST(ContainerRoutes, UploadOffsets) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"1000", true, 1000},
        {"18446744073709551609", true, 18446744073709551609ull},
        {"1844674407370955160", true, 1844674407370955160ull},
        {"18446744073709551616", false, 0}, // the guard stops before it could wrap
        {"100000000000000000000", false, 0},
        {"", false, 0},
        {"+1", false, 0},
        {"1 ", false, 0},
        {"-1", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(ctrhost_upload_offset_parse(c.text, &value), c.ok) << c.text;
        // The value is looked at only after a success; nothing is required of it after a refusal.
        if (c.ok) EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_FALSE(ctrhost_upload_offset_parse(nullptr, nullptr));
}

// An offset that differs from the stored size gives 409, in either direction. Otherwise the end of
// the upload must not pass 8 GiB: limit - 10 plus 10 bytes just fits and plus 11 gives 413. The
// row limit + 1 would wrap a bare "limit - offset", and the UINT64_MAX row asks for a length no
// sum can carry much further.
TEST(ContainerRoutes, UploadArithmetic) {
    const uint64_t limit = 8589934592ull;
    struct Case {
        uint64_t offset, length, size;
        int status;
    } cases[] = {
        {1000, 24, 1000, 0},
        {999, 24, 1000, 409},
        {1001, 0, 1000, 409},
        {limit - 10, 10, limit - 10, 0},
        {limit - 10, 11, limit - 10, 413},
        {limit + 1, 0, limit + 1, 413},
        {0, UINT64_MAX, 0, 413},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ctrhost_upload_check(c.offset, c.length, c.size), c.status)
            << c.offset << "+" << c.length;
}

// Only 200 and 409 have a reason text of their own; the other statuses tested share "Upload
// Error". The offset is reported with errors too, so a client can learn where to resume. Each call
// replaces what the buffer held, which is why one free at the end is enough.
TEST(ContainerRoutes, UploadHeads) {
    ByteBuffer head;
    ASSERT_TRUE(ctrhost_upload_head(200, 1000, head));
    EXPECT_EQ(text(head), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nUpload-Protocol: "
                          "quernhaven-resumable-v1\r\nUpload-Offset: 1000\r\nCache-Control: "
                          "no-store\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(ctrhost_upload_head(409, 1000, head));
    // 23 is the length of this whole status line with its line end.
    EXPECT_EQ(text(head).substr(0, 23), "HTTP/1.1 409 Conflict\r\n");
    for (int status : {400, 413, 500}) {
        ASSERT_TRUE(ctrhost_upload_head(status, 8589934592ull, head));
        std::string expected = "HTTP/1.1 " + std::to_string(status) + " Upload Error\r\n";
        EXPECT_EQ(text(head).substr(0, expected.size()), expected);
        EXPECT_NE(text(head).find("Upload-Offset: 8589934592\r\n"), std::string::npos);
    }
    bytebuf_free(head);
}

// A known part with the wrong method gives 405, and an unknown part gives 404. The part must match
// as a whole, so "/backends/x" is unknown, and an identifier of 35 or 37 characters is refused
// like an unknown path.
TEST(ContainerRoutes, RelayPaths) {
    struct Case {
        std::string rest;
        const char* method;
        int status;
    } cases[] = {
        {std::string(id) + "/backends", "GET", 0},
        {std::string(id) + "/file-picker", "GET", 0},
        {std::string(id) + "/control", "POST", 0},
        {std::string(id) + "/create", "POST", 0},
        {std::string(id) + "/native-app-projects", "POST", 0},
        {std::string(id) + "/backends", "POST", 405},
        {std::string(id) + "/control", "GET", 405},
        {std::string(id) + "/other", "GET", 404},
        {std::string(id) + "/backends/x", "GET", 404},
        {std::string(id).substr(1) + "/backends", "GET", 404},
        {std::string(id) + "x/backends", "GET", 404},
    };
    for (const Case& c : cases) {
        char prefix[37];
        const char* part = nullptr;
        EXPECT_EQ(ctrhost_wsl_path_parse(c.rest.c_str(), c.method, prefix, &part), c.status)
            << c.method << " " << c.rest;
        if (c.status == 0) EXPECT_STREQ(prefix, id);
    }
}

// The query is copied into the request line, so a space would end it early and a line break would
// start a header of the sender's choice. Percent escapes pass because they are printable text.
TEST(ContainerRoutes, RelayQueries) {
    struct Case {
        const char* query;
        bool allowed;
    } cases[] = {
        {"", true},      {"path=%2Fhome&x=1", true}, {"a=\x01", false},       {"a b", false},
        {"a\tb", false}, {"a\x7f", false},           {"a\r\nHost: x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ctrhost_wsl_query_allowed(c.query), c.allowed) << c.query;
}

// The content type depends on the path: native app projects have their own, and the control call
// is sent as a form. The length is written even when there is no body, as "Content-Length: 0".
TEST(ContainerRoutes, RelayRequest) {
    ByteBuffer out;
    const uint8_t body[] = {'a', '=', '1'};
    ASSERT_TRUE(ctrhost_wsl_request_build("POST", "/control", "x=2", body, sizeof body, out));
    EXPECT_EQ(text(out), "POST /api/control?x=2 HTTP/1.1\r\nHost: localhost\r\nConnection: "
                         "close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: 3\r\n\r\na=1");
    ASSERT_TRUE(ctrhost_wsl_request_build("POST", "/native-app-projects", "", nullptr, 0, out));
    EXPECT_EQ(text(out), "POST /api/native-app-projects HTTP/1.1\r\nHost: localhost\r\n"
                         "Connection: close\r\nContent-Type: "
                         "application/vnd.quernhaven.native-app-project\r\nContent-Length: "
                         "0\r\n\r\n");
    bytebuf_free(out);
    char path[96];
    // Uid 1000 has its socket in its own runtime folder; uid 0 uses /run directly.
    ctrhost_wsl_socket_path(1000, path, sizeof path);
    EXPECT_STREQ(path, "/run/user/1000/org.quernhaven.QuernHaven");
    ctrhost_wsl_socket_path(0, path, sizeof path);
    EXPECT_STREQ(path, "/run/org.quernhaven.QuernHaven");
}

TEST(ContainerRoutes, DefaultSnapshotAndRouteSet) {
    ByteBuffer bytes;
    ASSERT_TRUE(ctrhost_snapshot_default(bytes));
    ValuePtr document(qrwv_decode_object(bytes));
    ASSERT_TRUE(document);
    ValueText platform(value_object_get_string(document.get(), "hostPlatform"));
    ASSERT_TRUE(platform);
    EXPECT_STREQ(platform.get(), "windows");
    // The lists must be present and empty, not left out.
    for (const char* key : {"providers", "workspaces"}) {
        const ValueNode* member = value_object_get(document.get(), key);
        ASSERT_TRUE(member && member->kind == ValueKind::Array) << key;
        EXPECT_EQ(value_count(member), 0u);
    }
    bytebuf_free(bytes);
    // The exact routes accept nothing behind them, not even a slash, while the routes that carry
    // an identifier need the slash and something to follow, so "/api/wsl" alone does not match.
    for (const char* path : {"/api/containers", "/api/container-snapshot", "/api/wsl/x",
                             "/api/container-downloads/x", "/api/container-transfers/x"})
        EXPECT_TRUE(ctrhost_http_route_matches(path)) << path;
    for (const char* path : {"/api/containersx", "/api/container-snapshot/", "/api/wsl", "/"})
        EXPECT_FALSE(ctrhost_http_route_matches(path)) << path;
}

} // namespace
