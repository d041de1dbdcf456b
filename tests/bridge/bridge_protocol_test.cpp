// The bridge protocol against real Unix echo servers, through the real program run as the test
// user.
#include "tests/bridge/bridge_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace {

class BridgeLinkTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::string reason;
        if (!fixture_create(f, reason)) GTEST_SKIP() << reason;
        allow("%t/echo.sock\n");
    }
    void TearDown() override { echo_stop(server); }
    void allow(const std::string& text) {
        ASSERT_TRUE(write_owned_file(f.allowlist, text, f.user.uid, f.user.gid, 0600));
    }
    void start(const std::vector<std::string>& server_options = {}) {
        std::string reason;
        ASSERT_TRUE(echo_start(server, f.socket, as_user(f.user), reason, server_options))
            << reason;
        ASSERT_TRUE(bridge_start(bridge, QH_BRIDGE_PROGRAM, f.socket, user_environment(f),
                                 as_user(f.user), reason))
            << reason;
    }
    HostFrame next(int timeout_ms = 5000) {
        HostFrame frame;
        frame.type = 0;
        if (!host_next_frame(bridge.host, frame, timeout_ms)) frame.type = 0;
        return frame;
    }
    void expect_frame(uint16_t type, uint32_t stream, const std::string& payload = "",
                      int timeout_ms = 5000) {
        HostFrame frame = next(timeout_ms);
        EXPECT_EQ(frame.type, type);
        EXPECT_EQ(frame.stream, stream);
        EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), payload);
    }
    // Sends the bytes in frames of `frame_size` and gathers the echo of one stream.
    std::vector<uint8_t> round_trip(uint32_t id, const std::vector<uint8_t>& bytes,
                                    size_t frame_size) {
        for (size_t at = 0; at < bytes.size(); at += frame_size) {
            size_t n = std::min(frame_size, bytes.size() - at);
            host_send(bridge.host, bridge_frame_data, id, bytes.data() + at, uint32_t(n));
        }
        std::vector<uint8_t> echoed;
        while (echoed.size() < bytes.size()) {
            HostFrame frame = next();
            if (frame.type != bridge_frame_data || frame.stream != id) break;
            EXPECT_GE(frame.payload.size(), 1u);
            EXPECT_LE(frame.payload.size(), bridge_frame_max_data);
            echoed.insert(echoed.end(), frame.payload.begin(), frame.payload.end());
        }
        return echoed;
    }
    BridgeFixture f;
    ChildProcess server;
    RunningBridge bridge;
};

TEST_F(BridgeLinkTest, OpenDataEndAndClose) {
    start();
    host_send(bridge.host, bridge_frame_open, 1, "ignored", 7);
    expect_frame(bridge_frame_opened, 1);
    for (size_t size :
         {size_t{1}, size_t{65536}, size_t{65537}, size_t{bridge_frame_max_payload}}) {
        std::vector<uint8_t> bytes = echo_pattern(uint32_t(size), size);
        EXPECT_EQ(round_trip(1, bytes, bridge_frame_max_payload), bytes) << size << " bytes";
    }
    // A zero-length data frame from the host is accepted and carries nothing.
    host_send(bridge.host, bridge_frame_data, 1);
    std::vector<uint8_t> last = echo_pattern(9, 1000);
    EXPECT_EQ(round_trip(1, last, 100), last);
    // End: the socket's writing side is shut down; the server ends its side in turn.
    host_send(bridge.host, bridge_frame_end, 1);
    expect_frame(bridge_frame_end, 1);
    expect_frame(bridge_frame_close, 1);
    host_send(bridge.host, bridge_frame_data, 1, "x", 1);
    expect_frame(bridge_frame_close, 1);
    EXPECT_EQ(bridge_finish(bridge), 0);
}

