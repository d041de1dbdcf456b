/*
 * Checks a detached Ed25519 signature with libsodium, one precondition after another, and stops at
 * the first that fails with its reason in `why`. On success `why` is left as it was.
 */
#include "daemon/product_update.h"

#include <sodium.h>

#include <cstring>

bool product_installer_signature_valid(const uint8_t* script, size_t script_length,
                                       const uint8_t* signature, size_t signature_length,
                                       const char* public_key_base64, std::string& why) {
    // A repeated call returns 1, not 0, so only a negative result is a failure.
    if (sodium_init() < 0) {
        why = "the signature library could not start";
        return false;
    }
    if (!public_key_base64 || !*public_key_base64) {
        why = "no update public key is configured";
        return false;
    }
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    size_t key_length = 0;
    // Blanks and line ends around or inside the base64 are skipped. A shorter key would decode
    // without error, so the length is compared too.
    if (sodium_base642bin(key, sizeof key, public_key_base64, std::strlen(public_key_base64),
                          " \t\r\n", &key_length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        key_length != sizeof key) {
        why = "the update public key is not the base64 of a 32-byte Ed25519 key";
        return false;
    }
    if (!signature || signature_length != crypto_sign_BYTES) {
        why = "the signature is not a 64-byte Ed25519 signature";
        return false;
    }
    if (crypto_sign_verify_detached(signature, script, script_length, key) != 0) {
        why = "the signature does not match";
        return false;
    }
    return true;
}
