// Hashes for change stamps and keys, and Base64.
#pragma once

#include <cstddef>
#include <cstdint>

// Folds a value into a seed; the result is never 0.
uint64_t hash_combine(uint64_t seed, uint64_t value);
// FNV-1a offset basis: the seed of hashes built from FNV-1a steps.
constexpr uint64_t HASH_FNV_OFFSET = 0xcbf29ce484222325ull;
// 64-bit FNV-1a of the bytes; never 0.
uint64_t hash_bytes(const void* bytes, size_t n);
// hash_bytes of the text's bytes (absent counts as "").
uint64_t hash_string(const char* text);
// Standard Base64 with "=" padding as a new text (free() it); absent when out of memory.
char* base64_encode(const void* bytes, size_t n);
// SHA-256 (FIPS 180-4) of the bytes: the 32 raw digest bytes, or 64 lower-case hex digits and
// a NUL. The digest comes from the platform's crypto library (libsodium; the system's hashing
// service on Windows); false, with out left empty, when that fails.
bool sha256_digest(const void* bytes, size_t n, uint8_t out[32]);
bool sha256_hex(const void* bytes, size_t n, char out[65]);