TEST_F(BridgeLinkTest, UnknownStreamsPingAndClose) {
    start();
    host_send(bridge.host, bridge_frame_data, 7, "abc", 3);
    expect_frame(bridge_frame_close, 7);
    // Stream 0 is the link: no answer to data or ping, and pongs are ignored.
    host_send(bridge.host, bridge_frame_data, 0, "abc", 3);
    host_send(bridge.host, bridge_frame_ping, 0, "keep", 4);
    host_send(bridge.host, bridge_frame_pong, 0);
    host_send(bridge.host, bridge_frame_open, 2);
    expect_frame(bridge_frame_opened, 2);
    host_send(bridge.host, bridge_frame_ping, 2, "p2", 2);
    expect_frame(bridge_frame_pong, 2, "p2");
    // Types the host does not send, and unknown types, are ignored on an open stream.
    for (uint16_t type :
         {uint16_t{1}, uint16_t{3}, uint16_t{4}, uint16_t{9}, uint16_t{10}, uint16_t{77}})
        host_send(bridge.host, type, 2, "z", 1);
    host_send(bridge.host, bridge_frame_ping, 9, "p9", 2);
    expect_frame(bridge_frame_close, 9);
    // Close from the host is not answered; the stream is gone afterwards.
    host_send(bridge.host, bridge_frame_close, 2);
    host_send(bridge.host, bridge_frame_ping, 2, "p", 1);
    expect_frame(bridge_frame_close, 2);
    EXPECT_TRUE(host_collect(bridge.host, 200).empty());
    EXPECT_EQ(bridge_finish(bridge), 0);
}

struct BadHead {
    const char* name;
    std::vector<uint8_t> bytes;
    int status;
};

static std::vector<uint8_t> head_bytes(const char* magic, uint16_t version, uint32_t length) {
    std::vector<uint8_t> head(bridge_frame_head_size);
    bridge_frame_encode_head(head.data(), bridge_frame_data, 1, length);
    std::memcpy(head.data(), magic, 4);
    bytebuf_store_u16(head.data() + 4, version);
    return head;
}

