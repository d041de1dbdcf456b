/*
 * Copies, checks, compares and trims C strings and turns errno values into messages. The
 * duplicating helpers allocate with malloc, which is why str_array_free releases both the elements
 * and their array with free.
 */
#include "common/str_util.h"

#include <cstdlib>
#include <cstring>

void str_copy_one_line(const char* text, char* buffer, size_t size) {
    if (size == 0) return;
    size_t i = 0;
    // i + 1 < size keeps room for the NUL: size 4 takes at most 3 bytes, size 1 none.
    for (; text && text[i] && i + 1 < size; i++)
        buffer[i] = (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    buffer[i] = '\0';
}

char* str_dup(const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

char* str_dup_or_null(const char* text) {
    return text ? str_dup(text) : nullptr;
}

char* str_dup_unless_data_uri(const char* text) {
    if (!text || !*text || std::strncmp(text, "data:", 5) == 0) return nullptr;
    return str_dup(text);
}

bool str_is_space(int c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

bool str_is_version_token(const char* text) {
    if (!text) return false;
    size_t n = 0;
    for (; text[n]; n++) {
        char c = text[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '.' || c == '_';
        // n is the index of this character, so the 65th (n = 64) is refused without reading the
        // rest.
        if (!ok || n >= 64) return false;
    }
    return n >= 1;
}

int str_compare_ptrs(const void* a, const void* b) {
    // qsort passes the address of an element, and the element is itself a pointer, hence the two
    // levels.
    const char* left = *static_cast<const char* const*>(a);
    const char* right = *static_cast<const char* const*>(b);
    return std::strcmp(left ? left : "", right ? right : "");
}

void str_array_free(char** texts, size_t n) {
    if (!texts) return;
    for (size_t i = 0; i < n; i++)
        std::free(texts[i]);
    std::free(texts);
}

std::string errno_text(int code) {
    return std::strerror(code);
}

std::string errno_message(const char* prefix, int code) {
    return std::string(prefix ? prefix : "") + errno_text(code);
}

std::string str_trimmed(const char* text, size_t length) {
    // An absent text gets end = 0, so neither loop reads it. For " a b\n" with length 5, begin
    // stops at 1 and end at 4, giving "a b".
    size_t begin = 0, end = text ? length : 0;
    while (begin < end && str_is_space(static_cast<unsigned char>(text[begin])))
        begin++;
    while (end > begin && str_is_space(static_cast<unsigned char>(text[end - 1])))
        end--;
    return std::string(text ? text + begin : "", end - begin);
}
