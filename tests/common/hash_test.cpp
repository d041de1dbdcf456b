/*
 * Compares the hash, Base64 and SHA-256 helpers with published or hand-computed results, so a
 * change in output shows up at once.
 */
#include "common/hash.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(Hash, CombineKnownValuesAndNeverZero) {
    EXPECT_EQ(hash_combine(0, 0), 0x9E3779B97F4A7C15ull);
    uint64_t seed = 0x1234;
    // Repeats the mixing step in wrapping 64-bit arithmetic; with seed and value both 0 only the
    // constant is left, as the check above expects.
    uint64_t t = 7 + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    EXPECT_EQ(hash_combine(seed, 7), seed ^ t);
    // A value chosen so that seed XOR t is 0: the combined hash must still not be 0.
    uint64_t cancelling = seed - 0x9E3779B97F4A7C15ull - (seed << 6) - (seed >> 2);
    // The added terms cancel down to the seed itself, the XOR gives 0, and 1 comes back in its
    // place.
    EXPECT_EQ(hash_combine(seed, cancelling), 1u);
}

TEST(Hash, StringIsFnv1a) {
    EXPECT_EQ(hash_string(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(hash_string(nullptr), 0xcbf29ce484222325ull);
    EXPECT_EQ(hash_string("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(hash_string("foobar"), 0x85944171f73967e8ull);
    // Bytes hash the same way, NUL bytes included.
    EXPECT_EQ(hash_bytes("foobar", 6), 0x85944171f73967e8ull);
    EXPECT_EQ(hash_bytes(nullptr, 0), HASH_FNV_OFFSET);
    // A hash that stopped at the NUL would make these two equal.
    EXPECT_NE(hash_bytes("a\0b", 3), hash_bytes("a", 1));
}

TEST(Hash, Base64Rfc4648Vectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char* encoded = base64_encode(c.in, std::strlen(c.in));
        ASSERT_NE(encoded, nullptr);
        EXPECT_STREQ(encoded, c.out) << c.in;
        std::free(encoded);
    }
    // These 24 bits split into 62, 63, 62, 63, which reach the last two characters of the
    // alphabet, + and /.
    const unsigned char high[] = {0xfb, 0xff, 0xbf};
    char* encoded = base64_encode(high, sizeof high);
    EXPECT_STREQ(encoded, "+/+/");
    std::free(encoded);
}

TEST(Sha256, KnownDigestsAcrossBlockBoundaries) {
    std::string million(1000000, 'a');
    // At 56 bytes, the 0x80 marker and the 8-byte length need 65 bytes, so padding spills into a
    // second 64-byte block. The million bytes fill exactly 15625 blocks.
    std::string fifty_six = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {fifty_six, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // 64 hex digits and the closing NUL.
        char hex[65];
        ASSERT_TRUE(sha256_hex(c.in.data(), c.in.size(), hex));
        EXPECT_STREQ(hex, c.out) << c.in.size();
    }
}
