/*
 * Exercises small text helpers at their edges: null and empty input, full buffers, length limits
 * and bytes above 0x7f. Copies made by the duplicating helpers belong to the caller, who releases
 * them with free.
 */
#include "common/str_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(StrUtil, CopyOneLine) {
    char buffer[8];
    // CR and LF are replaced one by one, so a CRLF pair leaves two spaces. The longer text below
    // is cut to seven characters to leave room for the NUL.
    str_copy_one_line("a\r\nb\nc", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "a  b c");
    str_copy_one_line("0123456789", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "0123456");
    str_copy_one_line(nullptr, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
}

TEST(StrUtil, Duplicates) {
    char* copy = str_dup("text");
    EXPECT_STREQ(copy, "text");
    std::free(copy);
    copy = str_dup(nullptr);
    EXPECT_STREQ(copy, "");
    std::free(copy);
    // Here null stays null, whereas str_dup turns it into an allocated empty string. An empty text
    // is still copied by both.
    EXPECT_EQ(str_dup_or_null(nullptr), nullptr);
    copy = str_dup_or_null("");
    EXPECT_STREQ(copy, "");
    std::free(copy);

    EXPECT_EQ(str_dup_unless_data_uri(nullptr), nullptr);
    EXPECT_EQ(str_dup_unless_data_uri(""), nullptr);
    EXPECT_EQ(str_dup_unless_data_uri("data:image/png;base64,AAAA"), nullptr);
    copy = str_dup_unless_data_uri("/icons/app.png");
    EXPECT_STREQ(copy, "/icons/app.png");
    std::free(copy);
}

TEST(StrUtil, Classes) {
    for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
        EXPECT_TRUE(str_is_space(c)) << c;
    // 8 and 14 lie just outside the range from tab (9) to carriage return (13).
    for (int c : {int('a'), 0, 8, 14, 0xa0})
        EXPECT_FALSE(str_is_space(c)) << c;

    // 64 characters is the longest token accepted; one more is refused.
    std::string longest(64, '1');
    EXPECT_TRUE(str_is_version_token("1.2.3-rc_1+build"));
    EXPECT_TRUE(str_is_version_token(longest.c_str()));
    EXPECT_FALSE(str_is_version_token((longest + "1").c_str()));
    EXPECT_FALSE(str_is_version_token(""));
    EXPECT_FALSE(str_is_version_token(nullptr));
    EXPECT_FALSE(str_is_version_token("1.2 3"));
    EXPECT_FALSE(str_is_version_token("1/2"));
}

TEST(StrUtil, SortAndFreeArrays) {
    const char* sources[] = {"b", "\xc3\xa9", "B", "a", "ab"};
    size_t n = sizeof sources / sizeof sources[0];
    char** texts = static_cast<char**>(std::malloc(n * sizeof(char*)));
    for (size_t i = 0; i < n; i++)
        texts[i] = str_dup(sources[i]);
    // qsort hands over pointers to the elements, so the comparison receives the address of each
    // char*, not the text itself.
    std::qsort(texts, n, sizeof(char*), str_compare_ptrs);
    const char* sorted[] = {"B", "a", "ab", "b", "\xc3\xa9"}; // byte order: bytes >= 0x80 last
    for (size_t i = 0; i < n; i++)
        EXPECT_STREQ(texts[i], sorted[i]);
    str_array_free(texts, n);
    // A null array must be accepted whatever the count says.
    str_array_free(nullptr, 3);
}

TEST(StrUtil, ErrnoTexts) {
    EXPECT_EQ(errno_text(ENOENT), std::strerror(ENOENT));
    EXPECT_EQ(errno_message("failed to open /x: ", ENOENT),
              std::string("failed to open /x: ") + std::strerror(ENOENT));
    EXPECT_EQ(errno_message(nullptr, EACCES), std::strerror(EACCES));
}
