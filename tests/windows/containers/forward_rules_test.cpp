// The forwarders' rules off Windows: the overview a workspace hands back, the pipe names, the
// endpoint-names lines, and the app-manager intercept's choice of requests and its rewrite.
#include "common/hash.h"
#include "windows/containers/winctr_forward.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A record with references from its own start: fixed part, then the referenced bytes.
struct Builder {
    // The fixed part starts as zeros, so a reference that is not set reads as offset 0 and length
    // 0.
    std::string bytes;
    explicit Builder(size_t fixed) : bytes(fixed, '\0') {}
    // Fetches the data pointer anew for each store, because an append in ref() may move the
    // string. The four bytes at this offset must already exist; nothing checks it.
    void u32(size_t at, uint32_t value) {
        bytebuf_store_u32(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
    }
    void ref(size_t at, const std::string& value) {
        // The offset is the size before the append. In a 124-byte record, a first value "org.a" is
        // stored as offset 124 and length 5, and the next value starts at 129.
        u32(at, static_cast<uint32_t>(bytes.size()));
        u32(at + 4, static_cast<uint32_t>(value.size()));
        bytes += value;
    }
};

// Layout: the count at 0, then one 8-byte reference per record from head on. Two records with the
// default head take 4 + 16 = 20 bytes, so the first record starts at 20. Offsets inside a record
// count from its own start, so it can be embedded unchanged.
std::string list(const std::vector<std::string>& records, size_t head = 4) {
    Builder blob(head + 8 * records.size());
    blob.u32(0, static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); i++)
        blob.ref(head + 8 * i, records[i]);
    return blob.bytes;
}

std::string endpoint(const std::string& name, const std::string& url, const std::string& path,
                     const std::string& icon = "", uint32_t flags = 0) {
    // Fixed part of 64 bytes; fields not written here stay zero. These offsets must agree with the
    // parser's, and raw_endpoints() below reads 0, 8 and 16 again.
    Builder e(64);
    e.ref(0, name);
    e.ref(8, url);
    e.ref(16, path);
    e.ref(32, icon);
    e.ref(52, "front-" + name);
    e.u32(60, flags);
    return e.bytes;
}

std::string app(const std::string& id, const std::string& scope, const std::string& state,
                const std::vector<std::string>& endpoints) {
    Builder a(124);
    a.ref(0, id);
    a.ref(32, scope);
    a.ref(40, state);
    // The whole endpoint list is stored as one referenced value. Reading an endpoint thus goes
    // through the app, then the list, then the entry.
    a.ref(68, list(endpoints));
    a.u32(64, 0x808);
    return a.bytes;
}

std::string overview(const std::vector<std::string>& apps, const std::string& message = "") {
    // The message reference takes bytes 0 to 7, the count 8 to 11, and the app references start at
    // 12. With two apps the second reference is at 20.
    Builder o(12 + 8 * apps.size());
    o.ref(0, message);
    o.u32(8, static_cast<uint32_t>(apps.size()));
    for (size_t i = 0; i < apps.size(); i++)
        o.ref(12 + 8 * i, apps[i]);
    return o.bytes;
}

