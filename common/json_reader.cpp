/*
 * Validates, decodes and converts JSON held between two pointers. The scanner, json_skip_value
 * with its helpers, checks the grammar without allocating and moves the caller's cursor only on
 * success. The string decoder and the iterator then walk text that the scanner has accepted, which
 * is why they test less themselves. The tree builder walks objects and arrays on its own, more
 * leniently about trailing commas, and calls the scanner for strings and scalars. Nesting is
 * limited by a depth argument passed down through the recursion.
 */
#include "common/json_reader.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void skip_digits(const char*& p, const char* end) {
    while (p < end && is_digit(*p))
        p++;
}

// Accepts -0, 0.5 and 1e+9; refuses +1, .5, 1. and 1e, because a digit must follow the sign, the
// point and the exponent mark.
bool skip_number(const char*& cursor, const char* end) {
    const char* p = cursor;
    if (p < end && *p == '-') p++;
    if (p == end || !is_digit(*p)) return false;
    // A leading zero ends the integer part. For 012 the skip succeeds behind the 0, and a
    // surrounding container then fails because 1 is neither a comma nor its close character.
    if (*p++ != '0') skip_digits(p, end);
    if (p < end && *p == '.') {
        if (++p == end || !is_digit(*p)) return false;
        skip_digits(p, end);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        if (++p < end && (*p == '+' || *p == '-')) p++;
        if (p == end || !is_digit(*p)) return false;
        skip_digits(p, end);
    }
    cursor = p;
    return true;
}

// The length is compared first so that memcmp stays inside the text. What follows the word is left
// to the caller: in [truex] the container fails at the x.
bool skip_word(const char*& cursor, const char* end, const char* word) {
    size_t length = std::strlen(word);
    if (static_cast<size_t>(end - cursor) < length || std::memcmp(cursor, word, length) != 0)
        return false;
    cursor += length;
    return true;
}

// After the open character: members or elements separated by commas, no trailing comma.
bool skip_container(const char*& cursor, const char* end, int depth, bool object) {
    const char close = object ? '}' : ']';
    const char* p = cursor + 1;
    json_skip_whitespace(p, end);
    // `first` allows the close character only directly behind the open one. After a comma the loop
    // demands another entry, so [1,] fails when the value check meets the bracket.
    for (bool first = true;; first = false) {
        if (first && p < end && *p == close) break;
        if (object) {
            if (!json_scan_string(p, end)) return false;
            json_skip_whitespace(p, end);
            if (p == end || *p != ':') return false;
            p++;
        }
        // Recursion back into json_skip_value, whose depth test bounds the stack used by nested
        // input.
        if (!json_skip_value(p, end, depth + 1)) return false;
        json_skip_whitespace(p, end);
        if (p < end && *p == close) break;
        if (p == end || *p != ',') return false;
        p++;
        json_skip_whitespace(p, end);
    }
    cursor = p + 1;
    return true;
}

char simple_escape(char letter) {
    switch (letter) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return letter; // the quote, the backslash and the slash stand for themselves
    }
}

// Expects a code point up to 0x10FFFF. U+20AC takes the three-byte branch and becomes E2 82 AC.
// The output is never longer than the escape it came from: at most 3 bytes for 6 characters and 4
// bytes for a pair of 12.
size_t put_utf8(char* out, uint32_t point) {
    if (point < 0x80) {
        out[0] = static_cast<char>(point);
        return 1;
    }
    if (point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (point >> 6));
        out[1] = static_cast<char>(0x80 | (point & 0x3F));
        return 2;
    }
    if (point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (point >> 12));
        out[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (point >> 18));
    out[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (point & 0x3F));
    return 4;
}

