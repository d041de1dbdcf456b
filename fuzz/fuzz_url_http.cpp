// Address texts, query texts and shell words from outside input: no crash, and the invariants
// that callers rely on (paths start with "/", cut texts stay inside their buffers, a
// percent-encoded value decodes back to itself, a quoted word is whole or refused).
#include "common/shell_quote.h"
#include "common/url_http.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

static void check_address(const std::string& text) {
    auto out = std::make_unique<EndpointAddress>();
    for (const char* socket : {static_cast<const char*>(nullptr), "/run/s.sock"}) {
        endpoint_text_parse(text.c_str(), 8080, socket, *out);
        if (out->path[0] != '/') std::abort();
        if (std::strlen(out->host) >= ENDPOINT_HOST_SIZE || out->port > 65535) std::abort();
        if (socket && (out->kind != ENDPOINT_KIND_UNIX || std::strcmp(out->host, "127.0.0.1")))
            std::abort();
    }
    endpoint_local_tcp_port(text.c_str());
}

static void check_query(const std::string& text) {
    char value[64];
    http_query_get(text.c_str(), "name", value, sizeof value);
    if (std::strlen(value) >= sizeof value) std::abort();

    ByteBuffer query;
    if (!bytebuf_append_str(query, "a=1&name=") || !http_percent_encode(query, text.c_str()))
        return;
    static char decoded[70000];
    if (!http_query_get(query.c_str(), "name", decoded, sizeof decoded)) std::abort();
    if (text.size() < sizeof decoded && text != decoded) std::abort();
}

static void check_shell(const std::string& text) {
    char word[256];
    if (!str_shell_quote(text.c_str(), word, sizeof word)) {
        if (word[0] != '\0') std::abort();
        return;
    }
    size_t n = std::strlen(word);
    if (n < 2 || word[0] != '\'' || word[n - 1] != '\'') std::abort();
    ByteBuffer buffer;
    bytebuf_append_shell_word(buffer, text.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str(); // the helpers take NUL-terminated texts
    check_address(text);
    check_query(text);
    check_shell(text);
    return 0;
}
