/*
 * Reads one HTTP/1.x request from a pipe stream into heap-owned fields and decides whether its
 * method and Origin are accepted. http_request_read takes the request line, the headers and the
 * body in that order through one reused line buffer. The headers fill a BodyPlan, whose limit is
 * fixed before them because Content-Length is checked against it. The parsing helpers only return
 * false, so that a single 400 is sent at the top. Query and form values stay undecoded in the
 * request until a parameter is looked up.
 */
#include "windows/host/http_reply.h"
#include "windows/host/win_memory.h"

#include "common/value_tree.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

// The list holds the addresses of the fields, so each pointer is freed and nulled in place. A new
// owned string field has to join it or it leaks.
void http_request_free(HttpRequest& request) {
    for (char** field : {&request.method, &request.path, &request.query, &request.host,
                         &request.origin, &request.upload_offset, &request.upload_protocol,
                         &request.upgrade, &request.websocket_key}) {
        std::free(*field);
        *field = nullptr;
    }
    bytebuf_free(request.body);
    request.frame_accept = 0;
}

// Keeps the allocation, so one buffer serves the lines of a whole request.
static void line_clear(ByteBuffer& line) {
    line.length = 0;
    if (line.data) line.data[0] = 0;
}

// The limit is tested after the CR check and before the append, so a line of exactly `limit` bytes
// passes: with limit 4, "abcd" and CR LF succeed, while a fifth byte fails. After a failure the
// buffer may hold part of a line.
bool http_read_line(PipeStream& stream, ByteBuffer& line, uint64_t limit) {
    line_clear(line);
    win_append(line, "", 0);
    for (;;) {
        uint8_t byte = 0;
        if (!pipe_stream_read_byte(stream, &byte) || byte == 0 || byte == '\n') return false;
        if (byte == '\r') return pipe_stream_read_byte(stream, &byte) && byte == '\n';
        if (line.length >= limit) return false;
        win_append(line, &byte, 1);
    }
}

// Folds ASCII letters only; bytes above 0x7F have to match exactly, whatever the locale.
static bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

static bool contains_nocase(std::string_view text, std::string_view needle) {
    // Adding on the left instead of subtracting on the right keeps the unsigned sizes from
    // wrapping when the needle is longer than the text; the loop then runs zero times.
    for (size_t i = 0; i + needle.size() <= text.size(); i++) {
        if (ascii_equal_nocase(text.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

// Gives -1 for a byte that is no hex digit; callers must test for that before they combine digits.
static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The control-byte test looks at the decoded byte, so "%00" is refused just like a raw NUL. The
// plus rule looks at the raw byte, so "%2B" stays a plus even with plus_as_space.
char* http_percent_decode(const char* text, size_t length, bool plus_as_space,
                          bool allow_line_controls) {
    ByteBuffer out;
    win_append(out, "", 0);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // An escape needs three bytes counting the "%". For a text ending in "%4" two are
            // left, and it is refused before the digits are read past the end.
            if (length - i < 3) return nullptr;
            int high = hex_value(static_cast<unsigned char>(text[i + 1]));
            int low = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (high < 0 || low < 0) return nullptr;
            // "%4A" gives 4 * 16 + 10 = 74, the letter J.
            c = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            c = ' ';
        }
        bool line_control = c == '\t' || c == '\n' || c == '\r';
        if (c == 0 || c == 0x7F || (c < 0x20 && !(allow_line_controls && line_control)))
            return nullptr;
        win_append(out, &c, 1);
    }
    // Checked on the whole result, because one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!str_utf8_valid(out.data, out.length)) return nullptr;
    return reinterpret_cast<char*>(bytebuf_release(out));
}

// Names are compared as sent, without decoding, and a piece without "=" is skipped. Looking for
// "b" in "a=1&b=x+y" passes over "a=1", then finds "b=x+y" and returns "x y".
char* http_param_find(const char* text, size_t length, const char* name, bool allow_line_controls) {
    if (!text || !name) return nullptr;
    std::string_view rest(text, length), wanted(name);
    for (;;) {
        size_t amp = rest.find('&');
        // Without a further "&", amp is npos and the piece is all of the remaining text.
        std::string_view piece = rest.substr(0, amp);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == wanted) {
            std::string_view value = piece.substr(eq + 1);
            return http_percent_decode(value.data(), value.size(), true, allow_line_controls);
        }
        if (amp == std::string_view::npos) return nullptr;
        rest.remove_prefix(amp + 1);
    }
}

char* http_query_param(const HttpRequest& request, const char* name) {
    if (!request.query) return nullptr;
    return http_param_find(request.query, std::strlen(request.query), name, false);
}

char* http_form_param(const HttpRequest& request, const char* name) {
    // strcmp may not be given null, so a null name is left for http_param_find to turn down.
    bool command = name && std::strcmp(name, "command") == 0;
    return http_param_find(request.body.c_str(), request.body.length, name, command);
}

static bool starts_with(const char* text, const char* prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// GET and HEAD pass before Origin is looked at; the Origin rule applies to POST and to PATCH under
// the transfer prefix. PATCH on another path gets 405.
bool http_request_check(PipeStream& stream, const HttpRequest& request) {
    const char* method = request.method ? request.method : "";
    bool transfer_patch =
        std::strcmp(method, "PATCH") == 0 && starts_with(request.path, HTTP_TRANSFER_PREFIX);
    if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0) return true;
    if (std::strcmp(method, "POST") != 0 && !transfer_patch) {
        http_send_text(stream, &request, 405, "Unsupported method.");
        return false;
    }
    // Clients other than browsers commonly send no Origin, and such requests are accepted.
    if (!request.origin) return true;
    if (request.host && starts_with(request.origin, "http://") &&
        ascii_equal_nocase(request.origin + 7, request.host))
        return true;
    http_send_text(stream, &request, 403, "Origin is not allowed.");
    return false;
}

// What the header block said about the body.
struct BodyPlan {
    uint64_t limit;
    // Stays 0 without a Content-Length header, which then means an empty body.
    uint64_t content_length;
    bool has_length;
    bool chunked;
    bool expect_continue;
};

// "GET /a%20b?x=1 HTTP/1.1" has its spaces at 3 and 14, giving the path "/a b" and the query
// "x=1". A third space would end up in the version text and fail the comparison there.
static bool parse_request_line(const ByteBuffer& line, HttpRequest& request) {
    std::string_view text(line.c_str(), line.length);
    size_t first = text.find(' ');
    if (text.empty() || first == std::string_view::npos || first == 0) return false;
    size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view target = text.substr(first + 1, second - first - 1);
    std::string_view version = text.substr(second + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    // Only a target that begins with "/" is taken, so "*" and absolute URLs are refused.
    if (target.empty() || target[0] != '/' || target.find('#') != std::string_view::npos)
        return false;
    request.method = win_xstrndup(text.data(), first);
    // The split at "?" comes before decoding, so "%3F" stays part of the path.
    size_t mark = target.find('?');
    std::string_view raw_path = target.substr(0, mark);
    std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    request.query = win_xstrndup(query.data(), query.size());
    request.path = http_percent_decode(raw_path.data(), raw_path.size(), false, false);
    return request.path != nullptr;
}

static bool token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out
    // first.
    return c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Digits only: a sign, a space or an empty value fails.
static bool parse_decimal(std::string_view value, uint64_t limit, uint64_t* out) {
    if (value.empty()) return false;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        // Testing before the multiplication keeps n from overflowing. With limit 16777216, n may
        // reach 1677721; a following 6 gives exactly the limit and passes, a 7 is refused by the
        // second test.
        if (n > limit / 10) return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > limit) return false;
    }
    *out = n;
    return true;
}

