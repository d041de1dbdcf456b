// The real quernhavend and its registry lock file held by an outside process: the reactor
// must keep serving, writes must give up in bounded time, and a stop must not wait for the
// holder. Also the registry paths that the daemon reports at start-up.
#include "common/api_messages.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Bytes encoded_upsert(const std::string& id) {
    ByteBuffer b;
    EXPECT_TRUE(api_backend_upsert_encode(b, ApiBackendUpsertRequest{0, id, "Name", ""}));
    return Bytes(b.data, b.data + b.length);
}

Bytes encoded_backend_list() {
    ByteBuffer b;
    EXPECT_TRUE(api_backend_list_encode(b, ApiFilterRequest{""}));
    return Bytes(b.data, b.data + b.length);
}

// A separate process that takes the lock file and keeps it until it is killed.
struct LockHolder {
    pid_t pid = -1;
    bool take(const std::string& lock_path) {
        int ready[2];
        if (pipe(ready) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        bool locked = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return locked;
    }
    ~LockHolder() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

struct Daemon {
    DaemonProcess process;
    std::string socket;
    ::testing::AssertionResult start(const TestUser& user, const TestHome& home,
                                     const std::vector<std::string>& args) {
        socket = home.runtime + "/quernhavend-api";
        if (!daemon_start(process, user, home, args))
            return ::testing::AssertionFailure() << "fork failed";
        if (!wait_for_socket(socket))
            return ::testing::AssertionFailure() << "no socket; log:\n" << process.log();
        return ::testing::AssertionSuccess();
    }
};

uint32_t list_count(const Bytes& answer) {
    return answer.size() >= 22 ? bytebuf_load_u32(answer.data() + 14) : 0;
}

} // namespace

TEST(RegistryLockBlackBox, AHeldLockFileNeverStallsTheDaemon) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string registry = home.home + "/db/registry.qrwa";
    Daemon d;
    ASSERT_TRUE(d.start(user, home, {"--database", registry, "--system-database", ""}));
    LockHolder holder;
    ASSERT_TRUE(holder.take(registry + ".lock"));

    // A read takes no lock: it is answered at once.
    Bytes answer;
    auto start = Clock::now();
    ASSERT_EQ(exchange(d.socket, encoded_backend_list(), answer), Reply::answer);
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(answer_status(answer), 0u);

    // A write tries for a bounded time, then fails without writing anything.
    start = Clock::now();
    ASSERT_EQ(exchange(d.socket, encoded_upsert("org.held"), answer), Reply::answer);
    long long waited = ms_since(start);
    EXPECT_GE(waited, 1500);
    EXPECT_LT(waited, 6000);
    EXPECT_EQ(answer_status(answer), 1u);
    EXPECT_EQ(answer_ref(answer, 14),
              "Failed to lock " + registry + ".lock: Resource temporarily unavailable\n");
    ASSERT_EQ(exchange(d.socket, encoded_backend_list(), answer), Reply::answer);
    EXPECT_EQ(list_count(answer), 0u);

    // A stop that comes while a write is retrying takes effect at once.
    int writer = connect_unix(d.socket);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(send_frame(writer, encoded_upsert("org.stopped")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    start = Clock::now();
    EXPECT_EQ(d.process.wait_exit(1000), 0) << d.process.log();
    EXPECT_LT(ms_since(start), 1000);
    close(writer);
}

TEST(RegistryLockBlackBox, StartUpNamesTheRegistryFilesThatAreUsed) {
    QH_REQUIRE_TEST_HOME(user, home);
    // Any file name stands for "registry.qrwa" in its folder.
    Daemon d;
    ASSERT_TRUE(d.start(user, home,
                        {"--database", home.home + "/db/r.qrwa", "--system-database",
                         home.home + "/sys/other.db"}));
    std::string log = d.process.log();
    EXPECT_NE(log.find("Registry database: " + home.home + "/db/registry.qrwa\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("System registry database: " + home.home + "/sys/registry.qrwa\n"),
              std::string::npos)
        << log;
}
