/*
 * Holds the decisions of the container routes that need no system call: which paths belong to
 * them, whether a path, header or query is well formed, and the exact bytes of upload heads and
 * relayed requests. The path parsers take the text after a route's prefix, clear their id output
 * first and report by a bool or an HTTP status, so callers use the outputs only after success. No
 * state is kept between calls. The builders empty the output buffer before filling it, and a
 * failed build can leave part of a message there.
 */
#include "windows/containers/winctr_http_routes.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "windows/containers/winctr_snapshot_doc.h"

#include <cstdio>
#include <cstring>

namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Quotes, slashes, spaces and line breaks are outside this set, so an accepted name can stand
// unescaped in the quoted filename of the download's disposition header.
bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

struct WslApi {
    const char* part;
    const char* method;
};

const WslApi kWslApis[] = {
    {"/backends", "GET"}, {"/file-picker", "GET"},          {"/control", "POST"},
    {"/create", "POST"},  {"/native-app-projects", "POST"},
};

} // namespace

bool ctrhost_http_route_matches(const char* path) {
    if (!path) return false;
    return starts_with(path, ctrhost_downloads_prefix) ||
           starts_with(path, ctrhost_transfers_prefix) || starts_with(path, ctrhost_wsl_prefix) ||
           std::strcmp(path, ctrhost_snapshot_path) == 0 ||
           std::strcmp(path, ctrhost_containers_path) == 0;
}

bool ctrhost_snapshot_default(ByteBuffer& out) {
    ValuePtr document(winctr_snapshot_document(value_new_array(), value_new_array()));
    bytebuf_free(out);
    return document && qrwv_encode(document.get(), out);
}

bool ctrhost_download_path_parse(const char* rest, char transfer_id[37], const char** name) {
    transfer_id[0] = '\0';
    size_t length = std::strlen(rest);
    // 38 is the shortest valid form: 36 for the id, the slash and one character of name. The
    // length test comes first because it makes rest[36] readable.
    if (length < 38 || rest[36] != '/') return false;
    char id[37];
    std::memcpy(id, rest, 36);
    id[36] = '\0';
    if (!str_is_uuid(id)) return false;
    const char* file = rest + 37;
    size_t file_length = length - 37;
    if (file_length == 0 || file_length > ctrhost_download_name_max) return false;
    for (size_t i = 0; i < file_length; i++)
        if (!name_character(file[i])) return false;
    // Outputs are set only after every test has passed. The name points into `rest`, so it lives
    // no longer than the request's path.
    std::memcpy(transfer_id, id, 37);
    *name = file;
    return true;
}

bool ctrhost_upload_offset_parse(const char* text, uint64_t* out) {
    if (!text || !*text) return false;
    uint64_t value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        // The guard keeps value * 10 + 9 inside 64 bits.
        if (value >= 1844674407370955161ull) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    *out = value;
    return true;
}

int ctrhost_upload_check(uint64_t offset, uint64_t body_length, uint64_t size) {
    // The offset must equal the current size, so a PATCH can only append: with 100 bytes stored,
    // offsets 99 and 101 both give 409.
    if (offset != size) return 409;
    // Testing the offset first keeps the subtraction from wrapping. At offset 8589934000 a body of
    // 592 bytes just fits, and 593 gives 413.
    if (offset > ctrhost_upload_limit || body_length > ctrhost_upload_limit - offset) return 413;
    return 0;
}

bool ctrhost_upload_head(int status, uint64_t size, ByteBuffer& out) {
    const char* text = status == 200 ? "OK" : status == 409 ? "Conflict" : "Upload Error";
    char head[320];
    int n =
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nUpload-Protocol: %s\r\n"
                      "Upload-Offset: %llu\r\nCache-Control: no-store\r\nConnection: "
                      "close\r\n\r\n",
                      status, text, ctrhost_upload_protocol, static_cast<unsigned long long>(size));
    bytebuf_free(out);
    return n > 0 && static_cast<size_t>(n) < sizeof head && bytebuf_append(out, head, n);
}

int ctrhost_wsl_path_parse(const char* rest, const char* method, char identifier[37],
                           const char** api_part) {
    identifier[0] = '\0';
    // Exactly 36 bytes without a slash must come before the first slash; their form is not checked
    // further here. The slash stays in `part`, as the table entries begin with one.
    if (std::strlen(rest) < 37 || std::memchr(rest, '/', 36) || rest[36] != '/') return 404;
    const char* part = rest + 36;
    for (const WslApi& api : kWslApis) {
        if (std::strcmp(part, api.part) != 0) continue;
        if (!method || std::strcmp(method, api.method) != 0) return 405;
        std::memcpy(identifier, rest, 36);
        identifier[36] = '\0';
        *api_part = api.part;
        return 0;
    }
    return 404;
}

bool ctrhost_wsl_query_allowed(const char* query) {
    // Read as unsigned, bytes from 0x80 up pass instead of comparing as negative. A space or line
    // break would end the request target early; a null query passes as empty.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(query); p && *p; p++)
        if (*p < 0x21 || *p == 0x7F) return false;
    return true;
}

bool ctrhost_wsl_request_build(const char* method, const char* api_part, const char* query,
                               const uint8_t* body, uint64_t body_length, ByteBuffer& out) {
    bool project = std::strcmp(api_part, "/native-app-projects") == 0;
    char length_line[64];
    // The leading line break ends the Content-Type line and the trailing pair ends the head, so
    // this piece must come directly before the body.
    std::snprintf(length_line, sizeof length_line, "\r\nContent-Length: %llu\r\n\r\n",
                  static_cast<unsigned long long>(body_length));
    bytebuf_free(out);
    bool ok = bytebuf_append_str(out, method) && bytebuf_append_str(out, " /api") &&
              bytebuf_append_str(out, api_part);
    if (ok && query && *query) ok = bytebuf_append_str(out, "?") && bytebuf_append_str(out, query);
    return ok &&
           bytebuf_append_str(out, " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                   "Content-Type: ") &&
           bytebuf_append_str(out, project ? "application/vnd.quernhaven.native-app-project"
                                           : "application/x-www-form-urlencoded") &&
           bytebuf_append_str(out, length_line) &&
           (body_length == 0 || bytebuf_append(out, body, body_length));
}

void ctrhost_wsl_socket_path(uint32_t uid, char* out, size_t size) {
    if (uid == 0)
        std::snprintf(out, size, "/run/org.quernhaven.QuernHaven");
    else
        std::snprintf(out, size, "/run/user/%lu/org.quernhaven.QuernHaven",
                      static_cast<unsigned long>(uid));
}
