/*
 * Writes allowlist records into a byte buffer and reads them back through a moving position, to
 * hold the byte layout still and to show what the reader does with cut or false lengths. A record
 * is a scope byte followed by two strings, each behind its own 32-bit length. The reader moves the
 * position past a record when it is whole, and returns false when it is not.
 */
#include "common/allowlist_entry.h"

#include <gtest/gtest.h>

#include <vector>

// A damaged tail ends this loop just as the end of the data does, so a caller has to check how
// many entries came back.
static std::vector<AllowlistEntry> read_all(const ByteBuffer& value) {
    std::vector<AllowlistEntry> out;
    uint64_t position = 0;
    AllowlistEntry entry;
    while (registry_allowlist_entry_next(value.data, value.length, position, entry))
        out.push_back(entry);
    return out;
}

TEST(AllowlistEntry, RecordsLayOutBackToBackAndReadAgain) {
    ByteBuffer value;
    ASSERT_TRUE(allowlist_entry_encode(value, 'u', "/run/user/7/a.sock", "%t/a.sock"));
    ASSERT_TRUE(allowlist_entry_encode(value, 's', "/run/x.sock", "%T/x.sock"));
    // 1 + 4 + 18 + 4 + 9, then 1 + 4 + 11 + 4 + 9.
    ASSERT_EQ(value.length, 36u + 29u);
    EXPECT_EQ(value.data[0], 'u');
    EXPECT_EQ(bytebuf_load_u32(value.data + 1), 18u);
    EXPECT_EQ(value.data[36], 's');
    std::vector<AllowlistEntry> entries = read_all(value);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].socket_path, "/run/user/7/a.sock");
    EXPECT_EQ(entries[0].line, "%t/a.sock");
    EXPECT_EQ(entries[1].scope, 's');
    EXPECT_EQ(entries[1].line, "%T/x.sock");
}

TEST(AllowlistEntry, ACutTailIsAbsent) {
    ByteBuffer value;
    ASSERT_TRUE(allowlist_entry_encode(value, 'u', "/srv/a.sock", "/srv/a.sock"));
    uint64_t whole = value.length;
    ASSERT_TRUE(allowlist_entry_encode(value, 'u', "/srv/b.sock", "/srv/b.sock"));
    // Each record takes 1 + 4 + 11 + 4 + 11 = 31 bytes, so the cuts run from 31 (nothing of the
    // second) to 61 (one byte short).
    for (uint64_t cut = whole; cut < value.length; ++cut) {
        uint64_t position = 0;
        AllowlistEntry entry;
        ASSERT_TRUE(registry_allowlist_entry_next(value.data, cut, position, entry));
        EXPECT_EQ(position, whole);
        EXPECT_FALSE(registry_allowlist_entry_next(value.data, cut, position, entry)) << cut;
        // The failed read must not leave half of the second record in the entry.
        EXPECT_EQ(entry.socket_path, "/srv/a.sock");
    }
}

TEST(AllowlistEntry, ALengthPastTheEndStopsReading) {
    // In 32 bits 5 + 0xFFFFFFFF wraps to 4 and would seem to lie inside these 7 bytes.
    const uint8_t bad[] = {'u', 0xFF, 0xFF, 0xFF, 0xFF, '/', 'x'};
    uint64_t position = 0;
    AllowlistEntry entry;
    EXPECT_FALSE(registry_allowlist_entry_next(bad, sizeof bad, position, entry));
    EXPECT_EQ(position, 0u);
}
