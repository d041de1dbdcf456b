// Small text helpers. New texts are malloc()ed (free() them); absent means nullptr.
#pragma once

#include <cstddef>
#include <string>

// Copy with CR and LF turned into spaces, cut to size - 1 bytes; absent gives "".
void str_copy_one_line(const char* text, char* buffer, size_t size);
// A copy of the text (absent copies as ""); absent when out of memory.
char* str_dup(const char* text);
// A copy, keeping an absent text absent.
char* str_dup_or_null(const char* text);
// A copy of a non-empty text that does not begin with "data:"; else absent.
char* str_dup_unless_data_uri(const char* text);
// Space and the control characters 9 to 13.
bool str_is_space(int c);
// The text without white space (str_is_space) at either end.
std::string str_trimmed(const char* text, size_t length);
// 1 to 64 characters, each an ASCII letter, digit, '+', '-', '.' or '_'.
bool str_is_version_token(const char* text);
// qsort() comparison of two `const char*` elements by byte order (absent sorts as "").
int str_compare_ptrs(const void* a, const void* b);
// Free every text and the array.
void str_array_free(char** texts, size_t n);

// The system's text for an errno value.
std::string errno_text(int code);
// prefix + errno_text(code): "failed to open x: " and the reason.
std::string errno_message(const char* prefix, int code);
