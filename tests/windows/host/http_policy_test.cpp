/*
 * Exercises the HTTP helpers without a socket: a MemoryPeer collects what a stream writes, and the
 * tests compare those bytes with complete expected replies. The decoding tests turn returned C
 * strings into std::string through or_none, which also frees them, so a refusal shows up as
 * "(none)" and stays distinct from an empty value. The other tests cover the method and origin
 * check, reply heads and bodies, and the mapping of paths to content types and file names.
 */
#include "tests/windows/host/memory_peer.h"
#include "windows/host/http_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The strings under test are released with free, so the default delete of unique_ptr would not
// match.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Takes ownership of the text; null, the sign of a refusal, becomes "(none)".
std::string or_none(char* text) {
    Text owned(text);
    return owned ? std::string(owned.get()) : "(none)";
}

std::string decode(const std::string& text, bool plus, bool controls) {
    return or_none(http_percent_decode(text.data(), text.size(), plus, controls));
}

std::string param(const std::string& text, const char* name, bool controls = false) {
    return or_none(http_param_find(text.data(), text.size(), name, controls));
}

} // namespace

TEST(HttpDecode, EscapesControlsAndUtf8) {
    // With controls set, tab, line feed and carriage return are let through, while %00, %01 and
    // %7F stay refused. %C0%80 is an overlong form and %ED%A0%80 a surrogate; neither is valid
    // UTF-8.
    struct Case {
        std::string text;
        bool plus, controls;
        std::string want;
    } cases[] = {
        {"%2F", false, false, "/"},         {"a+b", false, false, "a+b"},
        {"a+b", true, false, "a b"},        {"%7e%7E", false, false, "~~"},
        {"%zz", false, false, "(none)"},    {"%4", false, false, "(none)"},
        {"%0A", false, false, "(none)"},    {"%0A%09%0D", false, true, "\n\t\r"},
        {"%00", false, true, "(none)"},     {"%7F", false, true, "(none)"},
        {"%01", false, true, "(none)"},     {"%C3%A9", false, false, "\xC3\xA9"},
        {"%C0%80", false, false, "(none)"}, {"%ED%A0%80", false, false, "(none)"},
        {"\x01", false, false, "(none)"},   {"", false, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.text, c.plus, c.controls), c.want) << c.text;
}

TEST(HttpDecode, ParametersFirstMatchWins) {
    EXPECT_EQ(param("x=1&x=2", "x"), "1");
    // A name without an equals sign is no match, so the search goes on to x=3.
    EXPECT_EQ(param("x&y=2&x=3", "x"), "3");
    EXPECT_EQ(param("xx=1&x=a+b%21", "x"), "a b!");
    // The first match decides even when its value cannot be decoded; the later x=2 is not tried.
    EXPECT_EQ(param("x=%zz&x=2", "x"), "(none)");
    EXPECT_EQ(param("y=1", "x"), "(none)");
    EXPECT_EQ(param("x=", "x"), "");
    // The value starts after the first equals sign and may contain more of them.
    EXPECT_EQ(param("x=a=b", "x"), "a=b");

    HttpRequest request{};
    // The query is allocated because http_request_free releases it at the end. Line breaks and
    // tabs are accepted only for the form field "command": the same escape is refused in the field
    // "other" and in a query parameter named "command".
    request.query = strdup("command=a%0Ab");
    bytebuf_append_str(request.body, "command=echo%09a%0D%0Ab&other=a%0Ab");
    EXPECT_EQ(or_none(http_form_param(request, "command")), "echo\ta\r\nb");
    EXPECT_EQ(or_none(http_form_param(request, "other")), "(none)");
    EXPECT_EQ(or_none(http_query_param(request, "command")), "(none)");
    http_request_free(request);
}