// A u escape at `s` (already checked by the scanner), with a surrogate pair taken whole;
// `close` is the string's final quote. Gives the code point, or 0 when it is refused.
uint32_t read_u_escape(const char*& s, const char* close) {
    uint32_t point = json_hex4(s + 2);
    s += 6;
    // A low surrogate with no high one before it.
    if (point >= 0xDC00 && point <= 0xDFFF) return 0;
    if (point < 0xD800 || point > 0xDBFF) return point; // U+0000 gives 0: refused as well
    // `s` is already past the first escape; the second half needs six more characters before the
    // final quote.
    if (close - s < 6 || s[0] != '\\' || s[1] != 'u') return 0;
    uint32_t low = json_hex4(s + 2);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    s += 6;
    // D83D DE00 gives 61 * 1024 + 512 + 65536 = 0x1F600. The sum is at least 0x10000, so it cannot
    // be confused with the 0 that means refusal.
    return (point - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
}

// Decodes the raw string between `s` and its final quote into `out` (room for the raw size).
bool decode_string(const char* s, const char* close, char* out) {
    size_t n = 0;
    // Looking ahead at s[1] and the hex digits needs no bounds test: the scanner has accepted the
    // string, so each backslash starts a complete escape before `close`.
    while (s < close) {
        if (*s != '\\') {
            out[n++] = *s++;
        } else if (s[1] != 'u') {
            out[n++] = simple_escape(s[1]);
            s += 2;
        } else {
            uint32_t point = read_u_escape(s, close);
            if (point == 0) return false;
            n += put_utf8(out + n, point);
        }
    }
    out[n] = 0;
    return true;
}

// ---- JSON to value tree

ValueNode* parse_string(const char*& cursor, const char* end) {
    char* text = nullptr;
    if (!json_read_string(cursor, end, &text)) return nullptr;
    // strlen finds the true length, because raw control bytes are refused by the scanner and
    // U+0000 escapes by the decoder. Bytes that are not valid UTF-8 were copied as they are and
    // get replaced here.
    ValueNode* node = value_new_string_lossy(text, std::strlen(text));
    std::free(text);
    return node;
}

ValueNode* parse_number(const char* start, const char* stop) {
    int64_t integer = 0;
    auto whole = std::from_chars(start, stop, integer);
    // Integers beyond 64 bits are pinned to the nearest limit instead of turning into a double:
    // 9223372036854775808 gives INT64_MAX.
    if (whole.ptr == stop && whole.ec == std::errc::result_out_of_range)
        return value_new_int(*start == '-' ? INT64_MIN : INT64_MAX);
    if (whole.ptr == stop && whole.ec == std::errc()) return value_new_int(integer);
    double number = 0;
    auto real = std::from_chars(start, stop, number);
    if (real.ptr != stop) return nullptr;
    if (real.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the C conversion's overflow or underflow value.
        char text[48];
        // strtod needs a terminator, which the source text may lack, hence the copy. It fits
        // because parse_scalar turns away numbers of 48 characters or more. 1e999 becomes
        // infinity.
        std::memcpy(text, start, static_cast<size_t>(stop - start));
        text[stop - start] = 0;
        number = std::strtod(text, nullptr);
    } else if (real.ec != std::errc()) {
        return nullptr;
    }
    ValueNode* node = value_new(ValueKind::Double);
    if (node) node->number = number;
    return node;
}

ValueNode* parse_scalar(const char*& cursor, const char* end, bool* out_null) {
    const char* stop = cursor;
    // Once the scanner has accepted the whole scalar, its first character is enough to tell null,
    // true, false and numbers apart. Depth 0 will do, as a scalar does not nest.
    if (!json_skip_value(stop, end, 0)) return nullptr;
    ValueNode* node = nullptr;
    // The node stays NULL, and only the flag separates this from a failure; the cursor still moves
    // at the end.
    if (*cursor == 'n') {
        if (out_null) *out_null = true;
    } else if (*cursor == 't' || *cursor == 'f') {
        node = value_new(ValueKind::Bool);
        if (!node) return nullptr;
        node->flag = *cursor == 't';
    } else if (stop - cursor >= 48 || !(node = parse_number(cursor, stop))) {
        return nullptr;
    }
    cursor = stop;
    return node;
}

// One member or element of `container` at the cursor: a null value is left out.
bool parse_entry(const char*& p, const char* end, int depth, ValueNode* container) {
    bool object = container->kind == ValueKind::Object;
    char* name = nullptr;
    if (object) {
        if (p == end || *p != '"' || !json_read_string(p, end, &name)) return false;
        json_skip_whitespace(p, end);
        // Names are held to a stricter rule than values: invalid UTF-8 in a name fails the parse,
        // while in a value it is replaced.
        if (p == end || *p != ':' || !str_utf8_valid(name, std::strlen(name))) {
            std::free(name);
            return false;
        }
        p++;
    }
    ValueText owned_name(name);
    bool is_null = false;
    ValueNode* value = json_parse_value(p, end, depth + 1, &is_null);
    // NULL with the flag set means a JSON null, which is dropped: [1,null,2] gives two elements. A
    // null member also leaves an earlier member of the same name in place.
    if (!value) return is_null;
    if (object) return value_object_set(container, name, value);
    return value_array_push(container, value);
}

// After the open character; a trailing comma before the close character is accepted.
ValueNode* parse_container(const char*& cursor, const char* end, int depth) {
    bool object = *cursor == '{';
    const char close = object ? '}' : ']';
    ValuePtr node(object ? value_new_object() : value_new_array());
    if (!node) return nullptr;
    const char* p = cursor + 1;
    json_skip_whitespace(p, end);
    // The close character is tested again after each comma, which is what lets [1,] pass; [,]
    // still fails, as parse_entry finds no value. At the end of the text the loop is entered and
    // parse_entry fails, so an unclosed container is refused.
    while (p == end || *p != close) {
        if (!parse_entry(p, end, depth, node.get())) return nullptr;
        json_skip_whitespace(p, end);
        if (p < end && *p == close) break;
        if (p == end || *p != ',') return nullptr;
        p++;
        json_skip_whitespace(p, end);
    }
    cursor = p + 1;
    // Until this point `node` owns the partial tree, so the early returns above discard it.
    return node.release();
}

void free_slots(char* out[4]) {
    for (int i = 0; i < 4; i++) {
        std::free(out[i]);
        out[i] = nullptr;
    }
}

} // namespace

