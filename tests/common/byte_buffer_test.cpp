/*
 * Exercises the buffer that messages are built in and the functions that read strings back out.
 * Writers either append at the end or patch a field that already exists; string writers do both,
 * appending the bytes and storing their offset and length in space reserved beforehand. Readers
 * check such a reference against the message size before they copy or expose the bytes. The other
 * tests cover capacity under two growth rules and a list that takes buffers over.
 */
#include "common/byte_buffer.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(ByteBuffer, ZeroAppendAllocatesAndReadsEmpty) {
    ByteBuffer buffer;
    ASSERT_TRUE(bytebuf_append(buffer, nullptr, 0));
    EXPECT_EQ(buffer.capacity, 4096u);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_STREQ(buffer.c_str(), "");
}

TEST(ByteBuffer, GrowthLeavesRoomForTheNul) {
    ByteBuffer full;
    ASSERT_TRUE(bytebuf_append_zeros(full, 4095));
    // The capacity counts the closing NUL under this rule: 4096 bytes plus NUL need 4097 and
    // double it to 8192, while 4095 plus NUL below fit 4096 exactly.
    ASSERT_TRUE(bytebuf_append(full, "x", 1));
    EXPECT_EQ(full.capacity, 8192u);
    EXPECT_EQ(full.data[4096], 0);

    ByteBuffer roomy;
    ASSERT_TRUE(bytebuf_append_zeros(roomy, 4094));
    ASSERT_TRUE(bytebuf_append(roomy, "x", 1));
    EXPECT_EQ(roomy.capacity, 4096u);
}

TEST(ByteBuffer, PutWritersStayInside) {
    ByteBuffer buffer;
    ASSERT_TRUE(bytebuf_append_zeros(buffer, 10));
    // Offset 7 of a 10-byte buffer leaves three bytes for a four-byte value. The write is refused
    // as a whole, with no partial bytes left behind.
    EXPECT_FALSE(bytebuf_put_u32(buffer, buffer.length - 3, 0xAABBCCDD));
    for (uint64_t i = 0; i < buffer.length; i++)
        EXPECT_EQ(buffer.data[i], 0);
    EXPECT_TRUE(bytebuf_put_u32(buffer, buffer.length - 4, 0xAABBCCDD));
    EXPECT_EQ(bytebuf_load_u32(buffer.data + 6), 0xAABBCCDDu);
    EXPECT_FALSE(bytebuf_put_u16(buffer, buffer.length - 1, 1));
    // An offset of 2^32 does not fit the 32-bit field of a reference.
    EXPECT_FALSE(bytebuf_put_ref(buffer, 0, 1ull << 32, 0));

    ByteBuffer absent;
    EXPECT_FALSE(bytebuf_put_u16(absent, 0, 1));
}

TEST(ByteBuffer, LittleEndianFields) {
    uint8_t bytes[8];
    bytebuf_store_u64(bytes, 0x0102030405060708ull);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytebuf_load_u64(bytes), 0x0102030405060708ull);
    bytebuf_store_u16(bytes, 0xBEEF);
    EXPECT_EQ(bytebuf_load_u16(bytes), 0xBEEF);
}