// Overwrites the pointer without freeing it, which holds only because parse_header refuses a
// repeated name and so each field is set at most once.
static void keep_copy(char*& field, std::string_view value) {
    field = win_xstrndup(value.data(), value.size());
}

// Expects the name already in lower case. Unknown headers are ignored; false means a known one has
// a value the reader cannot honour.
static bool apply_header(std::string_view name, std::string_view value, HttpRequest& request,
                         BodyPlan& plan) {
    if (name == "quernframe-accept") {
        if (contains_nocase(value, "application/vnd.quernframe")) request.frame_accept = 1;
    } else if (name == "content-length") {
        if (!parse_decimal(value, plan.limit, &plan.content_length)) return false;
        plan.has_length = true;
    } else if (name == "transfer-encoding") {
        // "chunked" must stand alone; a list such as "gzip, chunked" is refused, since no other
        // coding is undone here.
        if (!ascii_equal_nocase(value, "chunked")) return false;
        plan.chunked = true;
    } else if (name == "expect") {
        if (!ascii_equal_nocase(value, "100-continue")) return false;
        plan.expect_continue = true;
    } else if (name == "upload-offset") {
        keep_copy(request.upload_offset, value);
    } else if (name == "upload-protocol") {
        keep_copy(request.upload_protocol, value);
    } else if (name == "host") {
        keep_copy(request.host, value);
    } else if (name == "origin") {
        keep_copy(request.origin, value);
    } else if (name == "upgrade") {
        keep_copy(request.upgrade, value);
    } else if (name == "sec-websocket-key") {
        keep_copy(request.websocket_key, value);
    }
    return true;
}

static bool parse_header(ByteBuffer& line, std::set<std::string>& seen, HttpRequest& request,
                         BodyPlan& plan) {
    std::string_view text(line.c_str(), line.length);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Lowercases the name inside the line buffer, which `text` views, so the name taken below is
    // already folded. A space is no token character, so "Host :" and folded continuation lines
    // fail here.
    for (size_t i = 0; i < colon; i++) {
        unsigned char c = static_cast<unsigned char>(line.data[i]);
        if (!token_char(c)) return false;
        if (c >= 'A' && c <= 'Z') line.data[i] = static_cast<uint8_t>(c + 32);
    }
    std::string_view name = text.substr(0, colon);
    // Any header sent twice refuses the request, even with different case, so there is never a
    // choice between two lengths or hosts.
    if (!seen.emplace(name).second) return false;
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
    }
    return apply_header(name, value, request, plan);
}