void json_skip_whitespace(const char*& cursor, const char* end) {
    while (cursor < end &&
           (*cursor == ' ' || *cursor == '\t' || *cursor == '\n' || *cursor == '\r'))
        cursor++;
}

bool json_scan_string(const char*& cursor, const char* end) {
    if (cursor == end || *cursor != '"') return false;
    for (const char* p = cursor + 1; p < end;) {
        // Compared as unsigned: with a signed char, bytes from 0x80 up would be negative and be
        // taken for control characters.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            cursor = p + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            p++;
            continue;
        }
        if (++p == end) return false;
        if (*p == 'u') {
            // `p` is at the u, so four digits must follow it. Surrogate pairing is left to the
            // decoder, so a string may be skipped successfully here and still be refused by
            // json_read_string.
            if (end - p < 5 || !is_hex(p[1]) || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]))
                return false;
            p += 5;
        } else if (std::strchr("\"\\/bfnrt", *p) && *p) {
            // strchr also matches the list's own terminator, so the extra test on `*p` keeps a NUL
            // byte after the backslash from passing.
            p++;
        } else {
            return false;
        }
    }
    return false;
}

// Started at depth 0, 33 nested empty arrays pass and a 34th fails.
bool json_skip_value(const char*& cursor, const char* end, int depth) {
    if (depth >= JSON_SKIP_MAX_DEPTH) return false;
    const char* p = cursor;
    json_skip_whitespace(p, end);
    if (p == end) return false;
    bool ok;
    switch (*p) {
    case '"':
        ok = json_scan_string(p, end);
        break;
    case '{':
        ok = skip_container(p, end, depth, true);
        break;
    case '[':
        ok = skip_container(p, end, depth, false);
        break;
    case 't':
        ok = skip_word(p, end, "true");
        break;
    case 'f':
        ok = skip_word(p, end, "false");
        break;
    case 'n':
        ok = skip_word(p, end, "null");
        break;
    // Anything that opens no other kind of value is tried as a number, so stray characters are
    // refused there.
    default:
        ok = skip_number(p, end);
        break;
    }
    if (ok) cursor = p;
    return ok;
}

// Setting bit 0x20 folds A to F onto a to f, so 'C' and 'c' both give 12. Other characters yield
// meaningless digits, hence the need for prior checking.
uint32_t json_hex4(const char* text) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
        char c = text[i];
        uint32_t digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        value = (value << 4) | digit;
    }
    return value;
}

bool json_read_string(const char*& cursor, const char* end, char** out) {
    const char* after = cursor;
    if (!json_scan_string(after, end)) return false;
    const char* close = after - 1;
    size_t raw = static_cast<size_t>(close - (cursor + 1));
    // The raw length plus the terminator is enough, since no escape decodes to more bytes than it
    // occupies.
    char* text = static_cast<char*>(std::malloc(raw + 1));
    if (!text) return false;
    if (!decode_string(cursor + 1, close, text)) {
        std::free(text);
        return false;
    }
    *out = text;
    cursor = after;
    return true;
}

bool json_enter(JsonIterator& iterator, const char*& cursor, const char* end, char open,
                char close) {
    const char* p = cursor;
    json_skip_whitespace(p, end);
    if (p == end || *p != open) return false;
    const char* after = p;
    // Validates the whole container before the first element is handed out. The cursor ends up
    // behind it, so the caller may abandon the iterator halfway and still continue after the
    // container.
    if (!json_skip_value(after, end, 1)) return false;
    iterator = JsonIterator{p + 1, after, close, true};
    cursor = after;
    return true;
}