TEST(ByteBuffer, StringReferencesRoundTrip) {
    ByteBuffer message;
    // Reserves 2 bytes for the number and 8 for each of two references, so "hello" lands at offset
    // 18 and ends at 23.
    ASSERT_TRUE(bytebuf_append_zeros(message, 18));
    ASSERT_TRUE(bytebuf_put_u16(message, 0, 42));
    ASSERT_TRUE(bytebuf_put_str(message, 2, "hello"));
    ASSERT_TRUE(bytebuf_put_str(message, 10, nullptr));
    EXPECT_EQ(message.length, 23u);
    EXPECT_EQ(bytebuf_load_u32(message.data + 2), 18u);
    EXPECT_EQ(bytebuf_load_u32(message.data + 10), 23u); // empty: the length at that moment
    EXPECT_EQ(bytebuf_load_u32(message.data + 14), 0u);

    char* hello = request_copy_string(message.data, message.length, 2);
    ASSERT_NE(hello, nullptr);
    EXPECT_STREQ(hello, "hello");
    free(hello);
    // An empty string still comes back as an allocation to free, which keeps nullptr free to mean
    // a refused reference.
    char* empty = request_copy_string(message.data, message.length, 10);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

TEST(ByteBuffer, ReadersRefuseReferencesOutside) {
    struct Case {
        const char* name;
        uint32_t offset, length;
        uint64_t position;
        bool ok;
    };
    const uint64_t size = 32;
    const Case cases[] = {
        {"empty at end", 32, 0, 0, true},
        {"one past end", 32, 1, 0, false},
        {"offset past end", 33, 0, 0, false},
        {"offset plus length overflows", 16, 0xFFFFFFF8u, 0, false},
        {"reference itself cut", 0, 0, size - 7, false},
        {"last reference", 0, 4, size - 8, true},
    };
    for (const Case& c : cases) {
        uint8_t message[size] = {};
        // Keeps the test itself from writing outside the array in the case where the reference is
        // cut.
        if (c.position + 8 <= size) {
            bytebuf_store_u32(message + c.position, c.offset);
            bytebuf_store_u32(message + c.position + 4, c.length);
        }
        char* copy = request_copy_string(message, size, c.position);
        EXPECT_EQ(copy != nullptr, c.ok) << c.name;
        free(copy);
        // Starts from a non-null pointer and a non-zero length so that the clearing on failure can
        // be seen.
        const uint8_t* view = reinterpret_cast<const uint8_t*>(1);
        uint64_t length = 99;
        EXPECT_EQ(request_view_string(message, size, c.position, &view, &length), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(view, nullptr) << c.name;
            EXPECT_EQ(length, 0u) << c.name;
        }
    }
}

TEST(ByteBuffer, CopyKeepsInnerNul) {
    ByteBuffer message;
    ASSERT_TRUE(bytebuf_append_zeros(message, 8));
    ASSERT_TRUE(bytebuf_put_blob(message, 0, "a\0b", 3));
    char* copy = request_copy_string(message.data, message.length, 0);
    ASSERT_NE(copy, nullptr);
    // Compares four bytes to include the NUL added after the three copied ones; a string
    // comparison would stop at the inner NUL.
    EXPECT_EQ(std::memcmp(copy, "a\0b", 4), 0);
    free(copy);
}

TEST(ByteBuffer, StringListBlob) {
    ByteBuffer empty;
    ASSERT_TRUE(bytebuf_strlist_begin(empty));
    EXPECT_EQ(empty.length, 4u);
    EXPECT_EQ(bytebuf_load_u32(empty.data), 0u);

    const char* items[] = {"one", "", "three"};
    ByteBuffer blob;
    ASSERT_TRUE(bytebuf_put_strlist(items, 3, blob));
    ASSERT_EQ(bytebuf_load_u32(blob.data), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        // A list is a 32-bit count followed by one 8-byte reference per item, with offsets counted
        // from the start of the blob.
        char* item = request_copy_string(blob.data, blob.length, 4 + 8 * i);
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item, items[i]);
        free(item);
    }
    EXPECT_EQ(blob.length, 4u + 24 + 8);
}

TEST(ByteBuffer, ListTakesOwnership) {
    ByteBufferList list;
    for (int i = 0; i < 40; i++) {
        ByteBuffer item;
        ASSERT_TRUE(bytebuf_append_str(item, std::to_string(i).c_str()));
        ASSERT_TRUE(bytebuf_list_push(list, item));
        // The push empties the item, leaving the list as the sole owner of the bytes.
        EXPECT_EQ(item.data, nullptr);
        EXPECT_EQ(item.length, 0u);
    }
    EXPECT_EQ(list.count, 40u);
    EXPECT_EQ(list.capacity, 64u);
    EXPECT_STREQ(list.items[39].c_str(), "39");
    EXPECT_STREQ(list.items[0].c_str(), "0");
}

// Here the capacity leaves out the NUL, so 64 bytes fit a capacity of 64, and an empty append
// allocates nothing, unlike the default rule.
TEST(ByteBuffer, CtlGrowthRule) {
    ByteBuffer first(BufferGrowth::Ctl);
    ASSERT_TRUE(bytebuf_append(first, nullptr, 0));
    EXPECT_EQ(first.data, nullptr); // nothing to do, nothing allocated
    ASSERT_TRUE(bytebuf_append(first, "a", 1));
    EXPECT_EQ(first.capacity, 64u);
    EXPECT_STREQ(first.c_str(), "a");

    ByteBuffer big(BufferGrowth::Ctl);
    char bytes[100] = {};
    ASSERT_TRUE(bytebuf_append(big, bytes, sizeof bytes));
    EXPECT_EQ(big.capacity, 128u);
    EXPECT_EQ(big.data[100], 0);

    ByteBuffer exact(BufferGrowth::Ctl);
    char sixty_four[64] = {};
    ASSERT_TRUE(bytebuf_append(exact, sixty_four, 64)); // the NUL lives in the extra byte
    EXPECT_EQ(exact.capacity, 64u);
    EXPECT_EQ(exact.data[64], 0);
}
