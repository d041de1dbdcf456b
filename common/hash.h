// Hashes for change stamps and keys, and Base64.
#pragma once

#include <cstddef>
#include <cstdint>

// Folds a value into a seed; the result is never 0.
uint64_t hash_combine(uint64_t seed, uint64_t value);
// 64-bit FNV-1a of the text's bytes (absent counts as ""); never 0.
uint64_t hash_string(const char* text);
// Standard Base64 with "=" padding as a new text (free() it); absent when out of memory.
char* base64_encode(const void* bytes, size_t n);