TEST_F(BridgeLinkTest, BadFramesAndEndOfInput) {
    const std::vector<BadHead> cases = {
        {"length over 1 MiB", head_bytes("QRB1", 1, bridge_frame_max_payload + 1), 1},
        {"bad magic", head_bytes("QRB2", 1, 0), 1},
        {"version 2", head_bytes("QRB1", 2, 0), 1},
        {"end of input inside a head", {'Q', 'R', 'B'}, 0},
        {"end of input inside a payload", head_bytes("QRB1", 1, 100), 0},
        {"end of input between frames", {}, 0},
    };
    std::string reason;
    ASSERT_TRUE(echo_start(server, f.socket, as_user(f.user), reason)) << reason;
    for (const BadHead& c : cases) {
        RunningBridge one;
        ASSERT_TRUE(bridge_start(one, QH_BRIDGE_PROGRAM, f.socket, user_environment(f),
                                 as_user(f.user), reason))
            << reason;
        host_send_raw(one.host, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(bridge_finish(one), c.status) << c.name;
    }
}

TEST_F(BridgeLinkTest, TooManyStreams) {
    start();
    for (uint32_t id = 1; id <= 1024; id++)
        host_send(bridge.host, bridge_frame_open, id);
    size_t opened = 0;
    for (HostFrame frame; opened < 1024 && host_next_frame(bridge.host, frame, 10000);) {
        if (frame.type != bridge_frame_opened) {
            ADD_FAILURE() << "frame " << frame.type << " for stream " << frame.stream << ": "
                          << std::string(frame.payload.begin(), frame.payload.end());
            break;
        }
        opened++;
    }
    ASSERT_EQ(opened, 1024u);
    host_send(bridge.host, bridge_frame_open, 5000);
    expect_frame(bridge_frame_error, 5000, "too many streams");
    // The table is unchanged: the first and the last stream still answer.
    host_send(bridge.host, bridge_frame_ping, 1, "a", 1);
    expect_frame(bridge_frame_pong, 1, "a");
    host_send(bridge.host, bridge_frame_ping, 1024, "b", 1);
    expect_frame(bridge_frame_pong, 1024, "b");
    host_send(bridge.host, bridge_frame_ping, 5000, "c", 1);
    expect_frame(bridge_frame_close, 5000);
    // Closing one makes room for one more.
    host_send(bridge.host, bridge_frame_close, 3);
    host_send(bridge.host, bridge_frame_open, 5001);
    expect_frame(bridge_frame_opened, 5001);
    EXPECT_EQ(bridge_finish(bridge), 0);
}

// Streams the host closed while their sockets still had bytes to take are bounded on their own:
// they do not count against the 1024 open streams, and beyond 256 of them a closed stream's
// unwritten bytes are dropped at once.
TEST_F(BridgeLinkTest, ClosingStreamsAreBoundedApartFromOpenOnes) {
    start();
    for (uint32_t id = 1; id <= 1024; id++)
        host_send(bridge.host, bridge_frame_open, id);
    size_t opened = 0;
    for (HostFrame frame; opened < 1024 && host_next_frame(bridge.host, frame, 10000);)
        opened += frame.type == bridge_frame_opened;
    ASSERT_EQ(opened, 1024u);
    // More than a socket that is not read takes, less than a stream's bound: the rest waits.
    std::vector<uint8_t> bytes = echo_pattern(7, 512u << 10);
    std::memcpy(bytes.data(), "STALL", 5);
    for (uint32_t id = 1; id <= 257; id++)
        for (size_t at = 0; at < bytes.size(); at += bridge_frame_max_data)
            host_send(bridge.host, bridge_frame_data, id, bytes.data() + at, bridge_frame_max_data);
    host_send(bridge.host, bridge_frame_ping, 1024, "sent", 4);
    // 128 MiB go through the link first: a slow, busy machine may need a while for them.
    expect_frame(bridge_frame_pong, 1024, "sent", 60000);
    // Closed in one burst, so that all of them are still being closed when the last one comes.
    for (uint32_t id = 1; id <= 257; id++)
        host_send(bridge.host, bridge_frame_close, id);
    for (uint32_t id = 5000; id < 5257; id++)
        host_send(bridge.host, bridge_frame_open, id);
    for (uint32_t id = 5000; id < 5257; id++)
        expect_frame(bridge_frame_opened, id);
    host_send(bridge.host, bridge_frame_open, 6000);
    expect_frame(bridge_frame_error, 6000, "too many streams");
    EXPECT_EQ(bridge_finish(bridge), 0);
    std::string errors = fd_read_all(bridge.child.errors);
    EXPECT_EQ(errors, "quernhaven-socket-bridge: stream 257: too many streams being closed; its "
                      "unwritten bytes are dropped\n");
}

static size_t open_descriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator folder("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : size_t(std::distance(folder, std::filesystem::directory_iterator{}));
}

TEST_F(BridgeLinkTest, StreamsLeaveNoDescriptorsBehind) {
    start();
    size_t at_start = open_descriptors(bridge.child.pid);
    ASSERT_GT(at_start, 0u);
    // Streams closed by the host, ended by the peer, and opens that were refused or failed.
    for (uint32_t id = 1; id <= 40; id++)
        host_send(bridge.host, bridge_frame_open, id);
    for (uint32_t id = 1; id <= 40; id++)
        expect_frame(bridge_frame_opened, id);
    for (uint32_t id = 1; id <= 20; id++) {
        host_send(bridge.host, bridge_frame_data, id, "bytes", 5);
        host_send(bridge.host, bridge_frame_close, id);
    }
    for (uint32_t id = 21; id <= 40; id++)
        host_send(bridge.host, bridge_frame_end, id);
    std::set<uint32_t> ended;
    for (HostFrame frame; ended.size() < 20 && host_next_frame(bridge.host, frame, 5000);)
        if (frame.type == bridge_frame_close) ended.insert(frame.stream);
    EXPECT_EQ(ended.size(), 20u);
    allow("# nothing\n");
    host_send(bridge.host, bridge_frame_open, 50);
    expect_frame(bridge_frame_error, 50, "socket is not allowed");
    allow("%t/echo.sock\n");
    echo_stop(server);
    host_send(bridge.host, bridge_frame_open, 51);
    expect_frame(bridge_frame_error, 51, "connect failed: Connection refused");
    // A stream the host closed is gone once a frame sent after it is answered.
    host_send(bridge.host, bridge_frame_ping, 1);
    expect_frame(bridge_frame_close, 1);
    EXPECT_EQ(open_descriptors(bridge.child.pid), at_start);
    EXPECT_EQ(bridge_finish(bridge), 0);
}

TEST_F(BridgeLinkTest, AllowlistLineRemovedWhileRunning) {
    start();
    host_send(bridge.host, bridge_frame_open, 1);
    expect_frame(bridge_frame_opened, 1);
    allow("# no sockets any more\n");
    host_send(bridge.host, bridge_frame_open, 2);
    expect_frame(bridge_frame_error, 2, "socket is not allowed");
    std::vector<uint8_t> bytes = echo_pattern(1, 5000);
    EXPECT_EQ(round_trip(1, bytes, 4096), bytes);
    EXPECT_EQ(bridge_finish(bridge), 0);
}

TEST_F(BridgeLinkTest, PeerThatGoesAwayEndsItsStreams) {
    start();
    host_send(bridge.host, bridge_frame_open, 4);
    host_send(bridge.host, bridge_frame_open, 5);
    expect_frame(bridge_frame_opened, 4);
    expect_frame(bridge_frame_opened, 5);
    // Half a ping head holds the bridge in its read of the frame while the server goes away, so
    // that both sockets have ended before it looks at them again.
    uint8_t ping[bridge_frame_head_size];
    bridge_frame_encode_head(ping, bridge_frame_ping, 0, 0);
    host_send_raw(bridge.host, ping, 8);
    while (host_unsent(bridge.host) > 0 && !bridge.host.broken)
        host_pump(bridge.host, 50);
    echo_stop(server);
    host_send_raw(bridge.host, ping + 8, 8);
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (HostFrame frame; got.size() < 4 && host_next_frame(bridge.host, frame, 5000);)
        got.push_back({frame.type, frame.stream});
    // From the last table entry to the first: end, then close, for each.
    std::vector<std::pair<uint16_t, uint32_t>> expected = {{bridge_frame_end, 5},
                                                           {bridge_frame_close, 5},
                                                           {bridge_frame_end, 4},
                                                           {bridge_frame_close, 4}};
    EXPECT_EQ(got, expected);
    // The socket file is still there but nobody listens.
    host_send(bridge.host, bridge_frame_open, 6);
    expect_frame(bridge_frame_error, 6, "connect failed: Connection refused");
    EXPECT_EQ(bridge_finish(bridge), 0);
}

TEST_F(BridgeLinkTest, ServerThatNeverAcceptsDoesNotBlockTheLink) {
    start({"--no-accept"});
    // The listen queue takes one connection; the next ones wait for room.
    host_send(bridge.host, bridge_frame_open, 1);
    host_send(bridge.host, bridge_frame_open, 2);
    host_send(bridge.host, bridge_frame_open, 3);
    expect_frame(bridge_frame_opened, 1);
    host_send(bridge.host, bridge_frame_ping, 1, "alive", 5);
    expect_frame(bridge_frame_pong, 1, "alive");
    // A waiting stream is known: its data is kept for later, a ping is answered.
    host_send(bridge.host, bridge_frame_data, 2, "early", 5);
    host_send(bridge.host, bridge_frame_ping, 2, "w", 1);
    expect_frame(bridge_frame_pong, 2, "w");
    host_send(bridge.host, bridge_frame_close, 2);
    host_send(bridge.host, bridge_frame_ping, 2, "w", 1);
    expect_frame(bridge_frame_close, 2);
    EXPECT_TRUE(host_collect(bridge.host, 300).empty());
    EXPECT_EQ(bridge_finish(bridge, 3000), 0);
}

TEST_F(BridgeLinkTest, WaitingConnectCompletesWithTheEarlyData) {
    start({"--accept-after", "600"});
    host_send(bridge.host, bridge_frame_open, 1);
    host_send(bridge.host, bridge_frame_open, 2);
    host_send(bridge.host, bridge_frame_data, 2, "early", 5);
    host_send(bridge.host, bridge_frame_end, 2);
    expect_frame(bridge_frame_opened, 1);
    // Once the server accepts, the waiting stream connects and gets what the host sent.
    expect_frame(bridge_frame_opened, 2);
    expect_frame(bridge_frame_data, 2, "early");
    expect_frame(bridge_frame_end, 2);
    expect_frame(bridge_frame_close, 2);
    EXPECT_EQ(bridge_finish(bridge), 0);
}

TEST_F(BridgeLinkTest, ConnectThatNeverCompletesIsGivenUp) {
    start({"--no-accept"});
    host_send(bridge.host, bridge_frame_open, 1);
    host_send(bridge.host, bridge_frame_open, 2);
    expect_frame(bridge_frame_opened, 1);
    // Pings on stream 0 keep the link alive while the connect waits for its limit (10 s).
    int64_t asked = host_now_ms();
    HostFrame frame;
    while (host_now_ms() - asked < 12000 && !host_next_frame(bridge.host, frame, 1000))
        host_send(bridge.host, bridge_frame_ping, 0);
    EXPECT_GE(host_now_ms() - asked, 9000);
    EXPECT_EQ(frame.type, bridge_frame_error);
    EXPECT_EQ(frame.stream, 2u);
    EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()),
              "connect failed: Resource temporarily unavailable");
    EXPECT_EQ(bridge_finish(bridge), 0);
}

