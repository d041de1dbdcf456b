#include "tests/windows/host/memory_peer.h"
#include "windows/host/http_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A peer that records the size of every transfer it is asked for.
struct CountingPeer {
    std::vector<uint64_t> writes;
    std::vector<uint64_t> reads;
    std::string input;
    size_t offset = 0;
    PipeByteSource source{&CountingPeer::transfer, this};

    static bool transfer(void* context, uint8_t* buffer, uint64_t length, uint64_t* moved,
                         bool write) {
        auto* peer = static_cast<CountingPeer*>(context);
        (write ? peer->writes : peer->reads).push_back(length);
        if (write) {
            *moved = length;
            return true;
        }
        size_t n = std::min<size_t>(length, peer->input.size() - peer->offset);
        std::memcpy(buffer, peer->input.data() + peer->offset, n);
        peer->offset += n;
        *moved = n;
        return n > 0;
    }
};

} // namespace

TEST(PipeStream, BufferedReadsComeFirstAndTransfersStayBounded) {
    CountingPeer peer;
    peer.input = "line\r\n" + std::string(100000, 'x');
    auto stream = std::make_unique<PipeStream>();
    stream->source = &peer.source;
    ByteBuffer line;
    ASSERT_TRUE(http_read_line(*stream, line, 16));
    EXPECT_EQ(std::string(line.c_str()), "line");
    EXPECT_EQ(peer.reads, std::vector<uint64_t>{8192}); // one refill of the read buffer

    std::string some(100000, '\0');
    uint64_t count = 0;
    ASSERT_TRUE(pipe_stream_read_some(*stream, some.data(), some.size(), &count));
    EXPECT_EQ(count, 8192u - 6) << "the buffered rest, without a new transfer";
    EXPECT_EQ(peer.reads.size(), 1u);
    ASSERT_TRUE(pipe_stream_read_some(*stream, some.data(), some.size(), &count));
    EXPECT_EQ(peer.reads.back(), 65536u) << "straight into the caller's buffer, at most 64 KiB";
    EXPECT_EQ(count, 65536u);
    EXPECT_FALSE(pipe_stream_read_some(*stream, some.data(), 0, &count));
    ASSERT_TRUE(pipe_stream_read_exact(*stream, some.data(), 100000 - 8186 - 65536));
    EXPECT_FALSE(pipe_stream_read_exact(*stream, some.data(), 1)) << "the peer has hung up";

    std::string out(150000, 'o');
    EXPECT_TRUE(pipe_stream_write_all(*stream, out.data(), out.size()));
    EXPECT_EQ(peer.writes, (std::vector<uint64_t>{65536, 65536, 150000 - 131072}));
    EXPECT_TRUE(pipe_stream_write_all(*stream, nullptr, 0));
    EXPECT_EQ(stream->head_sent, 0);
    EXPECT_TRUE(pipe_stream_write_raw(*stream, "HTTP/1.1 200 OK\r\n\r\n", 19));
    EXPECT_EQ(stream->head_sent, 1);
    EXPECT_FALSE(http_send_text(*stream, nullptr, 200, "second")) << "its head was already sent";
}

TEST(PipeStream, LineLimitsAndEndings) {
    struct Case {
        std::string input;
        uint64_t limit;
        bool ok;
        std::string line;
    } cases[] = {
        {"abcd\r\n", 4, true, "abcd"}, {"abcde\r\n", 4, false, ""},
        {"\r\n", 4, true, ""},         {"ab\n", 4, false, ""},
        {"ab\rc\n", 4, false, ""},     {std::string("a\0b\r\n", 5), 4, false, ""},
        {"ab", 4, false, ""},          {"a\tb\x7F\r\n", 8, true, "a\tb\x7F"},
    };
    for (const Case& c : cases) {
        MemoryPeer peer({c.input});
        auto stream = memory_stream(peer);
        ByteBuffer line;
        EXPECT_EQ(http_read_line(*stream, line, c.limit), c.ok) << c.input;
        if (c.ok) EXPECT_EQ(std::string(line.c_str(), line.length), c.line);
    }
}
