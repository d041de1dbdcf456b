/*
 * Parses and compares dotted version numbers through one digit reader, read_number, which advances
 * the caller's index. The strict path checks the whole text, and version_text_valid and
 * version_text_take both rest on it. The comparison skips that check and accepts texts of any
 * shape.
 */
#include "windows/host/version_text.h"

#include <cstring>

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Leading decimal digits from `i`; the value saturates so that long runs cannot wrap.
uint64_t read_number(const char* text, size_t length, size_t& i) {
    uint64_t value = 0;
    while (i < length && digit(text[i])) {
        // Growth stops once the value reaches UINT32_MAX, so it stays below about 4.3e10, while
        // the index still passes every digit.
        if (value < UINT32_MAX) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        i++;
    }
    return value;
}

} // namespace

bool version_text_numbers(const char* text, size_t length, uint32_t out[3]) {
    if (!text || length == 0 || length > VERSION_TEXT_MAX) return false;
    uint32_t numbers[3];
    size_t i = 0;
    for (int part = 0; part < 3; part++) {
        if (part > 0 && (i >= length || text[i++] != '.')) return false;
        size_t start = i;
        uint64_t value = read_number(text, length, i);
        // No digit was read when the index has not moved: "1..2" fails here at its second part.
        if (i == start || value >= 65536) return false;
        numbers[part] = static_cast<uint32_t>(value);
    }
    if (i != length) return false;
    // Copied only after the last check, so a refused text leaves out as it was.
    std::memcpy(out, numbers, sizeof numbers);
    return true;
}

bool version_text_valid(const char* text) {
    uint32_t numbers[3];
    return text && version_text_numbers(text, std::strlen(text), numbers);
}

bool version_text_take(const char* bytes, size_t length, std::string& out) {
    if (!bytes) return false;
    while (length > 0 && trailing_space(bytes[length - 1]))
        length--;
    uint32_t numbers[3];
    if (!version_text_numbers(bytes, length, numbers)) return false;
    out.assign(bytes, length);
    return true;
}

bool version_is_newer(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    size_t la = std::strlen(a), lb = std::strlen(b), i = 0, j = 0;
    for (;;) {
        uint64_t na = read_number(a, la, i);
        uint64_t nb = read_number(b, lb, j);
        if (na != nb) return na > nb;
        if (i < la && a[i] == '.' && j < lb && b[j] == '.') {
            i++;
            j++;
            continue;
        }
        // For "2.0-b" against "2.0-a" the numbers tie and "-b" against "-a" decides.
        return std::strcmp(a + i, b + j) > 0;
    }
}
