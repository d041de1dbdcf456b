/*
 * Wraps allocation, text building and record writing so that a failure ends the process at the
 * point where it happens. Texts and paths get their memory from win_xmalloc, and the appends share
 * its exit through win_out_of_memory. The record writers leave with an exit code alone and print
 * nothing.
 */
#include "windows/host/win_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void win_out_of_memory() {
    static const char message[] = "Out of memory.\n";
    std::fwrite(message, 1, sizeof message - 1, stderr);
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors, which might need memory themselves.
    std::_Exit(WIN_EXIT_NO_MEMORY);
}

void* win_xmalloc(size_t n) {
    void* memory = std::calloc(n ? n : 1, 1);
    if (!memory) win_out_of_memory();
    return memory;
}

char* win_xstrndup(const char* text, size_t n) {
    // With SIZE_MAX the n + 1 below would wrap to 0 and the copy would overrun a tiny block.
    if (n == SIZE_MAX) win_out_of_memory();
    char* copy = static_cast<char*>(win_xmalloc(n + 1));
    if (n) std::memcpy(copy, text, n);
    // The terminator is the last byte of the zeroed block.
    return copy;
}

char* win_xstrdup(const char* text) {
    if (!text) text = "";
    return win_xstrndup(text, std::strlen(text));
}

std::string win_taken(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

char* win_path_join(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    size_t na = std::strlen(a), nb = std::strlen(b);
    // The 2 covers the slash and the terminator: "a" and "bc" take 5 bytes.
    if (na > SIZE_MAX - nb - 2) win_out_of_memory();
    char* joined = static_cast<char*>(win_xmalloc(na + nb + 2));
    std::memcpy(joined, a, na);
    joined[na] = '/';
    std::memcpy(joined + na + 1, b, nb);
    return joined;
}

void win_append(ByteBuffer& buffer, const void* bytes, uint64_t n) {
    if (!bytebuf_append(buffer, bytes, n)) win_out_of_memory();
}

void win_append_str(ByteBuffer& buffer, const char* text) {
    win_append(buffer, text ? text : "", text ? std::strlen(text) : 0);
}

ByteBuffer bytebuf_record_new(uint64_t n) {
    ByteBuffer record;
    if (!bytebuf_append_zeros(record, n)) std::_Exit(WIN_EXIT_NO_MEMORY);
    return record;
}

void bytebuf_put_blob_or_exit(ByteBuffer& record, uint64_t position, const void* bytes,
                              uint64_t n) {
    if (!bytebuf_put_blob(record, position, bytes, n)) std::_Exit(WIN_EXIT_NO_MEMORY);
}

void bytebuf_put_str_or_exit(ByteBuffer& record, uint64_t position, const char* text) {
    if (!bytebuf_put_str(record, position, text)) std::_Exit(WIN_EXIT_NO_MEMORY);
}

static void check_field(const ByteBuffer& record, uint64_t position, uint64_t width) {
    // The position is tested first so that the subtraction cannot wrap. In a record of 8 bytes, 4
    // bytes at position 6 are refused because only 2 remain.
    if (position > record.length || record.length - position < width)
        std::_Exit(WIN_EXIT_BAD_RECORD);
}

void bytebuf_put_u32_or_exit(ByteBuffer& record, uint64_t position, uint32_t value) {
    check_field(record, position, 4);
    bytebuf_store_u32(record.data + position, value);
}

void bytebuf_put_u64_or_exit(ByteBuffer& record, uint64_t position, uint64_t value) {
    check_field(record, position, 8);
    bytebuf_store_u64(record.data + position, value);
}