TEST_F(BridgeLinkTest, AvailabilityReports) {
    start();
    // Nothing at start; a socket gone for about 2 s is not reported.
    EXPECT_TRUE(host_collect(bridge.host, 1200).empty());
    ASSERT_EQ(std::filesystem::remove(f.socket), true);
    EXPECT_TRUE(host_collect(bridge.host, 1900).empty());
    ASSERT_TRUE(make_socket_file(f.socket, f.user.uid, f.user.gid));
    EXPECT_TRUE(host_collect(bridge.host, 2500).empty());
    // Gone for more than 3 s: reported missing once, then present once it is back.
    ASSERT_EQ(std::filesystem::remove(f.socket), true);
    int64_t removed = host_now_ms();
    HostFrame frame = next(6000);
    int64_t reported = host_now_ms();
    EXPECT_EQ(frame.type, bridge_frame_availability);
    EXPECT_EQ(frame.stream, 0u);
    EXPECT_EQ(frame.payload, std::vector<uint8_t>{0});
    EXPECT_GE(reported - removed, 2900);
    EXPECT_TRUE(host_collect(bridge.host, 1200).empty());
    ASSERT_TRUE(make_socket_file(f.socket, f.user.uid, f.user.gid));
    frame = next(2500);
    EXPECT_EQ(frame.type, bridge_frame_availability);
    EXPECT_EQ(frame.payload, std::vector<uint8_t>{1});
    EXPECT_EQ(bridge_finish(bridge), 0);
}

