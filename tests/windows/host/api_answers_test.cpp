/*
 * Checks the byte-level answers of the host API against values worked out by hand: which part of a
 * log is read and how it is decoded, which changes are reported to a waiting client, the stamps
 * that reveal a change, and the log and control records. The records share one layout idea, a
 * fixed part with offset and length pairs that point at text placed behind it. The tests read
 * these fields at literal positions, so moving a field in the writers must fail here. Nothing
 * touches a pipe or a file.
 */
#include "windows/host/api_answers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes the low byte first whatever the machine's own order is, so U+00E9 becomes E9 00.
// Surrogate halves pass through unchecked, which the broken cases below need.
std::string utf16le(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        out += char(c & 0xFF), out += char(c >> 8);
    return out;
}

bool decode(const std::string& bytes, bool utf16, bool later, std::string& out) {
    return log_tail_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), utf16,
                           later, out);
}

// The window is 262144 bytes. For UTF-16 the start must be even, or each unit would be read from
// halves of two: 300001 - 262144 is 37857, which is lowered to 37856, the same start as for
// 300000.
TEST(LogTail, StartsAtTheLastWindowEvenForUtf16) {
    EXPECT_EQ(log_tail_start(300000, false), 300000u - 262144u);
    EXPECT_EQ(log_tail_start(300001, true), 300000u - 262144u);
    EXPECT_EQ(log_tail_start(262144, false), 0u);
    EXPECT_EQ(log_tail_start(10, true), 0u);
}

