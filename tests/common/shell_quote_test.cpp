/*
 * Checks two ways of turning text into one shell word. str_shell_quote fills a buffer of fixed
 * size and quotes even plain words, while bytebuf_append_shell_word adds to a ByteBuffer and
 * leaves plain words bare. Both turn an absent text into ''.
 */
#include "common/shell_quote.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(ShellQuote, QuotesWholeWordsOnly) {
    const struct {
        const char* text;
        // Counts the closing NUL: it's becomes nine characters, so 10 is enough and 9 fails with
        // an empty result.
        size_t size;
        bool ok;
        const char* out;
    } cases[] = {
        {"abc", 64, true, "'abc'"},
        {nullptr, 64, true, "''"},
        {"it's", 64, true, "'it'\\''s'"},
        {"abc", 6, true, "'abc'"}, // exactly the word and its NUL
        {"abc", 5, false, ""},     // one byte short: no shortened word
        {"it's", 10, true, "'it'\\''s'"},
        {"it's", 9, false, ""}, // the escape itself must not be cut
        {"", 3, true, "''"},
        {"", 2, false, ""},
        {"a;rm -rf /", 8, false, ""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(str_shell_quote(c.text, buffer, c.size), c.ok) << (c.text ? c.text : "(absent)");
        EXPECT_STREQ(buffer, c.out) << (c.text ? c.text : "(absent)") << " size " << c.size;
    }
    char none[1] = {'X'};
    // With a size of 0 there is no room even for the NUL, so the byte must stay untouched.
    EXPECT_FALSE(str_shell_quote("a", none, 0));
    EXPECT_EQ(none[0], 'X');
}

TEST(ShellQuote, AppendShellWord) {
    const struct {
        const char* text;
        const char* word;
    } cases[] = {
        {"", "''"},
        {nullptr, "''"},
        {"/tmp/a.b", "/tmp/a.b"},
        {"user@host:1,2+3=4%5_-", "user@host:1,2+3=4%5_-"},
        {"it's", "'it'\"'\"'s'"},
        {"a b", "'a b'"},
        {"$HOME", "'$HOME'"},
        {"x\ny", "'x\ny'"},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer;
        // Text already in the buffer must survive, with the word added after it.
        ASSERT_TRUE(bytebuf_append_str(buffer, "cmd "));
        ASSERT_TRUE(bytebuf_append_shell_word(buffer, c.text));
        EXPECT_EQ(std::string(buffer.c_str()), std::string("cmd ") + c.word);
    }
}