TEST_F(BridgeLinkTest, SlowReaderIsWaitedForNotCut) {
    start();
    // The peer of stream 1 stops reading for a second: the bridge buffers up to its bound, then
    // waits for it instead of cutting it; everything arrives on every stream.
    std::vector<EchoStream> streams(4);
    for (uint32_t i = 0; i < 4; i++) {
        streams[i].id = i + 1;
        streams[i].data = echo_pattern(i + 50, 4u << 20);
    }
    std::memcpy(streams[0].data.data(), "PAUSE", 5);
    ASSERT_TRUE(echo_run(bridge.host, streams, 30000));
    for (const EchoStream& s : streams) {
        EXPECT_FALSE(s.failed) << s.error;
        EXPECT_TRUE(s.received == s.data) << "stream " << s.id;
    }
    EXPECT_EQ(bridge_finish(bridge), 0);
}

// While the bytes of a stream whose socket does not read fit in the room that all streams share,
// it holds up no other stream: their data passes at once, and the dead stream is cut later.
TEST_F(BridgeLinkTest, DeadStreamDoesNotHoldUpTheOthers) {
    start();
    host_send(bridge.host, bridge_frame_open, 1);
    host_send(bridge.host, bridge_frame_open, 2);
    expect_frame(bridge_frame_opened, 1);
    expect_frame(bridge_frame_opened, 2);
    std::vector<uint8_t> bytes = echo_pattern(3, 3u << 20);
    std::memcpy(bytes.data(), "STALL", 5);
    for (size_t at = 0; at < bytes.size(); at += bridge_frame_max_payload)
        host_send(bridge.host, bridge_frame_data, 1, bytes.data() + at, bridge_frame_max_payload);
    host_send(bridge.host, bridge_frame_data, 2, "hello", 5);
    expect_frame(bridge_frame_data, 2, "hello");
    expect_frame(bridge_frame_close, 1);
    EXPECT_EQ(bridge_finish(bridge), 0);
    EXPECT_EQ(fd_read_all(bridge.child.errors),
              "quernhaven-socket-bridge: stream 1: socket is not reading\n");
}

