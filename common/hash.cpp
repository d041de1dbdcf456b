/*
 * Computes small non-cryptographic hashes, Base64 text and SHA-256 hex. The two 64-bit hashes turn
 * a result of 0 into 1, and hash_string relies on hash_bytes for this. sha256_hex only formats
 * what sha256_digest, implemented per platform, produces.
 */
#include "common/hash.h"

#include <cstdlib>
#include <cstring>

uint64_t hash_combine(uint64_t seed, uint64_t value) {
    uint64_t t = value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    uint64_t result = seed ^ t;
    // With seed 0, the value 2^64 - 0x9E3779B97F4A7C15 wraps t to 0, so 1 is returned.
    return result ? result : 1;
}

uint64_t hash_bytes(const void* bytes, size_t n) {
    uint64_t hash = HASH_FNV_OFFSET;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; i++) {
        hash ^= p[i];
        hash *= 0x100000001B3ull;
    }
    return hash ? hash : 1;
}

uint64_t hash_string(const char* text) {
    return text ? hash_bytes(text, std::strlen(text)) : hash_bytes("", 0);
}

char* base64_encode(const void* bytes, size_t n) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Keeps the size below from wrapping: at this limit (n + 2) / 3 * 4 + 1 still fits in size_t.
    // For n = 4 it gives 9, two groups and the NUL.
    if (n > (SIZE_MAX - 1) / 4 * 3 - 2) return nullptr;
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    char* out = static_cast<char*>(std::malloc((n + 2) / 3 * 4 + 1));
    if (!out) return nullptr;
    char* at = out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < n) group |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < n) group |= in[i + 2];
        *at++ = alphabet[(group >> 18) & 63];
        *at++ = alphabet[(group >> 12) & 63];
        *at++ = i + 1 < n ? alphabet[(group >> 6) & 63] : '=';
        *at++ = i + 2 < n ? alphabet[group & 63] : '=';
    }
    *at = '\0';
    return out;
}

bool sha256_hex(const void* bytes, size_t n, char out[65]) {
    static const char digits[] = "0123456789abcdef";
    uint8_t digest[32];
    // Set before the digest is tried, so a failure leaves an empty text.
    out[0] = '\0';
    if (!sha256_digest(bytes, n, digest)) return false;
    for (int i = 0; i < 32; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[64] = '\0';
    return true;
}
