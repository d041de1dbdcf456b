#include "common/hash.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(Hash, CombineKnownValuesAndNeverZero) {
    EXPECT_EQ(hash_combine(0, 0), 0x9E3779B97F4A7C15ull);
    uint64_t seed = 0x1234;
    uint64_t t = 7 + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    EXPECT_EQ(hash_combine(seed, 7), seed ^ t);
    // A value chosen so that seed XOR t is 0: the combined hash must still not be 0.
    uint64_t cancelling = seed - 0x9E3779B97F4A7C15ull - (seed << 6) - (seed >> 2);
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
    const unsigned char high[] = {0xfb, 0xff, 0xbf};
    char* encoded = base64_encode(high, sizeof high);
    EXPECT_STREQ(encoded, "+/+/");
    std::free(encoded);
}
