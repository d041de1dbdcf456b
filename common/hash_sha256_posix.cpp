/*
 * Computes SHA-256 through libsodium; a failed first sodium_init makes every later call fail.
 */
#include "common/hash.h"

#include <sodium.h>

bool sha256_digest(const void* bytes, size_t n, uint8_t out[32]) {
    static const bool ready = sodium_init() >= 0;
    return ready && crypto_hash_sha256(out, static_cast<const unsigned char*>(bytes), n) == 0;
}
