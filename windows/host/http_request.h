// HTTP/1.x requests on a pipe stream: the reader with its limits, percent-decoding, query and
// form parameters, and the method and Origin policy. One connection carries one request.
#pragma once

#include "windows/host/pipe_stream.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t HTTP_REQUEST_LINE_LIMIT = 8192;
inline constexpr uint64_t HTTP_HEADER_LINE_LIMIT = 65536;
inline constexpr uint64_t HTTP_HEADER_BLOCK_LIMIT = 65536;
inline constexpr uint64_t HTTP_CHUNK_LINE_LIMIT = 1024;
inline constexpr uint64_t HTTP_TRAILER_LINE_LIMIT = 8192;
inline constexpr uint64_t HTTP_BODY_LIMIT = 16777216;
inline constexpr uint64_t HTTP_TRANSFER_BODY_LIMIT = 67108864; // PATCH uploads of transfers
inline constexpr const char* HTTP_TRANSFER_PREFIX = "/api/container-transfers/";
inline constexpr const char* HTTP_BAD_REQUEST_TEXT = "Invalid HTTP request or body size.";

// Every field is owned by the request; null where the header was absent.
struct HttpRequest {
    char* method; // as sent, case-sensitive
    char* path;   // percent-decoded, begins with "/"
    char* query;  // raw text after "?", "" without one
    char* host;
    char* origin;
    char* upload_offset;
    char* upload_protocol;
    char* upgrade;
    char* websocket_key;
    ByteBuffer body;      // always NUL-terminated once read
    uint8_t frame_accept; // the client takes framed replies
};

// Frees every field and zeroes the record.
void http_request_free(HttpRequest& request);

// One line ended by CR LF, at most `limit` bytes before it (CR and LF not stored). A NUL byte,
// a bare line feed, or a carriage return not followed by a line feed fails.
bool http_read_line(PipeStream& stream, ByteBuffer& line, uint64_t limit);
// Reads one whole request. On any failure it has already answered 400 itself; the caller
// only frees the request and ends the connection.
bool http_request_read(PipeStream& stream, HttpRequest& request);

// A new decoded text, or null: a bad escape, a NUL or DEL byte, a control byte (tab, line
// feed and carriage return only with `allow_line_controls`) or invalid UTF-8 refuse the text.
char* http_percent_decode(const char* text, size_t length, bool plus_as_space,
                          bool allow_line_controls);
// The decoded value of the first "name=" piece of an "&"-separated text, or null (also when
// that first match does not decode; later pieces are not tried).
char* http_param_find(const char* text, size_t length, const char* name, bool allow_line_controls);
char* http_query_param(const HttpRequest& request, const char* name);
// Form-encoded body; the value of "command" may also hold tab, line feed and carriage return.
char* http_form_param(const HttpRequest& request, const char* name);

// Methods and Origin: false when refused, and the refusal has been answered.
bool http_request_check(PipeStream& stream, const HttpRequest& request);
