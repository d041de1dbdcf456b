#include "common/clock.h"
#include "common/fd_util.h"
#include "common/thread_util.h"
#include "common/unique_fd.h"

#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

TEST(FdUtil, NonBlockingFlag) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    EXPECT_TRUE(fd_set_nonblocking(read_end.get(), true));
    EXPECT_TRUE(fcntl(read_end.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fd_set_nonblocking(read_end.get(), true)); // already so
    char byte;
    EXPECT_EQ(read(read_end.get(), &byte, 1), -1); // would block: returns at once
    EXPECT_TRUE(fd_set_nonblocking(read_end.get(), false));
    EXPECT_FALSE(fcntl(read_end.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fd_set_nonblocking(-1, true));
}

static void* report_stack_size(void* out) {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    *static_cast<size_t*>(out) = size;
    return nullptr;
}

TEST(ThreadUtil, BigStack) {
    // A small default for new threads, so that a thread made without the size would show it.
    pthread_attr_t defaults, small;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    ASSERT_EQ(pthread_attr_init(&small), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&small, 256 * 1024), 0);
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    size_t size = 0;
    pthread_t thread;
    bool started = thread_create_big_stack(&thread, report_stack_size, &size);
    if (started) pthread_join(thread, nullptr);
    pthread_setattr_default_np(&defaults);
    pthread_attr_destroy(&small);
    pthread_attr_destroy(&defaults);
    ASSERT_TRUE(started);
    // At least the size asked for: the C library may hand over a larger cached stack of an
    // earlier thread.
    EXPECT_GE(size, static_cast<size_t>(THREAD_BIG_STACK_SIZE));
}

TEST(Clock, WallClockIsUnixTimeInMilliseconds) {
    uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000;
    uint64_t wall = time_wall_ms();
    uint64_t after = (static_cast<uint64_t>(time(nullptr)) + 1) * 1000;
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
    uint64_t first = time_monotonic_ms();
    EXPECT_LE(first, time_monotonic_ms_unchecked() + 1);
}