namespace {

// A null host or origin means that the request did not carry that header.
struct CheckCase {
    const char* method;
    const char* path;
    const char* host;
    const char* origin;
    const char* reply; // "" when the request passes
};

// Spells out the whole reply, header order included, so a comparison with it also fails on an
// added or moved header.
std::string reply_for(int status, const char* text) {
    std::string body = text;
    return "HTTP/1.1 " + std::to_string(status) + " " + http_status_text(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
           "nosniff\r\n\r\n" +
           body;
}

} // namespace

TEST(HttpCheck, MethodsAndOrigins) {
    // The table keeps pointers into these two strings, so they must outlive it.
    const std::string m405 = reply_for(405, "Unsupported method.");
    const std::string o403 = reply_for(403, "Origin is not allowed.");
    const CheckCase cases[] = {
        {"GET", "/", nullptr, "https://elsewhere", ""},
        {"HEAD", "/", nullptr, nullptr, ""},
        {"DELETE", "/api/x", "h", nullptr, m405.c_str()},
        {"get", "/", nullptr, nullptr, m405.c_str()},
        {"PATCH", "/api/containers", "h", nullptr, m405.c_str()},
        {"PATCH", "/api/container-transfers/t", "h", nullptr, ""},
        {"POST", "/api/x", "Host.Example:80", "http://host.example:80", ""},
        {"POST", "/api/x", "h", "https://h", o403.c_str()},
        {"POST", "/api/x", nullptr, "http://h", o403.c_str()},
        {"POST", "/api/x", "h", "http://h2", o403.c_str()},
        {"POST", "/api/x", "h", nullptr, ""},
        {"PATCH", "/api/container-transfers/t", "h", "http://x", o403.c_str()},
    };
    for (const CheckCase& c : cases) {
        MemoryPeer peer({});
        auto stream = memory_stream(peer);
        HttpRequest request{};
        // The request only borrows these literals, so http_request_free must not be called on it.
        request.method = const_cast<char*>(c.method);
        request.path = const_cast<char*>(c.path);
        request.host = const_cast<char*>(c.host);
        request.origin = const_cast<char*>(c.origin);
        EXPECT_EQ(http_request_check(*stream, request), *c.reply == 0) << c.method << c.path;
        EXPECT_EQ(peer.written, c.reply) << c.method << " " << c.path;
    }
}

TEST(HttpReply, HeadsBodiesAndCapture) {
    MemoryPeer peer({});
    auto stream = memory_stream(peer);
    HttpRequest head{};
    head.method = const_cast<char*>("HEAD");
    EXPECT_TRUE(http_send_text(*stream, &head, 502, "gone away"));
    // A HEAD reply is the full reply cut off before the body, so only that much of the expected
    // text is compared. Content-Length still gives the 9 bytes of "gone away".
    EXPECT_EQ(peer.written, reply_for(502, "gone away").substr(0, peer.written.size()));
    // 502 has no text of its own: the number is kept and the text of 500 is used.
    EXPECT_NE(peer.written.find("HTTP/1.1 502 Internal Server Error\r\n"), std::string::npos);
    EXPECT_NE(peer.written.find("Content-Length: 9\r\n"), std::string::npos);
    EXPECT_EQ(peer.written.substr(peer.written.size() - 4), "\r\n\r\n"); // no body
    // One head per stream: a second reply writes nothing.
    size_t before = peer.written.size();
    EXPECT_FALSE(http_send_text(*stream, nullptr, 200, "again"));
    EXPECT_EQ(peer.written.size(), before);

    MemoryPeer file_peer({});
    auto file_stream = memory_stream(file_peer);
    // Only the part after the last separator, "a b.txt", becomes the file name. Every byte of it
    // is escaped, letters too: "a" becomes %61.
    Text disposition(http_download_disposition("C:\\x/d/a b.txt"));
    EXPECT_TRUE(http_send_head(*file_stream, 200, "text/plain", 5, disposition.get()));
    EXPECT_NE(file_peer.written.find("Content-Disposition: attachment; filename*=UTF-8''"
                                     "%61%20%62%2E%74%78%74\r\n\r\n"),
              std::string::npos);

    MemoryPeer silent({});
    auto captured = memory_stream(silent);
    ByteBuffer capture;
    // With a capture buffer set, bodies are collected without heads and nothing reaches the peer.
    // A second reply is then accepted and appended.
    captured->capture = &capture;
    EXPECT_TRUE(http_send_bytes(*captured, nullptr, 404, "application/json", "{}", 2));
    EXPECT_TRUE(http_send_text(*captured, nullptr, 200, "ok"));
    EXPECT_EQ(std::string(capture.c_str(), capture.length), "{}ok");
    EXPECT_EQ(silent.written, "");
}

TEST(HttpReply, StatusTextsAndContentTypes) {
    const std::pair<int, const char*> statuses[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {413, "Content Too Large"},
        {501, "Not Implemented"},
        {500, "Internal Server Error"},
        {503, "Internal Server Error"},
    };
    for (auto [status, text] : statuses)
        EXPECT_STREQ(http_status_text(status), text);
    // The text after the last dot decides, in any case: "archive.tar.gz" counts as gz. No dot, or
    // nothing after it, gives the general binary type.
    const std::pair<const char*, const char*> types[] = {
        {"/web/a.CSS", "text/css; charset=utf-8"},      {"x.JPEG", "image/jpeg"},
        {"a.b/readme.md", "text/plain; charset=utf-8"}, {"font.woff2", "font/woff2"},
        {"archive.tar.gz", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
        {"a.html.", "application/octet-stream"},
    };
    for (auto [path, type] : types)
        EXPECT_STREQ(http_content_type_for_path(path), type) << path;
}

TEST(HttpReply, WebFileNames) {
    // Windows device names are refused in any case, with an extension or a trailing space, and
    // also with a superscript digit, as in the bytes C2 B9. Names that merely begin like one, such
    // as console.js and com10, pass.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "index.html"},           {"/web/a.css", "a.css"},
        {"/app.js", "app.js"},         {"/web/img/x.png", "img/x.png"},
        {"/web/", "(none)"},           {"//x", "(none)"},
        {"/web//x", "(none)"},         {"/a/../b", "(none)"},
        {"/a..b", "(none)"},           {"/c:x", "(none)"},
        {"/a\\b", "(none)"},           {"/con", "(none)"},
        {"/nul.txt", "(none)"},        {"/web/COM1", "(none)"},
        {"/img/lpt9.png", "(none)"},   {"/aux /x", "(none)"},
        {"/conin$", "(none)"},         {"/com\xC2\xB9", "(none)"},
        {"/console.js", "console.js"}, {"/com10", "com10"},
    };
    for (auto [path, want] : cases)
        EXPECT_EQ(or_none(http_web_file_name(path)), want) << path;
}