TEST(LogTail, DecodesUtf16AndUtf8Tails) {
    // With later set, the bytes begin somewhere inside the log, so a broken character at the front
    // is the work of the cut and is dropped. Without it, the same bytes count as damage: UTF-8
    // gets a replacement mark for each bad byte, while a lone UTF-16 half in the middle makes the
    // decoding fail. An unfinished UTF-16 end is dropped, as the writer may still be busy.
    struct Case {
        std::string name, bytes;
        bool utf16, later, ok;
        std::string text;
    } cases[] = {
        {"utf16 with its mark", "\xFF\xFE" + utf16le(u"h\u00e9!"), true, false, true, "h\xC3\xA9!"},
        // The cut falls between the halves of U+1F600: the lone low half at the start goes.
        {"utf16 cut inside a pair",
         utf16le(u"\xDE00"
                 u"ab\U0001F600"),
         true, true, true, "ab\xF0\x9F\x98\x80"},
        {"utf16 caught mid-write", utf16le(u"ab\xD83D") + "c", true, true, true, "ab"},
        {"utf16 lone half inside",
         utf16le(u"a\xD83D"
                 u"b"),
         true, false, false, ""},
        {"utf8 mark dropped", "\xEF\xBB\xBFline\n", false, false, true, "line\n"},
        {"utf8 later skips continuation bytes", "\x98\x80tail", false, true, true, "tail"},
        {"utf8 from the start keeps them replaced", "\x80x", false, false, true, "\xEF\xBF\xBDx"},
        {"utf8 invalid replaced",
         "a\xC0\x80"
         "b",
         false, false, true,
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(decode(c.bytes, c.utf16, c.later, out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.text) << c.name;
        }
    }
}

TEST(ChangeAnswer, FlagsFromTheFinalValues) {
    // The state holds whether a log is watched, then the backend, overview and log values the
    // client knew, then the same three as they are now. An overview change alone keeps
    // CHANGE_TIMED_OUT, as the last case shows.
    struct Case {
        ChangeState state;
        uint32_t flags;
    } cases[] = {
        {{false, 5, 7, 0, 5, 7, 0}, CHANGE_TIMED_OUT},
        {{false, 4, 7, 0, 5, 7, 0}, CHANGE_BACKENDS},
        {{true, 5, 7, 1, 5, 7, 2}, CHANGE_LOG},
        {{false, 5, 7, 1, 5, 7, 2}, CHANGE_TIMED_OUT}, // no log watched
        {{false, 5, 6, 0, 5, 7, 0}, CHANGE_TIMED_OUT | CHANGE_OVERVIEW},
    };
    for (const Case& c : cases)
        EXPECT_EQ(change_flags(c.state), c.flags);

    ByteBuffer layout, out;
    ASSERT_TRUE(bytebuf_append(layout, "QHLAY002", 8));
    ChangeState changed{true, 5, 6, 1, 9, 7, 3};
    change_answer_write(out, changed, &layout);
    ASSERT_EQ(out.length, CHANGE_ANSWER_SIZE + 8u);
    EXPECT_EQ(bytebuf_load_u32(out.data), CHANGE_BACKENDS | CHANGE_LOG | CHANGE_OVERVIEW);
    EXPECT_EQ(bytebuf_load_u64(out.data + 8), 9u);
    EXPECT_EQ(bytebuf_load_u64(out.data + 16), 3u);
    EXPECT_EQ(bytebuf_load_u64(out.data + 24), 7u);
    // The layout follows directly behind the fixed part, so its offset is 40 and its length 8.
    EXPECT_EQ(bytebuf_load_u32(out.data + 32), 40u);
    EXPECT_EQ(bytebuf_load_u32(out.data + 36), 8u);
    ChangeState still{false, 5, 7, 0, 5, 7, 9};
    change_answer_write(out, still, &layout);
    // Nothing the client watches has changed, so the layout is left out although it was passed in.
    // The length also shows that the writer replaces the buffer's earlier content.
    EXPECT_EQ(out.length, CHANGE_ANSWER_SIZE);
    EXPECT_EQ(bytebuf_load_u64(out.data + 16), 0u); // no log watched
    EXPECT_EQ(bytebuf_load_u64(out.data + 32), 0u);
    bytebuf_free(out);
    bytebuf_free(layout);
}

TEST(Stamps, LogStampHashesPathSizeAndTime) {
    // FNV-1a of "a" then sixteen zero bytes, worked by hand from the offset basis.
    uint64_t h = 0xcbf29ce484222325ull;
    h = (h ^ 'a') * 0x100000001b3ull;
    for (int i = 0; i < 16; i++)
        h = (h ^ 0) * 0x100000001b3ull;
    EXPECT_EQ(log_stamp("a", 0, 0), h);
    EXPECT_NE(log_stamp("a", 1, 0), log_stamp("a", 0, 0));
    // A bit in the topmost byte of the time must still change the hash, so all eight bytes have to
    // go in.
    EXPECT_NE(log_stamp("a", 0, 1ull << 56), log_stamp("a", 0, 0));
    // The second value fills the upper 32 bits and the first the lower ones: 0x55 and 1 give
    // 0x100000055.
    EXPECT_EQ(overview_stamp(0, 3), 3ull << 32);
    EXPECT_EQ(overview_stamp(0x55, 1), 0x100000055ull);
}

TEST(Answers, LogAndControlRecords) {
    LogAnswer a;
    a.service_id = "svc";
    a.path = "C:\\x.log";
    a.text = "hello";
    a.truncated = true;
    a.size = 300000;
    a.modified = 2.5;
    ByteBuffer out;
    log_answer_write(out, a);
    ASSERT_GE(out.length, LOG_ANSWER_SIZE);
    // Follows an offset and length pair at the given position. It refers to the buffer itself, so
    // it also serves for the control record written into it later.
    auto str = [&](size_t at) {
        return std::string(reinterpret_cast<char*>(out.data) + bytebuf_load_u32(out.data + at),
                           bytebuf_load_u32(out.data + at + 4));
    };
    EXPECT_EQ(str(0), "svc");
    EXPECT_EQ(str(8), "C:\\x.log");
    EXPECT_EQ(str(16), "hello");
    EXPECT_EQ(bytebuf_load_u32(out.data + 24), 1u);
    EXPECT_EQ(bytebuf_load_u64(out.data + 28), 300000u);
    double t;
    // The time stands at byte 36, which is not a multiple of eight, so it is copied out and not
    // read through a double pointer.
    std::memcpy(&t, out.data + 36, 8);
    EXPECT_EQ(t, 2.5);
    EXPECT_EQ(str(44), "");

    control_answer_write(out, CONTROL_OK, "Completed.");
    ASSERT_EQ(out.length, CONTROL_ANSWER_SIZE + 10u);
    EXPECT_EQ(bytebuf_load_u32(out.data), CONTROL_OK);
    EXPECT_EQ(str(4), "Completed.");
    EXPECT_EQ(bytebuf_load_u32(out.data + 16), 0u);
    bytebuf_free(out);
}

} // namespace
