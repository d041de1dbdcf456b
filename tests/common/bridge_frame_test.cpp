/*
 * Checks a binary frame format in which a fixed head comes before an optional payload. The head
 * tests encode into a plain array and decode it again; the parse test appends whole frames to a
 * byte buffer and walks them, using the size of one parsed frame to reach the next. The split test
 * decodes each head it gets back, so it also depends on the encoder and decoder agreeing.
 */
#include "common/bridge_frame.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(BridgeFrame, HeadBytes) {
    uint8_t head[bridge_frame_head_size];
    bridge_frame_encode_head(head, bridge_frame_data, 0x01020304, 0x00100000);
    // Numbers are stored low byte first: stream 0x01020304 is 4, 3, 2, 1 from offset 8, and length
    // 0x00100000 is 0, 0, 0x10, 0 from offset 12.
    const std::vector<uint8_t> expected = {'Q', 'R', 'B', '1', 1, 0, 5,    0,
                                           4,   3,   2,   1,   0, 0, 0x10, 0};
    EXPECT_EQ(std::vector<uint8_t>(head, head + sizeof head), expected);
    BridgeFrameHead decoded;
    EXPECT_EQ(bridge_frame_decode_head(head, decoded), BridgeHeadCheck::ok);
    EXPECT_EQ(decoded.type, bridge_frame_data);
    EXPECT_EQ(decoded.stream, 0x01020304u);
    EXPECT_EQ(decoded.length, bridge_frame_max_payload);
}

TEST(BridgeFrame, HeadChecks) {
    uint8_t head[bridge_frame_head_size];
    BridgeFrameHead decoded;
    // The encoder writes an oversized length as given; the limit is enforced on decoding.
    bridge_frame_encode_head(head, bridge_frame_ping, 0, bridge_frame_max_payload + 1);
    EXPECT_EQ(bridge_frame_decode_head(head, decoded), BridgeHeadCheck::too_long);
    bridge_frame_encode_head(head, bridge_frame_ping, 0, 0);
    head[4] = 2;
    EXPECT_EQ(bridge_frame_decode_head(head, decoded), BridgeHeadCheck::bad_version);
    // The version byte is still wrong here, so bad_magic also shows that the magic is checked
    // first.
    head[3] = '2';
    EXPECT_EQ(bridge_frame_decode_head(head, decoded), BridgeHeadCheck::bad_magic);
}

TEST(BridgeFrame, ParseWholeAndPartialFrames) {
    ByteBuffer bytes;
    ASSERT_TRUE(bridge_frame_append(bytes, bridge_frame_error, 7, "too many streams", 16));
    ASSERT_TRUE(bridge_frame_append(bytes, bridge_frame_close, 7, nullptr, 0));
    EXPECT_FALSE(
        bridge_frame_append(bytes, bridge_frame_data, 1, nullptr, bridge_frame_max_payload + 1));
    ASSERT_EQ(bytes.length, 2 * bridge_frame_head_size + 16);
    BridgeFrameView frame;
    // Each prefix of the first frame, from 0 to 31 bytes, has to ask for more data.
    for (size_t n = 0; n < bridge_frame_head_size + 16; n++)
        EXPECT_EQ(bridge_frame_parse(bytes.data, n, frame), BridgeParse::incomplete) << n;
    ASSERT_EQ(bridge_frame_parse(bytes.data, bytes.length, frame), BridgeParse::complete);
    EXPECT_EQ(frame.head.type, bridge_frame_error);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.head.length),
              "too many streams");
    ASSERT_EQ(frame.size, bridge_frame_head_size + 16);
    ASSERT_EQ(bridge_frame_parse(bytes.data + frame.size, bytes.length - frame.size, frame),
              BridgeParse::complete);
    EXPECT_EQ(frame.head.type, bridge_frame_close);
    bytes.data[0] = 'X';
    EXPECT_EQ(bridge_frame_parse(bytes.data, bytes.length, frame), BridgeParse::invalid);
}

struct SplitCase {
    size_t n;
    std::vector<uint32_t> lengths; // empty: refused
};

TEST(BridgeFrame, DataSplitIntoFramesOfAtMost64KiB) {
    const std::vector<SplitCase> cases = {
        {0, {}},
        {1, {1}},
        {65536, {65536}},
        {65537, {65536, 1}},
        {4 * 65536, {65536, 65536, 65536, 65536}},
        {4 * 65536 + 1, {}},
    };
    for (const SplitCase& c : cases) {
        uint8_t heads[4][bridge_frame_head_size];
        size_t count = bridge_frame_data_heads(42, c.n, heads, 4);
        // A count of 0 means refused: 4 * 65536 + 1 bytes would need a fifth head, but heads has
        // room for four.
        ASSERT_EQ(count, c.lengths.size()) << c.n;
        for (size_t i = 0; i < count; i++) {
            BridgeFrameHead head;
            EXPECT_EQ(bridge_frame_decode_head(heads[i], head), BridgeHeadCheck::ok);
            EXPECT_EQ(head.type, bridge_frame_data);
            EXPECT_EQ(head.stream, 42u);
            EXPECT_EQ(head.length, c.lengths[i]) << c.n << " frame " << i;
        }
    }
}

} // namespace
