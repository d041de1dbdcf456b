// Web-UI route answers, query parameters, percent-encoding and endpoint address parsing.
#pragma once

#include "common/byte_buffer.h"
#include "common/ui_response.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    ENDPOINT_KIND_NONE = 0,
    ENDPOINT_KIND_TCP = 1,
    ENDPOINT_KIND_UNIX = 2,
    ENDPOINT_KIND_PIPE = 3,
    ENDPOINT_SCHEME_HTTP = 1,
    ENDPOINT_SCHEME_HTTPS = 2,
};
enum : size_t { ENDPOINT_HOST_SIZE = 4096, ENDPOINT_PATH_SIZE = 8192 };

// Fill the captured response: status, body kind (text for "text/..." types, else binary) and
// the body appended. The status text is not used by a captured response. When the body cannot
// be stored the response becomes 500 "out of memory\n".
void http_respond(UiResponse& connection, uint32_t status, const char* status_text,
                  const char* content_type, const void* body, uint64_t length);
void http_respond_text(UiResponse& connection, uint32_t status, const char* text);
void http_respond_bytes(UiResponse& connection, uint32_t status, const ByteBuffer& buffer);

// The first "name=value" part of an "&"-separated query, "+" and "%XX" decoded, cut to
// size - 1 bytes. False when the query is absent or the name does not occur.
bool http_query_get(const char* query, const char* name, char* buffer, size_t size);

// Append the text with every byte but letters, digits and "-._~" as "%XX". False when out of
// memory.
bool http_percent_encode(ByteBuffer& buffer, const char* text);
// The port of "tcp://127.0.0.1:<port>" (1..65535, no leading zero), else 0.
uint32_t endpoint_local_tcp_port(const char* text);

// "/" for an absent or empty text, the text when it begins with "/", else "/" + text.
void endpoint_path_normalize(const char* text, char* buffer, size_t size);

struct EndpointAddress {
    uint32_t kind = ENDPOINT_KIND_NONE;
    uint32_t scheme = ENDPOINT_SCHEME_HTTP;
    char host[ENDPOINT_HOST_SIZE] = {};
    uint32_t port = 0;
    char path[ENDPOINT_PATH_SIZE] = {};
};

// Parse an address text (URL, host:port, path) with a given port and socket path into the
// endpoint's kind, scheme, host, port and path.
void endpoint_text_parse(const char* text, uint32_t port, const char* socket_path,
                         EndpointAddress& out);
