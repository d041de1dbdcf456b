/*
 * Checks how version texts are validated, trimmed, split into numbers and compared, with tables of
 * inputs and no server or files.
 */
#include "windows/host/version_text.h"

#include <gtest/gtest.h>

#include <string>

// Leading zeros are accepted, and 65535 is the highest value of each part. The 20-digit number
// does not fit in 64 bits and must be refused, not wrapped.
TEST(VersionText, ReadsOnlyThreeNumbersBelow65536) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"0.2.18", true},
        {"65535.65535.65535", true},
        {"007.0.1", true},
        {"65536.0.0", false},
        {"1.2.3a", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"1. 2.3", false},
        {"1.+2.3", false},
        {"-1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"1..3", false},
        {".1.2", false},
        {"1.2.", false},
        {"", false},
        {"99999999999999999999.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(version_text_valid(c.text), c.valid) << c.text;
    // 4 + 126 = 130 characters. The last part is just zero, so only the length can refuse it.
    std::string long_text = "1.2." + std::string(126, '0');
    EXPECT_FALSE(version_text_valid(long_text.c_str())) << "over 127 characters";
}

TEST(VersionText, TakeRemovesOnlyTrailingWhiteSpace) {
    std::string out = "kept";
    EXPECT_TRUE(version_text_take("1.2.3\r\n \t", 9, out));
    EXPECT_EQ(out, "1.2.3");
    out = "kept";
    EXPECT_FALSE(version_text_take(" 1.2.3", 6, out));
    // The length 6 includes the zero byte.
    EXPECT_FALSE(version_text_take("1.2.3\0", 6, out)) << "a zero byte is no white space";
    EXPECT_EQ(out, "kept");
    uint32_t n[3] = {};
    // Length 8 ends after "10.20.30", so the letters must not be read.
    ASSERT_TRUE(version_text_numbers("10.20.30xyz", 8, n));
    EXPECT_EQ(n[0], 10u);
    EXPECT_EQ(n[1], 20u);
    EXPECT_EQ(n[2], 30u);
}

// 0.2.18 beats 0.2.9 because 18 > 9, although text order says otherwise. Equal versions are not
// newer.
TEST(VersionText, NewerComparesNumbersThenTheRest) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false}, {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", true},    {"1.2.3", "1.2.3", false},  {"2.0.0", "1.99.99", true},
        {"0.2.18", "0.2.9", true}, {"1.2.3b", "1.2.3a", true}, {"", "0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}
