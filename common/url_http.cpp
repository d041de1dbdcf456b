/*
 * Fills captured route answers and takes apart the texts a web endpoint receives: query strings
 * and addresses. The text and byte responders both pass through http_respond, which derives the
 * body kind from the content type. A query lookup compares raw names first and decodes only the
 * value it found. Address parsing writes defaults first and then overwrites them from the text, so
 * an unusable port leaves the given one in place. The functions keep no state between calls.
 */
#include "common/url_http.h"

#include <cstdio>
#include <cstring>

void http_respond(UiResponse& connection, uint32_t status, const char* status_text,
                  const char* content_type, const void* body, uint64_t length) {
    (void)status_text; // a captured response carries no status line
    connection.status = status;
    // Only the first five bytes count, case included: "text/plain; charset=utf-8" is text, while a
    // null type or "Text/html" is binary.
    bool text = content_type && std::strncmp(content_type, "text/", 5) == 0;
    connection.body_kind = text ? UI_BODY_TEXT : UI_BODY_BINARY;
    // Bytes already in the body stay in front of the new ones. On failure the 500 text replaces
    // them all, because api_ui_response_set_text frees the body first.
    if (length != 0 && !bytebuf_append(connection.body, body, length))
        api_ui_response_set_text(connection, 500, "out of memory\n");
}

void http_respond_text(UiResponse& connection, uint32_t status, const char* text) {
    if (!text) text = "";
    http_respond(connection, status, "", "text/plain; charset=utf-8", text, std::strlen(text));
}

void http_respond_bytes(UiResponse& connection, uint32_t status, const ByteBuffer& buffer) {
    http_respond(connection, status, "", "application/octet-stream", buffer.data, buffer.length);
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decode value[0, n) into the buffer, cut to size - 1 bytes.
static void query_value_decode(const char* value, size_t n, char* buffer, size_t size) {
    size_t out = 0;
    // One byte is kept back for the terminator: a size of 4 takes three decoded bytes.
    for (size_t i = 0; i < n && out + 1 < size; i++) {
        char c = value[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < n) {
            // "%2F" gives 2 * 16 + 15 = 47, a slash, and skips both digits. A malformed escape
            // such as "%G1" keeps its "%" as an ordinary byte.
            int high = hex_value(value[i + 1]);
            int low = hex_value(value[i + 2]);
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        buffer[out++] = c;
    }
    if (size) buffer[out] = '\0';
}

bool http_query_get(const char* query, const char* name, char* buffer, size_t size) {
    // The buffer is written only on a match; a false result leaves it untouched.
    if (!query || !name || size == 0) return false;
    size_t name_length = std::strlen(name);
    const char* part = query;
    while (true) {
        const char* end = std::strchr(part, '&');
        size_t part_length = end ? static_cast<size_t>(end - part) : std::strlen(part);
        // The search stays inside this part, so the "=" of a later parameter is not taken for this
        // one.
        const char* equals = static_cast<const char*>(std::memchr(part, '=', part_length));
        // Comparing the length as well makes a search for "id" pass over "idx=1". The name in the
        // query is not decoded before the comparison.
        if (equals && static_cast<size_t>(equals - part) == name_length &&
            std::memcmp(part, name, name_length) == 0) {
            query_value_decode(equals + 1, part_length - name_length - 1, buffer, size);
            return true;
        }
        if (!end) return false;
        part = end + 1;
    }
}

bool http_percent_encode(ByteBuffer& buffer, const char* text) {
    static const char digits[] = "0123456789ABCDEF";
    // The escaped text is gathered aside, so running out of memory in the loop adds nothing to the
    // caller's buffer.
    ByteBuffer encoded;
    bool ok = bytebuf_reserve(encoded, 0);
    // Bytes are read as unsigned so that values from 0x80 up still give digit indexes 0 to 15:
    // 0xE9 becomes "%E9".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
         ok && *p; p++) {
        unsigned char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            ok = bytebuf_append(encoded, p, 1);
        } else {
            char escape[3] = {'%', digits[c >> 4], digits[c & 15]};
            ok = bytebuf_append(encoded, escape, 3);
        }
    }
    return ok && bytebuf_append(buffer, encoded.data, encoded.length);
}

uint32_t endpoint_local_tcp_port(const char* text) {
    static const char prefix[] = "tcp://127.0.0.1:";
    if (!text || std::strncmp(text, prefix, sizeof prefix - 1) != 0) return 0;
    const char* digits = text + sizeof prefix - 1;
    // This test bars port 0 and leading zeros, and it also catches an empty port.
    if (*digits < '1' || *digits > '9') return 0;
    uint32_t port = 0;
    for (const char* p = digits; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        port = port * 10 + static_cast<uint32_t>(*p - '0');
        // Testing after each digit keeps the value below 655360, so it cannot wrap however long
        // the text is.
        if (port > 65535) return 0;
    }
    return port;
}

