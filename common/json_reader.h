// Reading JSON text: the checking grammar, the string decoder, a pull reader over arrays and
// objects, and the conversion into value trees. The system reads JSON (runtime output, old
// layout records) and never writes it.
//
// Text is given as a cursor and an end pointer; nothing needs a terminating NUL. Every function
// reports failure by false or NULL, leaves its cursor where it was and keeps no partial output.
#pragma once

#include "common/value_tree.h"

#include <cstddef>
#include <cstdint>

constexpr int JSON_SKIP_MAX_DEPTH = 33;  // json_skip_value fails at this depth
constexpr int JSON_PARSE_MAX_DEPTH = 65; // json_parse_value fails at this depth

// Over one array or object checked by json_enter.
struct JsonIterator {
    const char* cur;
    const char* end; // the position after the container
    char close;      // ']' or '}'
    bool first;
};

// Whitespace is space, tab, line feed and carriage return.
void json_skip_whitespace(const char*& cursor, const char* end);
// Checks and skips one string at the cursor.
bool json_scan_string(const char*& cursor, const char* end);
// Skips whitespace, then checks and skips one value; nested values are at depth + 1.
bool json_skip_value(const char*& cursor, const char* end, int depth);
// The value of four hexadecimal digits that the scanner has checked.
uint32_t json_hex4(const char* text);
// Decodes the string at the cursor into a new malloc()ed NUL-terminated text (free() it).
// Bytes other than escapes are copied unchecked; the escape of U+0000 and unpaired surrogates
// are refused.
bool json_read_string(const char*& cursor, const char* end, char** out);

// Checks the whole container at the cursor (at depth 1) and moves the cursor past it; the
// iterator starts behind the open character.
bool json_enter(JsonIterator& iterator, const char*& cursor, const char* end, char open,
                char close);
// True while there is another element or member; the iterator is then at it.
bool json_next(JsonIterator& iterator);
// The member name at the iterator (new malloc()ed text, NULL on failure); moves past the colon.
char* json_read_key(JsonIterator& iterator);
// True when the text, after leading whitespace, is exactly one array of exactly four elements
// and nothing after it. String elements are decoded into `out` (free() them), other elements
// leave their slot NULL; on failure every slot is NULL.
bool json_read_string_array4(const char* text, size_t length, char* out[4]);

// One value as a tree. A JSON null gives NULL with `*out_null` set (a success: the cursor moves
// past it); a failure gives NULL with it clear. Members and elements that are null are left
// out, a repeated member name replaces the earlier value, strings are made lossy (below).
ValueNode* json_parse_value(const char*& cursor, const char* end, int depth, bool* out_null);
// One value at depth 0 kept only when it is an object; text after it is not examined.
ValueNode* json_parse_object(const char* text, size_t length);

// A String of the bytes, where every byte that starts no valid UTF-8 character is replaced by
// U+FFFD (one replacement per bad byte).
ValueNode* value_new_string_lossy(const void* bytes, uint64_t length);
