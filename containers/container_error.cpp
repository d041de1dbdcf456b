#include "containers/container_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character.
size_t utf8_cut(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut--;
    return cut;
}

// Appends as much of the text as fits under the limit; the buffer is left unchanged when
// memory runs out (the caller still fails, only without its reason).
void append_capped(ByteBuffer& error, const char* text, size_t length) {
    if (error.length >= container_error_limit - 1) return;
    uint64_t room = container_error_limit - 1 - error.length;
    bytebuf_append(error, text, utf8_cut(text, length, room));
}

} // namespace

bool bytebuf_has_error(const ByteBuffer* error) {
    return error && error->length > 0;
}

void bytebuf_set_error(ByteBuffer* error, const char* format, ...) {
    if (!error || error->length > 0 || !format) return;
    // Room past the limit, so that the cut sees the byte after the last one it keeps.
    char text[container_error_limit + 8];
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (written <= 0) return;
    append_capped(*error, text, std::strlen(text));
}

void bytebuf_append_error_line(ByteBuffer* error, const char* text) {
    if (!error || !text || !*text) return;
    if (error->length > 0) append_capped(*error, "\n", 1);
    append_capped(*error, text, std::strlen(text));
}
