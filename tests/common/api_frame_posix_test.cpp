/*
 * Sends messages through a pipe and compares the raw bytes at the other end: a 32-bit
 * little-endian length, then the message itself, with failure reported for a null message or a
 * closed reader.
 */
#include "common/api_frame.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

// Reads until end of input, so the write end must be closed first or the last read blocks forever.
static std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

TEST(ApiFrame, EmptyMessageIsFourZeroBytes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ByteBuffer empty;
    ASSERT_TRUE(api_frame_send(fds[1], &empty));
    close(fds[1]);
    EXPECT_EQ(drain(fds[0]), (std::vector<uint8_t>{0, 0, 0, 0}));
    close(fds[0]);
}

TEST(ApiFrame, LengthThenMessage) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ByteBuffer message;
    ASSERT_TRUE(bytebuf_append(message, "\x0a\x00xy", 4));
    ASSERT_TRUE(api_frame_send(fds[1], &message));
    // A null message fails without writing a byte, as the drained bytes below show.
    EXPECT_FALSE(api_frame_send(fds[1], nullptr));
    close(fds[1]);
    EXPECT_EQ(drain(fds[0]), (std::vector<uint8_t>{4, 0, 0, 0, 0x0a, 0, 'x', 'y'}));
    close(fds[0]);
}

TEST(ApiFrame, ClosedReaderFails) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
    // process before the send could return false.
    signal(SIGPIPE, SIG_IGN);
    ByteBuffer message;
    ASSERT_TRUE(bytebuf_append_str(message, "zz"));
    EXPECT_FALSE(api_frame_send(fds[1], &message));
    close(fds[1]);
}
