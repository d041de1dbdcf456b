/*
 * Builds HTTP replies and the names used in them. http_send_text goes through http_send_bytes,
 * which either adds the body to a capture buffer or sends one head and then the body. The
 * head_sent mark on the stream allows a single head per stream, so a reply must be settled before
 * its first byte goes out. The name functions turn a request path into a relative file name, or
 * refuse it, and a file path into a download header.
 */
#include "windows/host/http_reply.h"
#include "windows/host/win_memory.h"

#include <cstdio>
#include <cstring>
#include <string_view>

const char* http_status_text(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 501:
        return "Not Implemented";
    // A status not listed, including 500, gets this text, while the number in the head stays as
    // passed.
    default:
        return "Internal Server Error";
    }
}

// Folds only the letters A to Z, by adding 32, so the result does not depend on the locale and
// bytes of UTF-8 characters must match exactly.
static bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

struct ContentTypeRow {
    const char* extension;
    const char* type;
};

// Extensions are stored without the dot, as the lookup compares what follows it. The first match
// wins.
static const ContentTypeRow content_types[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"woff2", "font/woff2"},
};

const char* http_content_type_for_path(const char* path) {
    // Only the last dot counts: "a.tar.gz" is looked up as "gz", which is not listed, and gets the
    // general binary type. A dot in a folder name, as in "v1.2/readme", leaves "2/readme", which
    // matches nothing.
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    if (dot) {
        for (const ContentTypeRow& row : content_types) {
            if (equal_nocase(dot + 1, row.extension)) return row.type;
        }
    }
    return "application/octet-stream";
}

bool http_send_head(PipeStream& stream, int status, const char* content_type,
                    uint64_t content_length, const char* disposition) {
    if (stream.head_sent) return false;
    // Set before anything is written, so even a head that fails can't be followed by a second one
    // in the middle of the stream.
    stream.head_sent = 1;
    char head[HTTP_HEAD_LIMIT];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\n"
                          "Connection: close\r\nCache-Control: no-store\r\n"
                          "X-Content-Type-Options: nosniff\r\n",
                          status, http_status_text(status), content_type ? content_type : "",
                          static_cast<unsigned long long>(content_length));
    // snprintf returns the length it needed, so a value of sizeof head or more means the text was
    // cut, and nothing is sent.
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) return false;
    ByteBuffer out;
    win_append(out, head, static_cast<uint64_t>(n));
    // Added outside the fixed buffer, because an escaped file name can be long. The empty line
    // that ends the head must come after it.
    if (disposition) {
        win_append_str(out, "Content-Disposition: ");
        win_append_str(out, disposition);
        win_append_str(out, "\r\n");
    }
    win_append_str(out, "\r\n");
    return pipe_stream_write_all(stream, out.data, out.length);
}

bool http_send_bytes(PipeStream& stream, const HttpRequest* request, int status,
                     const char* content_type, const void* bytes, uint64_t length) {
    // With a capture buffer the caller gets the body alone: status, type and head are dropped, and
    // a HEAD request is not treated apart.
    if (stream.capture) {
        win_append(*stream.capture, bytes, length);
        return true;
    }
    if (!http_send_head(stream, status, content_type, length, nullptr)) return false;
    bool head_only = request && request->method && std::strcmp(request->method, "HEAD") == 0;
    if (head_only || length == 0) return true;
    return pipe_stream_write_all(stream, bytes, length);
}

bool http_send_text(PipeStream& stream, const HttpRequest* request, int status, const char* text) {
    if (!text) text = "";
    return http_send_bytes(stream, request, status, "text/plain; charset=utf-8", text,
                           std::strlen(text));
}

// Names that the system opens as devices in any folder, with or without an extension.
static bool device_name(std::string_view part) {
    // The part is cut at its first dot and then loses trailing spaces, so "con.txt" and "nul .txt"
    // are checked as "con" and "nul".
    part = part.substr(0, part.find('.'));
    while (!part.empty() && part.back() == ' ')
        part.remove_suffix(1);
    for (const char* name : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (equal_nocase(part, name)) return true;
    }
    // Exactly one digit must follow: "com1" is a device, "com10" is an ordinary name.
    if (part.size() == 4 &&
        (equal_nocase(part.substr(0, 3), "com") || equal_nocase(part.substr(0, 3), "lpt")))
        return part[3] >= '0' && part[3] <= '9';
    // COM and LPT with a superscript digit (UTF-8 of U+00B9, U+00B2, U+00B3) are devices too.
    if (part.size() == 5 &&
        (equal_nocase(part.substr(0, 3), "com") || equal_nocase(part.substr(0, 3), "lpt")))
        return static_cast<unsigned char>(part[3]) == 0xC2 &&
               (part[4] == '\xB9' || part[4] == '\xB2' || part[4] == '\xB3');
    return false;
}

// Maps a request path to a name below the web root: "/" gives "index.html", and both "/web/app.js"
// and "/app.js" give "app.js". Returns a copy that the caller frees, or null for a refused path.
char* http_web_file_name(const char* path) {
    if (!path) return nullptr;
    std::string_view name(path);
    if (name == "/") {
        name = "index.html";
    } else if (name.substr(0, 5) == "/web/") {
        name.remove_prefix(5);
    } else if (!name.empty() && name[0] == '/') {
        name.remove_prefix(1);
    }
    // Tested after the prefix is removed, so "/web//x", which leaves "/x", is refused too. Any
    // ".." is refused, even inside a name such as "a..b", and so are backslashes and colons, which
    // Windows reads as separators, drives or streams.
    if (name.empty() || name[0] == '/' || name.find("..") != std::string_view::npos ||
        name.find_first_of("\\:") != std::string_view::npos)
        return nullptr;
    // Every part between slashes is tested, since Windows opens a device name in any folder:
    // "js/aux.js" is refused for its second part.
    for (std::string_view rest = name;;) {
        size_t slash = rest.find('/');
        if (device_name(rest.substr(0, slash))) return nullptr;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return win_xstrndup(name.data(), name.size());
}

// Builds the header value from the part after the last slash; a null path gives an empty name.
// http_send_file frees the result with std::free.
char* http_download_disposition(const char* path) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    const char* name = slash ? slash + 1 : (path ? path : "");
    ByteBuffer out;
    win_append_str(out, "attachment; filename*=UTF-8''");
    // Each byte is escaped, plain letters too, so "a.b" becomes "%61%2E%62". Quotes, line breaks
    // and UTF-8 bytes in a name therefore can't break the header. The cast keeps bytes above 0x7F
    // from being sign-extended to more than two digits.
    for (const char* at = name; *at; at++) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(*at));
        win_append(out, escaped, 3);
    }
    return reinterpret_cast<char*>(bytebuf_release(out));
}