void endpoint_path_normalize(const char* text, char* buffer, size_t size) {
    if (size == 0) return;
    if (!text || !*text)
        std::snprintf(buffer, size, "/");
    else if (text[0] == '/')
        std::snprintf(buffer, size, "%s", text);
    else
        std::snprintf(buffer, size, "/%s", text);
}

// A whole decimal number in 1..65535 of at most 15 bytes, else 0.
static uint32_t endpoint_port_value(const char* text, size_t n) {
    if (n == 0 || n > 15) return 0;
    uint32_t port = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        port = port * 10 + static_cast<uint32_t>(text[i] - '0');
        if (port > 65535) return 0;
    }
    return port;
}

// Host and port of an authority: "[v6]" with an optional ":port", else up to the last ":".
static void endpoint_authority_parse(const char* authority, size_t n, EndpointAddress& out) {
    // Without a port separator the whole authority is the host. n must be above 0, since the first
    // byte is read unconditionally.
    size_t host_length = n;
    const char* port_text = nullptr;
    size_t port_length = 0;
    const char* bracket =
        authority[0] == '[' ? static_cast<const char*>(std::memchr(authority, ']', n)) : nullptr;
    if (bracket) {
        // The brackets stay in the host: "[::1]:80" gives "[::1]" and port 80.
        host_length = static_cast<size_t>(bracket - authority) + 1;
        if (host_length < n && authority[host_length] == ':') {
            port_text = authority + host_length + 1;
            port_length = n - host_length - 1;
        }
    } else if (authority[0] != '[') {
        // "localhost:8080" stops at its colon with a host length of 9 and a port length of 4.
        for (size_t i = n; i > 0; i--) {
            if (authority[i - 1] != ':') continue;
            host_length = i - 1;
            port_text = authority + i;
            port_length = n - i;
            break;
        }
    }
    if (host_length > ENDPOINT_HOST_SIZE - 1) host_length = ENDPOINT_HOST_SIZE - 1;
    std::memcpy(out.host, authority, host_length);
    out.host[host_length] = '\0';
    uint32_t port = port_text ? endpoint_port_value(port_text, port_length) : 0;
    // A port text such as "0" or "80a" yields 0 and keeps the port the caller passed.
    if (port != 0) out.port = port;
}

void endpoint_text_parse(const char* text, uint32_t port, const char* socket_path,
                         EndpointAddress& out) {
    if (!text) text = "";
    bool has_socket = socket_path && *socket_path;
    out.kind = has_socket                  ? ENDPOINT_KIND_UNIX
               : (port != 0 || *text != 0) ? ENDPOINT_KIND_TCP
                                           : ENDPOINT_KIND_NONE;
    out.scheme = ENDPOINT_SCHEME_HTTP;
    std::snprintf(out.host, sizeof out.host, "127.0.0.1");
    out.port = port < 65536 ? port : 0;
    std::snprintf(out.path, sizeof out.path, "/");

    const char* rest = text;
    const char* separator = std::strstr(text, "://");
    if (separator) {
        size_t scheme_length = static_cast<size_t>(separator - text);
        if (scheme_length == 5 && std::strncmp(text, "https", 5) == 0)
            out.scheme = ENDPOINT_SCHEME_HTTPS;
        rest = separator + 3;
    }
    // Tested on the whole text rather than on what follows a scheme, so a path whose query holds
    // "://" still counts as a path.
    if (text[0] == '/' || text[0] == '?' || text[0] == '#') {
        endpoint_path_normalize(text, out.path, sizeof out.path);
        return;
    }
    size_t authority_length = std::strcspn(rest, "/?#");
    const char* path = rest[authority_length] ? rest + authority_length : nullptr;
    // Without a scheme only a colon marks a host: "localhost:80/x" is an address, while
    // "localhost/x" becomes the path "/localhost/x".
    if (!separator && !std::memchr(rest, ':', authority_length)) {
        endpoint_path_normalize(text, out.path, sizeof out.path);
        return;
    }
    if (!has_socket && authority_length > 0)
        endpoint_authority_parse(rest, authority_length, out);
    else if (!has_socket)
        out.host[0] = '\0';
    endpoint_path_normalize(path, out.path, sizeof out.path);
}