// The caller must read or skip the current element between calls; otherwise the iterator stays put
// and reports the same one again. In [1,2] the second call steps over the comma to 2, and the
// third stops at the bracket.
bool json_next(JsonIterator& iterator) {
    json_skip_whitespace(iterator.cur, iterator.end);
    if (!iterator.first && iterator.cur < iterator.end && *iterator.cur == ',') {
        iterator.cur++;
        json_skip_whitespace(iterator.cur, iterator.end);
    }
    iterator.first = false;
    return iterator.cur < iterator.end && *iterator.cur != iterator.close;
}

// Leaves the iterator at the member's value, which must be consumed before the next json_next. On
// failure the iterator does not move.
char* json_read_key(JsonIterator& iterator) {
    const char* p = iterator.cur;
    char* key = nullptr;
    if (!json_read_string(p, iterator.end, &key)) return nullptr;
    json_skip_whitespace(p, iterator.end);
    if (p == iterator.end || *p != ':') {
        std::free(key);
        return nullptr;
    }
    p++;
    json_skip_whitespace(p, iterator.end);
    iterator.cur = p;
    return key;
}

bool json_read_string_array4(const char* text, size_t length, char* out[4]) {
    for (int i = 0; i < 4; i++)
        out[i] = nullptr;
    if (!text) return false;
    const char* p = text;
    const char* end = text + length;
    JsonIterator it;
    if (!json_enter(it, p, end, '[', ']') || p != end) return false;
    int count = 0;
    while (json_next(it)) {
        // The count is tested first, because a fifth string would otherwise be stored past out[3].
        // Elements sit at depth 2, as json_enter puts the array itself at depth 1.
        bool ok = count < 4 && (*it.cur == '"' ? json_read_string(it.cur, it.end, &out[count])
                                               : json_skip_value(it.cur, it.end, 2));
        if (!ok) break;
        count++;
    }
    // A fifth element breaks the loop with count at 4, but the iterator then stands on that
    // element and not on the bracket, so the array is refused and the decoded strings are freed.
    if (count == 4 && it.cur < it.end && *it.cur == ']') return true;
    free_slots(out);
    return false;
}

ValueNode* json_parse_value(const char*& cursor, const char* end, int depth, bool* out_null) {
    if (out_null) *out_null = false;
    if (depth >= JSON_PARSE_MAX_DEPTH) return nullptr;
    const char* p = cursor;
    json_skip_whitespace(p, end);
    if (p == end) return nullptr;
    ValueNode* node;
    if (*p == '{' || *p == '[')
        node = parse_container(p, end, depth);
    else if (*p == '"')
        node = parse_string(p, end);
    else
        node = parse_scalar(p, end, out_null);
    // A NULL node moves the cursor only when the flag marks it as a JSON null; without `out_null`,
    // a null looks the same as a failure.
    if (node || (out_null && *out_null)) cursor = p;
    return node;
}

ValueNode* json_parse_object(const char* text, size_t length) {
    if (!text) return nullptr;
    const char* p = text;
    ValueNode* node = json_parse_value(p, text + length, 0, nullptr);
    // Other kinds of value parse successfully and have to be freed before they are refused.
    if (node && node->kind != ValueKind::Object) {
        value_free(node);
        return nullptr;
    }
    return node;
}

// Valid input is passed on directly. Otherwise one pass measures and a second writes, and both
// must step identically or the buffer size would be wrong. The bytes 61 FF 62 measure 1 + 3 + 1 =
// 5.
ValueNode* value_new_string_lossy(const void* bytes, uint64_t length) {
    if (str_utf8_valid(bytes, length)) return value_new_data(ValueKind::String, bytes, length);
    const uint8_t* s = static_cast<const uint8_t*>(bytes);
    uint64_t size = 0;
    for (uint64_t i = 0; i < length;) {
        int n = str_utf8_char_length(s + i, length - i);
        size += n ? n : 3;
        i += n ? n : 1;
    }
    if (size >= SIZE_MAX) return nullptr;
    char* out = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    // The node is created only if the buffer exists, so on failure the buffer is the one thing
    // left to free.
    ValueNode* node = out ? value_new(ValueKind::String) : nullptr;
    if (!node) {
        std::free(out);
        return nullptr;
    }
    uint64_t used = 0;
    for (uint64_t i = 0; i < length;) {
        int n = str_utf8_char_length(s + i, length - i);
        if (n)
            std::memcpy(out + used, s + i, static_cast<size_t>(n));
        else
            std::memcpy(out + used, "\xEF\xBF\xBD", 3);
        used += n ? n : 3;
        i += n ? n : 1;
    }
    // The node receives the buffer itself, which has no terminator; its length is `size`.
    node->data = ValueData{out, size};
    return node;
}
