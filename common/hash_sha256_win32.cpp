#include "common/hash.h"

#include <windows.h>

#include <bcrypt.h>

namespace {

// The algorithm handle is opened once and kept: BCrypt handles may be shared between threads.
BCRYPT_ALG_HANDLE sha256_algorithm() {
    static BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
            return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
        return handle;
    }();
    return algorithm;
}

} // namespace

bool sha256_digest(const void* bytes, size_t n, uint8_t out[32]) {
    BCRYPT_ALG_HANDLE algorithm = sha256_algorithm();
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!algorithm || BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
        return false;
    bool ok = true;
    const auto* at = static_cast<const uint8_t*>(bytes);
    // BCryptHashData takes a ULONG length: larger inputs go in pieces.
    while (ok && n > 0) {
        ULONG piece = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
        ok = BCryptHashData(hash, const_cast<PUCHAR>(at), piece, 0) == 0;
        at += piece;
        n -= piece;
    }
    ok = ok && BCryptFinishHash(hash, out, 32, 0) == 0;
    BCryptDestroyHash(hash);
    return ok;
}
