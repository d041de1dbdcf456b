// The host's version texts: exactly three decimal numbers, each below 65536, joined by two
// dots (nothing else: no sign, blank or suffix), at most 127 characters once trailing white
// space is gone. Read strictly, so "1. 2.3" or "1.+2.3" are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t VERSION_TEXT_MAX = 127;

// The three numbers of a valid version text; false (out untouched) for any other text.
bool version_text_numbers(const char* text, size_t length, uint32_t out[3]);
bool version_text_valid(const char* text);
// The bytes with trailing white space removed, when they are a valid version text.
bool version_text_take(const char* bytes, size_t length, std::string& out);
// a is newer than b: the leading numbers compared while equal and both go on with "."; then
// the rest of a compared byte by byte with the rest of b. 1.10.0 is newer than 1.9.9; 1.2 is
// not newer than 1.2.0.
bool version_is_newer(const char* a, const char* b);
