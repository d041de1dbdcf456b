/*
 * Checks the bounded record writers, the allocation helpers and the path join by exact bytes and
 * exit codes. Cases that must end the process run under EXPECT_EXIT in a child process, so the
 * parent's record keeps its contents for the lines that follow.
 */
#include "windows/host/win_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

TEST(WinMemory, RecordWritersStayInsideTheirRecord) {
    ByteBuffer record = bytebuf_record_new(40);
    ASSERT_EQ(record.length, 40u);
    bytebuf_put_u64_or_exit(record, 32, 0x0102030405060708ull);
    EXPECT_EQ(bytebuf_load_u64(record.data + 32), 0x0102030405060708ull);
    EXPECT_EXIT(bytebuf_put_u64_or_exit(record, 33, 1), ::testing::ExitedWithCode(13), "");
    EXPECT_EXIT(bytebuf_put_u32_or_exit(record, 40, 1), ::testing::ExitedWithCode(13), "");
    // Adding the 8 bytes of the value to UINT64_MAX - 2 wraps to 5, which a plain comparison of
    // the sum with 40 would accept.
    EXPECT_EXIT(bytebuf_put_u64_or_exit(record, UINT64_MAX - 2, 1), ::testing::ExitedWithCode(13),
                "");
    EXPECT_EXIT(bytebuf_put_str_or_exit(record, 40, "x"), ::testing::ExitedWithCode(8), "");
    bytebuf_put_u32_or_exit(record, 36, 7);
    EXPECT_EQ(bytebuf_load_u32(record.data + 36), 7u);
    bytebuf_put_str_or_exit(record, 0, nullptr);
    // The slot at 8 receives offset 40 and length 3, while the text itself goes behind the 40
    // fixed bytes.
    bytebuf_put_str_or_exit(record, 8, "abc");
    EXPECT_EQ(bytebuf_load_u32(record.data + 8), 40u);
    EXPECT_EQ(bytebuf_load_u32(record.data + 12), 3u);
    EXPECT_EQ(std::memcmp(record.data + 40, "abc", 3), 0);
}

TEST(WinMemory, ImpossibleAllocationEndsTheProcess) {
    EXPECT_EXIT(win_xstrndup("", SIZE_MAX), ::testing::ExitedWithCode(8), "^Out of memory\\.\n$");
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer its own allocator reports the size instead of returning null.
    EXPECT_EXIT(win_xmalloc(SIZE_MAX / 2), ::testing::ExitedWithCode(8), "^Out of memory\\.\n$");
#endif
}

TEST(WinMemory, TextsAndJoins) {
    char* joined = win_path_join("C:\\Users\\u/", "a/b");
    EXPECT_STREQ(joined, "C:\\Users\\u//a/b");
    std::free(joined);
    // A request for zero bytes still yields a block whose first byte can be read and is zero.
    char* empty = static_cast<char*>(win_xmalloc(0));
    EXPECT_EQ(empty[0], 0);
    std::free(empty);
    char* copy = win_xstrdup(nullptr);
    EXPECT_STREQ(copy, "");
    std::free(copy);
}