struct SlowPeerCase {
    const char* prefix;
    size_t bytes;
    bool cut; // the peer takes too little: the stream is closed, the others go on
};

// A peer that never reads, and one that reads a trickle (1 KiB ten times a second), are cut with
// close; one that reads slowly but steadily (320 KB/s) gets everything, even while whole 1 MiB
// frames wait for it for seconds. The other streams carry all their data in every case.
TEST_F(BridgeLinkTest, SlowPeersAreWaitedForAndDeadOnesCut) {
    const std::vector<SlowPeerCase> cases = {
        {"STALL", 1u << 20, true},
        {"CRAWL", 1u << 20, true},
        {"AMBLE", 3u << 20, false},
    };
    start();
    std::string expected_errors;
    for (uint32_t c = 0; c < cases.size(); c++) {
        SCOPED_TRACE(cases[c].prefix);
        std::vector<EchoStream> streams(9);
        for (uint32_t i = 0; i < 8; i++) {
            streams[i].id = 10 * c + i + 1;
            streams[i].data = echo_pattern(i, 3u << 20);
        }
        EchoStream& slow = streams[8];
        slow.id = 100 + c;
        slow.data = echo_pattern(100, cases[c].bytes);
        std::memcpy(slow.data.data(), cases[c].prefix, 5);
        slow.keep_sending = cases[c].cut;
        slow.frame_size = bridge_frame_max_payload;
        ASSERT_TRUE(echo_run(bridge.host, streams, 40000));
        for (const EchoStream& s : streams) {
            EXPECT_FALSE(s.failed) << "stream " << s.id << ": " << s.error;
            if (&s != &slow) {
                EXPECT_TRUE(s.received == s.data) << "stream " << s.id;
            }
        }
        if (cases[c].cut) {
            expected_errors += "quernhaven-socket-bridge: stream " + std::to_string(slow.id) +
                               ": socket is not reading\n";
        } else {
            EXPECT_TRUE(slow.received == slow.data);
        }
    }
    EXPECT_EQ(bridge_finish(bridge), 0);
    EXPECT_EQ(fd_read_all(bridge.child.errors), expected_errors);
}

} // namespace