static bool read_headers(PipeStream& stream, ByteBuffer& line, HttpRequest& request,
                         BodyPlan& plan) {
    std::set<std::string> seen;
    uint64_t total = 0;
    for (;;) {
        if (!http_read_line(stream, line, HTTP_HEADER_LINE_LIMIT)) return false;
        // Each line counts its CR LF, the closing blank line too. One header line of 65532 bytes
        // gives 65534, and the blank line brings it to 65536, which still passes.
        total += line.length + 2;
        if (total > HTTP_HEADER_BLOCK_LIMIT) return false;
        if (line.length == 0) return true;
        if (!parse_header(line, seen, request, plan)) return false;
    }
}

// Appends exactly n bytes of the stream to the body, which may not pass `limit`.
static bool read_body_bytes(PipeStream& stream, ByteBuffer& body, uint64_t n, uint64_t limit) {
    // Testing n first keeps limit - n from wrapping. With limit 10 and 6 bytes held, n = 5 leaves
    // 5 and is refused.
    if (n > limit || body.length > limit - n) return false;
    if (!bytebuf_reserve(body, n)) win_out_of_memory();
    if (!pipe_stream_read_exact(stream, body.data + body.length, n)) return false;
    body.length += n;
    // The terminator goes one byte past the data, so the reserve above must leave room beyond n.
    body.data[body.length] = 0;
    return true;
}

// Drops any extension after ";" and reads hex: "1a;x=1" gives 1 * 16 + 10 = 26. As in
// parse_decimal, the bound is tested before multiplying.
static bool parse_chunk_size(const ByteBuffer& line, uint64_t limit, uint64_t* size) {
    std::string_view text(line.c_str(), line.length);
    text = text.substr(0, text.find(';'));
    if (text.empty()) return false;
    uint64_t n = 0;
    for (char c : text) {
        int digit = hex_value(static_cast<unsigned char>(c));
        if (digit < 0 || n > limit / 16) return false;
        n = n * 16 + static_cast<uint64_t>(digit);
        if (n > limit) return false;
    }
    *size = n;
    return true;
}

// Trailer lines are read to the blank line and dropped, so they cannot alter fields set by the
// headers.
static bool read_trailers(PipeStream& stream, ByteBuffer& line) {
    uint64_t total = 0;
    for (;;) {
        if (!http_read_line(stream, line, HTTP_TRAILER_LINE_LIMIT)) return false;
        total += line.length + 2;
        if (total > HTTP_HEADER_BLOCK_LIMIT) return false;
        if (line.length == 0) return true;
    }
}

// The limit covers the sum of the chunks, because read_body_bytes counts what the body already
// holds. A size of 0 ends the body.
static bool read_chunked(PipeStream& stream, ByteBuffer& line, ByteBuffer& body, uint64_t limit) {
    for (;;) {
        uint64_t size = 0;
        if (!http_read_line(stream, line, HTTP_CHUNK_LINE_LIMIT) ||
            !parse_chunk_size(line, limit, &size))
            return false;
        if (size == 0) return read_trailers(stream, line);
        if (!read_body_bytes(stream, body, size, limit)) return false;
        uint8_t end[2];
        if (!pipe_stream_read_exact(stream, end, 2) || end[0] != '\r' || end[1] != '\n')
            return false;
    }
}

static bool read_request(PipeStream& stream, ByteBuffer& line, HttpRequest& request) {
    if (!http_read_line(stream, line, HTTP_REQUEST_LINE_LIMIT) ||
        !parse_request_line(line, request))
        return false;
    BodyPlan plan{};
    // Uses the decoded path, the same text http_request_check tests, so the larger body limit goes
    // only to requests which that check can accept as transfers.
    bool transfer = std::strcmp(request.method, "PATCH") == 0 &&
                    starts_with(request.path, HTTP_TRANSFER_PREFIX);
    plan.limit = transfer ? HTTP_TRANSFER_BODY_LIMIT : HTTP_BODY_LIMIT;
    if (!read_headers(stream, line, request, plan)) return false;
    // With both given, the end of the body would be ambiguous.
    if (plan.has_length && plan.chunked) return false;
    static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // Sent once the headers are accepted and before the body is read, because the client may hold
    // the body back until it arrives. The - 1 leaves out the terminating NUL.
    if (plan.expect_continue && !pipe_stream_write_all(stream, go_on, sizeof go_on - 1))
        return false;
    if (plan.chunked) return read_chunked(stream, line, request.body, plan.limit);
    return read_body_bytes(stream, request.body, plan.content_length, plan.limit);
}

// Expects a zeroed request, since the parsers set its pointers without freeing earlier ones.
bool http_request_read(PipeStream& stream, HttpRequest& request) {
    ByteBuffer line;
    win_append(request.body, "", 0);
    if (read_request(stream, line, request)) return true;
    // The refusal is the same whatever the method: a request that was not read has none.
    http_send_text(stream, nullptr, 400, HTTP_BAD_REQUEST_TEXT);
    return false;
}
