/*
 * Turns text into single shell words in two ways: into a fixed buffer, measured first so that
 * nothing is cut, or onto a growing buffer, where a plain word stays unquoted.
 */
#include "common/shell_quote.h"

#include <cstring>

bool str_shell_quote(const char* text, char* buffer, size_t size) {
    if (size == 0) return false;
    if (!text) text = "";
    size_t needed = 3; // the two quotes and the NUL
    for (const char* p = text; *p; p++)
        needed += *p == '\'' ? 4 : 1;
    // A shortened word would be a different, still valid, shell word: refuse it instead.
    if (needed > size) {
        buffer[0] = '\0';
        return false;
    }
    char* at = buffer;
    *at++ = '\'';
    for (const char* p = text; *p; p++) {
        if (*p == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: "it's" needs 3 + 4 bytes,
            // plus 3 for the outer quotes and NUL, 10 in all.
            std::memcpy(at, "'\\''", 4);
            at += 4;
        } else {
            *at++ = *p;
        }
    }
    *at++ = '\'';
    *at = '\0';
    return true;
}

static bool shell_word_is_plain(const char* text) {
    for (const char* p = text; *p; p++) {
        char c = *p;
        // strchr would also match a NUL, but the loop ends before c can be one.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("@%+=:,./-_", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

bool bytebuf_append_shell_word(ByteBuffer& buffer, const char* text) {
    if (!text || !*text) return bytebuf_append_str(buffer, "''");
    if (shell_word_is_plain(text)) return bytebuf_append_str(buffer, text);
    // Built apart, so that a failure midway leaves no half-quoted word in the caller's buffer.
    ByteBuffer word;
    bool ok = bytebuf_append(word, "'", 1);
    for (const char* p = text; ok && *p; p++)
        ok = *p == '\'' ? bytebuf_append(word, "'\"'\"'", 5) : bytebuf_append(word, p, 1);
    ok = ok && bytebuf_append(word, "'", 1);
    return ok && bytebuf_append(buffer, word.data, word.length);
}