const uint8_t* bytes(const std::string& text) {
    // A view, not a copy. Passing a C string makes a temporary that lives until the end of the
    // full expression, so the pointer is good for the call it is used in but must not be kept.
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Four apps that cover both scopes and four states, with one endpoint whose socket path is
// relative.
std::string sample() {
    return overview(
        {app("org.a", "user", "running",
             {endpoint("Web", "unix:/run/a.sock/x?y", "/run/a.sock", "PNG"),
              endpoint("Relative", "http://x/", "run/b.sock")}),
         app("org.b", "system", "stopped", {endpoint("Db", "/run/c.sock", "/run/c.sock")}),
         app("org.c", "user", "available", {}), app("org.d", "user", "external", {})});
}

TEST(ForwardOverview, AppsAndEndpointsAreReadWithEveryReferenceChecked) {
    std::vector<OverviewApp> apps;
    std::string doc = sample();
    ASSERT_TRUE(forward_overview_parse(bytes(doc), doc.size(), apps));
    ASSERT_EQ(4u, apps.size());
    EXPECT_EQ("org.a", apps[0].service_id);
    EXPECT_TRUE(apps[0].running);
    EXPECT_FALSE(apps[0].system_scope);
    ASSERT_EQ(1u, apps[0].endpoints.size()); // a socket path without "/" is skipped
    EXPECT_EQ("Web", apps[0].endpoints[0].name);
    EXPECT_EQ("front-Web", apps[0].endpoints[0].frontend_id);
    EXPECT_EQ("/run/a.sock", apps[0].endpoints[0].socket_path);
    // In the record "front-Web" follows "PNG" without a zero between them, so the length alone
    // ends the icon.
    EXPECT_EQ("PNG", std::string(reinterpret_cast<const char*>(apps[0].endpoints[0].icon),
                                 apps[0].endpoints[0].icon_length));
    EXPECT_TRUE(apps[1].system_scope);
    EXPECT_FALSE(apps[1].running);
    EXPECT_TRUE(apps[2].running); // "available" counts as running
    EXPECT_TRUE(apps[3].running); // so does an app without a service of its own

    // A message is enough for refusal, even though the rest is a valid list of no apps.
    std::string with_message = overview({}, "registry unreadable");
    std::string too_many(12, '\0');
    // Claims 257 apps in a document that ends right after the count, where their references would
    // need 2056 bytes.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(too_many.data()) + 8, 257);
    std::string outside = doc;
    // Byte 12 is the offset of the first app's reference. Adding that app's length of over 124
    // would wrap around in 32 bits to a small number, so a sum in that width would miss the error.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(outside.data()) + 12, 0xFFFFFFF0u);
    // 20 bytes hold the 12-byte head and one of the four references. The last case, 11 bytes, is
    // shorter than the head itself.
    std::string truncated = doc.substr(0, 20);
    for (const std::string& bad : {with_message, too_many, outside, truncated, doc.substr(0, 11)})
        EXPECT_FALSE(forward_overview_parse(bytes(bad), bad.size(), apps));
    // A short app entry is skipped, not trusted.
    std::string short_app = overview({std::string(83, '\0')});
    ASSERT_TRUE(forward_overview_parse(bytes(short_app), short_app.size(), apps));
    // The vector held four apps after the first parse, so this also shows that old results do not
    // linger.
    EXPECT_TRUE(apps.empty());
}

TEST(ForwardNames, PipeNamesHashTheWorkspaceTheUidAndThePath) {
    // The expected input is built by hand: "abc" with its terminating zero, 1000 (0x3E8) as four
    // little-endian bytes, then the path without a terminator, 21 bytes together. The explicit
    // lengths keep the embedded zeros.
    std::string input = std::string("abc", 4) + std::string("\xe8\x03\0\0", 4) + "/run/web.sock";
    uint8_t digest[32];
    ASSERT_TRUE(sha256_digest(input.data(), input.size(), digest));
    char hex[33];
    // The first 16 of the 32 digest bytes give 32 hex digits. Each call also writes a terminator,
    // which the next one overwrites; the last fills hex[32].
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::string name;
    ASSERT_TRUE(forward_base_name(0, "abc", 1000, "/run/web.sock", name));
    EXPECT_EQ(std::string("wsl.") + hex, name);
    std::string other;
    ASSERT_TRUE(forward_base_name(0, "abd", 1000, "/run/web.sock", other));
    EXPECT_NE(name.substr(4), other.substr(4)); // two distributions, two names
    ASSERT_TRUE(forward_base_name(1, "abc", 1000, "/run/web.sock", other));
    // The same digits after another prefix: the kind selects the prefix but is not part of the
    // hash.
    EXPECT_EQ("wslc." + name.substr(4), other);
    ASSERT_TRUE(forward_base_name(2, "abc", 0, "/run/web.sock", other));
    EXPECT_EQ(0u, other.rfind("docker.", 0));
    EXPECT_FALSE(forward_base_name(3, "abc", 0, "/run/web.sock", other));

    EXPECT_TRUE(forward_socket_path_ok("/run/a.sock"));
    // 107 characters pass and 108 fail, since a Linux socket address has 108 bytes for the path
    // including its terminating zero.
    EXPECT_TRUE(forward_socket_path_ok(("/" + std::string(106, 'a')).c_str()));
    EXPECT_FALSE(forward_socket_path_ok(("/" + std::string(107, 'a')).c_str()));
    EXPECT_FALSE(forward_socket_path_ok("run/a.sock"));
}

TEST(ForwardNames, EndpointLinesLeaveOutControlCharactersAndLongTexts) {
    struct Case {
        std::string pipe, workspace, endpoint;
        bool kept;
    };
    // The bytes c2 85 encode U+0085, a control character, while c3 a9 is a plain letter. Refusing
    // bytes from 0x80 up would therefore be wrong; the check has to look at characters.
    const Case cases[] = {
        {"\\\\.\\pipe\\docker.ab", "dev box", "Web", true},
        {"\\\\.\\pipe\\x", "tab\there", "Web", false},
        {"\\\\.\\pipe\\x", "box", "del\x7f", false},
        {"\\\\.\\pipe\\x", "box", "c1 \xc2\x85 here", false},
        {"\\\\.\\pipe\\x", "box", "caf\xc3\xa9", true},
        {"\\\\.\\pipe\\x", std::string(257, 'w'), "Web", false},
        {"\\\\.\\pipe\\" + std::string(4096, 'p'), "box", "Web", false},
    };
    for (const Case& c : cases) {
        // A new buffer for each case, so that a refused entry can be seen to write nothing at all.
        ByteBuffer out;
        EXPECT_EQ(c.kept, forward_endpoint_line(out, c.pipe.c_str(), c.workspace.c_str(),
                                                c.endpoint.c_str()))
            << c.workspace << c.endpoint;
        // An entry takes three lines, so a line break inside a name would shift whatever follows
        // it.
        std::string want =
            c.kept ? "pipe " + c.pipe + "\n" + c.workspace + "\n" + c.endpoint + "\n" : "";
        EXPECT_EQ(want, std::string(out.c_str(), out.length));
    }
}

TEST(ForwardIntercept, OnlyAGetOfTheBackendsListIsTaken) {
    struct Case {
        const char* head;
        bool taken;
    };
    // The path must end at a space or a question mark; a longer name or a subpath is a different
    // request. The last case stops right after the path, so it is not known to be finished.
    const Case cases[] = {
        {"GET /api/backends HTTP/1.1\r\n", true},      {"GET /api/backends?x=1 HTTP/1.1\r\n", true},
        {"GET /api/backends-all HTTP/1.1\r\n", false}, {"GET /api/backends/x HTTP/1.1\r\n", false},
        {"POST /api/backends HTTP/1.1\r\n", false},    {"GET /api/backends", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.taken, forward_head_intercepted(bytes(c.head), std::strlen(c.head))) << c.head;
    EXPECT_FALSE(forward_head_complete(bytes("GET /api"), 8));
    // The request line alone completes the head, even with a bare line feed; no blank line is
    // needed.
    EXPECT_TRUE(forward_head_complete(bytes("GET /\n"), 6));
    std::string long_head(8191, 'a');
    // No line end here: at this length the head counts as complete anyway, which puts a bound on
    // waiting for one.
    EXPECT_TRUE(forward_head_complete(bytes(long_head), long_head.size()));
}

// Reads a reference of a record without the parser under test.
std::string raw_ref(const std::string& record, size_t at) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(record.data());
    uint32_t offset = bytebuf_load_u32(base + at), length = bytebuf_load_u32(base + at + 4);
    // A failed expectation does not stop the function, so the return line tests the range again
    // before substr, which throws for an offset past the end. Both sums are in 64 bits and cannot
    // wrap.
    EXPECT_LE(uint64_t{offset} + length, record.size());
    return offset + uint64_t{length} <= record.size() ? record.substr(offset, length) : "";
}

// Holds copies, so the values stay valid when the buffer they came from is rewritten.
struct RawEndpoint {
    std::string name, url, path;
};

// Endpoints of app `index` as [name, url, path], read by offsets alone.
std::vector<RawEndpoint> raw_endpoints(const ByteBuffer& doc, size_t index) {
    // Built with the length, because the records contain zero bytes.
    std::string all(doc.c_str(), doc.length);
    // Follows the layout of the builders above: app reference, list at 68 in the app, entries from
    // 4 in the list. That the rewritten document can be read this way shows that it keeps the
    // input's format.
    std::string app = raw_ref(all, 12 + 8 * index);
    std::string blob = raw_ref(app, 68);
    std::vector<RawEndpoint> out;
    uint32_t count = bytebuf_load_u32(reinterpret_cast<const uint8_t*>(blob.data()));
    for (uint32_t i = 0; i < count; i++) {
        std::string entry = raw_ref(blob, 4 + 8 * i);
        out.push_back({raw_ref(entry, 0), raw_ref(entry, 8), raw_ref(entry, 16)});
    }
    return out;
}

// Lookup callback for the rewrite, with the map passed as its context. System scope adds "#root"
// to the key, so one path can have two pipes. An empty result means that there is no pipe.
std::string pipes_of(void* context, const std::string& path, bool system) {
    auto* map = static_cast<std::map<std::string, std::string>*>(context);
    auto found = map->find(path + (system ? "#root" : ""));
    return found == map->end() ? "" : found->second;
}

TEST(ForwardIntercept, TheRewrittenOverviewCarriesPipeNamesAndCutURLs) {
    std::string doc = overview(
        {app("org.a", "user", "running",
             {endpoint("Web", "unix:/run/a.sock/x?y", "/run/a.sock"),
              endpoint("Root", "/run/r.sock", "/run/r.sock"),
              endpoint("Plain", "http://host/", "/run/p.sock"),
              endpoint("Gone", "/run/g.sock", "/run/g.sock")}),
         app("org.b", "system", "running", {endpoint("Db", "/run/r.sock", "/run/r.sock")})});
    // "/run/g.sock" is missing on purpose, and "/run/r.sock" appears once per scope with different
    // pipes.
    std::map<std::string, std::string> pipes = {{"/run/a.sock", "\\\\.\\pipe\\wsl.a"},
                                                {"/run/r.sock", "\\\\.\\pipe\\wsl.r"},
                                                {"/run/p.sock", "\\\\.\\pipe\\wsl.p"},
                                                {"/run/r.sock#root", "\\\\.\\pipe\\wsl.rr"}};
    ByteBuffer out;
    ASSERT_TRUE(forward_overview_rewrite(bytes(doc), doc.size(), pipes_of, &pipes, out));
    EXPECT_EQ(2u, bytebuf_load_u32(out.data + 8));
    std::vector<RawEndpoint> first = raw_endpoints(out, 0);
    ASSERT_EQ(3u, first.size()); // the endpoint without a pipe is left out
    EXPECT_EQ("\\\\.\\pipe\\wsl.a", first[0].path);
    EXPECT_EQ("unix:/run/a.sock/x?y", first[0].url); // does not begin with the path
    // The URL equals the socket path, so cutting the path leaves an empty text, which becomes "/".
    EXPECT_EQ("/", first[1].url);                    // nothing left after it
    EXPECT_EQ("http://host/", first[2].url);
    EXPECT_EQ("Plain", first[2].name);
    std::vector<RawEndpoint> second = raw_endpoints(out, 1);
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("\\\\.\\pipe\\wsl.rr", second[0].path); // by scope
    std::string all(out.c_str(), out.length);
    // The reference at 20 is the second app's. Its ID comes through the rewrite unchanged.
    EXPECT_EQ("org.b", raw_ref(raw_ref(all, 20), 0));

    std::string rest = overview(
        {app("org.a", "user", "running", {endpoint("Web", "/run/a.sock/api/x", "/run/a.sock")})});
    // The buffer still holds the first result; reading app 0 below finds the new document, so the
    // old contents are replaced.
    ASSERT_TRUE(forward_overview_rewrite(bytes(rest), rest.size(), pipes_of, &pipes, out));
    // Cutting the 11 characters of "/run/a.sock" from the URL leaves "/api/x".
    EXPECT_EQ("/api/x", raw_endpoints(out, 0).at(0).url);
    EXPECT_FALSE(forward_overview_rewrite(bytes(doc), 11, pipes_of, &pipes, out));
}

} // namespace
