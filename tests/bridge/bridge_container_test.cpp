// The static bridge inside a real container of the rootless engine, driven through
// `docker exec -i` as the daemon drives it.
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/docker_engine_posix.h"

#include <gtest/gtest.h>

namespace {

const char* const container_bridge = "/usr/local/bin/quernhaven-socket-bridge";
const char* const container_socket = "/run/echo.sock";

class BridgeContainer : public ::testing::Test {
  public:
    void SetUp() override {
        std::string reason;
        if (!docker_engine_get(engine, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_user_get(user, reason)) << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        name = docker_unique_name("qh-bridge-test");
        // The sleep keeps the container alive for docker exec; its 600 seconds must outlast the
        // test, whose stream run alone may take 80.
        DockerResult run = docker({"run", "-d", "--name", name, engine.image, "sleep", "600"});
        ASSERT_EQ(run.status, 0) << run.err;
        started = true;
    }
    // googletest calls this even when SetUp skipped or failed part of the way, so started tells
    // whether there is a container to remove.
    void TearDown() override {
        if (started) docker({"rm", "-f", name});
    }
    DockerResult docker(const std::vector<std::string>& args) {
        return docker_command(engine, user, home, args);
    }
    DockerResult in_container(const std::string& script) {
        return docker({"exec", name, "/bin/sh", "-c", script});
    }
    DockerEngine engine;
    TestUser user;
    TestHome home;
    std::string name;
    bool started = false;
};

TEST_F(BridgeContainer, ThirtyTwoStreamsOfEightMebibytes) {
    DockerResult copy = docker({"cp", QH_BRIDGE_STATIC_PROGRAM, name + ":" + container_bridge});
    ASSERT_EQ(copy.status, 0) << copy.err;
    copy = docker({"cp", QH_ECHO_SERVER, name + ":/usr/local/bin/qh-unix-echo"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    // A root socket outside /run/user/0: the system allowlist speaks for it.
    DockerResult setup =
        in_container("set -e; mkdir -p /etc/quernssh; printf '%s\\n' /run/echo.sock "
                     ">/etc/quernssh/http-unix.allow; chmod 0644 /etc/quernssh/http-unix.allow");
    ASSERT_EQ(setup.status, 0) << setup.err;
    // With -d a zero status does not show that the server is up, hence the wait below.
    DockerResult echo =
        docker({"exec", "-d", name, "/usr/local/bin/qh-unix-echo", container_socket});
    ASSERT_EQ(echo.status, 0) << echo.err;
    // A hundred sleeps of 0.05 seconds give the server about 5 seconds; when i reaches 101 the
    // shell exits with 1.
    DockerResult wait = in_container("i=0; while [ ! -S /run/echo.sock ]; do i=$((i+1)); "
                                     "[ $i -gt 100 ] && exit 1; sleep 0.05; done");
    ASSERT_EQ(wait.status, 0) << "the echo server did not start";

    DockerResult version = docker({"exec", name, container_bridge, "--version"});
    EXPECT_EQ(version.out, "quernhaven-socket-bridge 1\n");
    DockerResult listing = docker({"exec", name, container_bridge, "list"});
    EXPECT_EQ(listing.out, "system\t/run/echo.sock\tavailable\n") << listing.err;

    RunningBridge bridge;
    std::string reason;
    // The child is the docker client, run as exec -i NAME BRIDGE bridge --socket /run/echo.sock;
    // -i keeps standard input open for the frames.
    ASSERT_TRUE(bridge_start(bridge, engine.client, container_socket,
                             docker_environment(engine, user, home), as_user(user), reason,
                             {"exec", "-i", name, container_bridge}))
        << reason;
    std::vector<EchoStream> streams(33);
    for (uint32_t i = 0; i < 32; i++) {
        // Ids run from 10 to 41, apart from the stalled stream's 99; echo_find takes the first
        // match, so they must be unique.
        streams[i].id = 10 + i;
        streams[i].data = echo_pattern(1000 + i, 8u << 20);
    }
    // One more stream whose peer never reads, while the others carry their data.
    EchoStream& stalled = streams[32];
    stalled.id = 99;
    stalled.data = echo_pattern(99, 1u << 20);
    // echo_pattern avoids this prefix, so it is written over the first five bytes to select the
    // peer that does not read.
    std::memcpy(stalled.data.data(), "STALL", 5);
    // The 1 MiB is sent again and again with no end frame, so this stream can finish only when the
    // bridge closes it, and echo_run waits for that too.
    stalled.keep_sending = true;
    ASSERT_TRUE(echo_run(bridge.host, streams, 80000)) << "the streams did not finish in time";
    for (uint32_t i = 0; i < 32; i++) {
        EXPECT_FALSE(streams[i].failed) << streams[i].error;
        EXPECT_EQ(streams[i].received.size(), streams[i].data.size()) << "stream " << streams[i].id;
        EXPECT_TRUE(streams[i].received == streams[i].data) << "stream " << streams[i].id;
    }
    // An open stream that is cut is closed, not refused; the reason goes to standard error.
    EXPECT_FALSE(stalled.failed) << stalled.error;
    EXPECT_TRUE(stalled.closed);
    EXPECT_EQ(bridge_finish(bridge, 20000), 0);
    // The whole text is compared, so a complaint about one of the 32 other streams would fail here
    // as well.
    EXPECT_EQ(fd_read_all(bridge.child.errors),
              "quernhaven-socket-bridge: stream 99: socket is not reading\n");
}

} // namespace
