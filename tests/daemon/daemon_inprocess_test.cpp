// The daemon's own modules run in a child process with a fake container engine behind the
// request hook, on a real socket: worker requests, deferred answers and the idle exit.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "daemon/api_reactor.h"
#include "daemon/daemon_main.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

uint8_t* copy_out(const ByteBuffer& buffer, uint64_t* length) {
    auto* bytes = static_cast<uint8_t*>(std::malloc(buffer.length ? buffer.length : 1));
    std::memcpy(bytes, buffer.data, buffer.length);
    *length = buffer.length;
    return bytes;
}

// What the fake engine reports as the container environment.
bool broken_snapshot = false; // set in the child: the engine reports an error instead

std::string snapshot_document() {
    ValueNode* root = value_new_object();
    value_object_set(root, "workspaces", value_new_array());
    if (broken_snapshot) value_object_set_int(root, "error", 1);
    ByteBuffer encoded;
    qrwv_encode(root, encoded);
    value_free(root);
    return std::string(encoded.c_str(), encoded.length);
}

// Operation 5 runs until operation 6 releases it; operation 6 answers once operation 5's hook
// has returned. A test holds a worker busy this way for exactly as long as it needs.
std::mutex held_mutex;
std::condition_variable held_changed;
bool held_released = false;
int held_running = 0;

void held_operation() {
    std::unique_lock<std::mutex> lock(held_mutex);
    ++held_running;
    held_changed.wait_for(lock, std::chrono::seconds(30), [] { return held_released; });
    --held_running;
    held_changed.notify_all();
}

void release_held_operation() {
    std::unique_lock<std::mutex> lock(held_mutex);
    held_released = true;
    held_changed.notify_all();
    held_changed.wait_for(lock, std::chrono::seconds(30), [] { return held_running == 0; });
}

// The fake engine: operation 5 is held (above), operation 7 answers garbage, the loop's own
// list request gets a snapshot, the environment-directory request a QHED document, and any
// other body (the web body channel) status 202 with "BODY".
uint8_t* fake_engine(const uint8_t* message, uint64_t length, uint64_t* reply_length,
                     uint32_t* status) {
    ByteBuffer reply;
    *status = 200;
    if (length == 8 && std::memcmp(message, "QHED", 4) == 0) {
        bytebuf_append(reply, "QHED", 4);
        bytebuf_append_zeros(reply, 44);
        return copy_out(reply, reply_length);
    }
    ApiContainerRequest request;
    std::string error;
    if (api_message_type(message, length) != 35 ||
        !api_container_request_decode(message, length, request, error)) {
        *status = 202;
        bytebuf_append_str(reply, "BODY");
        return copy_out(reply, reply_length);
    }
    if (request.operation == 5) held_operation();
    if (request.operation == 6) release_held_operation();
    if (request.operation == 7) {
        bytebuf_append_str(reply, "xx");
        return copy_out(reply, reply_length);
    }
    if (request.operation == 9) {
        api_container_answer_encode(reply, {0, "", std::string(8 << 20, 'b'), ""});
        return copy_out(reply, reply_length);
    }
    if (request.operation == 0 && request.options == 1) {
        api_container_answer_encode(reply, {0, "", "", snapshot_document()});
    } else {
        api_container_answer_encode(reply, {0, "", "R" + std::to_string(request.operation), ""});
    }
    return copy_out(reply, reply_length);
}

// Idle ends within a second, so that the exits for idleness can be watched.
ApiReactorTiming quick_idle_timing() {
    ApiReactorTiming fast;
    fast.tick = 50;
    fast.idle_wait = 300;
    fast.interest = 300;
    return fast;
}

// Runs daemon_run in a child as the test user, with the fake engine.
bool start_in_process(DaemonProcess& process, const TestUser& user, const TestHome& home,
                      std::vector<std::string> args, const ApiReactorTiming& timing = {},
                      bool activated = false, bool broken = false) {
    std::string socket = home.runtime + "/quernhavend-api";
    args.insert(args.begin(), "quernhavend");
    args.push_back("--system-database");
    args.push_back("");
    return daemon_spawn(process, user, home, test_home_environment(user, home), [=]() mutable {
        api_reactor_timing = timing;
        broken_snapshot = broken;
        if (activated) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
            unlink(socket.c_str()); // an earlier activated run leaves its file behind
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(fd, 8) != 0 || dup2(fd, 3) != 3)
                _exit(124);
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
            setenv("LISTEN_FDS", "1", 1);
        }
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        _exit(daemon_run(static_cast<int>(args.size()), argv.data(), fake_engine));
    });
}

Bytes container_request(uint16_t operation) {
    ByteBuffer b;
    api_container_request_encode(b, {operation, 0, "", ""});
    return Bytes(b.data, b.data + b.length);
}

Bytes ui_request(uint16_t route, const std::string& body = "") {
    ByteBuffer b;
    api_ui_request_encode(b, {route, "", body});
    return Bytes(b.data, b.data + b.length);
}

struct InProcess : ::testing::Test {
    TestUser user;
    TestHome home;
    DaemonProcess daemon;
    std::string socket;
    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        socket = home.runtime + "/quernhavend-api";
    }
    void start() {
        ASSERT_TRUE(start_in_process(daemon, user, home, {}));
        ASSERT_TRUE(wait_for_socket(socket)) << daemon.log();
    }
};

} // namespace

TEST_F(InProcess, WorkerRequestIsAnsweredWhileOthersAreServed) {
    start();
    int slow = connect_unix(socket);
    ASSERT_TRUE(send_frame(slow, container_request(5)));
    // While the held worker runs, other clients are answered.
    for (int i = 0; i < 5; ++i) {
        Bytes answer;
        ASSERT_EQ(exchange(socket, container_request(3), answer), Reply::answer);
        ApiContainerAnswer decoded;
        std::string error;
        ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), decoded, error));
        EXPECT_EQ(decoded.result, "R3");
        pollfd entry{slow, POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 0) << "the held answer came too early";
    }
    Bytes answer;
    ASSERT_EQ(exchange(socket, container_request(6), answer), Reply::answer);
    ASSERT_EQ(read_answer(slow, answer), Reply::answer);
    ApiContainerAnswer decoded;
    std::string error;
    ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), decoded, error));
    EXPECT_EQ(decoded.status, 0u);
    EXPECT_EQ(decoded.result, "R5");
    close(slow);
}

TEST_F(InProcess, DeferredAnswersOfEveryKind) {
    start();
    Bytes answer;
    std::string error;
    // A reply that is not a container reply.
    ASSERT_EQ(exchange(socket, container_request(7), answer), Reply::answer);
    ApiContainerAnswer garbage;
    ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), garbage, error));
    EXPECT_EQ(garbage.status, 1u);
    EXPECT_EQ(garbage.message, "The container provider did not answer.");
    // The snapshot from the loop's own discovery, as answer 109 and as route 13.
    ASSERT_EQ(exchange(socket, hex_bytes("2400"), answer), Reply::answer);
    ApiContainerAnswer snapshot;
    ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), snapshot, error));
    EXPECT_EQ(snapshot.status, 0u);
    EXPECT_EQ(snapshot.snapshot, snapshot_document());
    EXPECT_EQ(snapshot.result, "");
    ASSERT_EQ(exchange(socket, ui_request(13), answer), Reply::answer);
    ApiUiAnswer ui;
    ASSERT_TRUE(api_ui_answer_decode(answer.data(), answer.size(), ui, error));
    EXPECT_EQ(ui.status, 200u);
    EXPECT_EQ(ui.body_kind, 1);
    EXPECT_EQ(ui.body, snapshot_document());
    // The environment directory comes back as the document itself.
    ASSERT_EQ(exchange(socket, hex_bytes("2200"), answer), Reply::answer);
    ASSERT_EQ(answer.size(), 48u);
    EXPECT_EQ(std::memcmp(answer.data(), "QHED", 4), 0);
    // A body on the web container channel; an empty body goes to a worker too.
    for (std::string body : {std::string("\x1f"), std::string()}) {
        ASSERT_EQ(exchange(socket, ui_request(9, body), answer), Reply::answer);
        ASSERT_TRUE(api_ui_answer_decode(answer.data(), answer.size(), ui, error));
        EXPECT_EQ(ui.status, 202u);
        EXPECT_EQ(ui.body, "BODY");
    }
}

TEST_F(InProcess, ClientThatLeavesDuringItsWorkerCostsNothing) {
    start();
    int leaving = connect_unix(socket);
    ASSERT_TRUE(send_frame(leaving, container_request(5)));
    close(leaving);
    // Releasing the held worker answers once its hook has returned; its write then fails.
    Bytes answer;
    ASSERT_EQ(exchange(socket, container_request(6), answer), Reply::answer);
    ASSERT_EQ(exchange(socket, container_request(2), answer), Reply::answer);
    EXPECT_TRUE(daemon.running());
}

TEST_F(InProcess, SocketActivatedDaemonExitsWhenIdleUnlessToldToStay) {
    ApiReactorTiming fast = quick_idle_timing();
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, fast, true));
    ASSERT_TRUE(wait_for_socket(socket)) << daemon.log();
    EXPECT_EQ(daemon.wait_exit(5000), 0) << daemon.log();
    EXPECT_NE(daemon.log().find("quernhavend API listening on"), std::string::npos);

    DaemonProcess staying;
    ASSERT_TRUE(start_in_process(staying, user, home, {"--stay-alive"}, fast, true));
    ASSERT_TRUE(wait_for_socket(socket));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(staying.running());
    Bytes answer;
    EXPECT_EQ(exchange(socket, hex_bytes("0900"), answer), Reply::answer);
    ASSERT_EQ(kill(staying.pid, SIGTERM), 0);
    EXPECT_EQ(staying.wait_exit(2000), 0);
}

TEST_F(InProcess, DaemonWithItsOwnSocketDoesNotExitForIdleness) {
    ApiReactorTiming fast = quick_idle_timing();
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, fast, false));
    ASSERT_TRUE(wait_for_socket(socket));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(daemon.running());
}

// A peer that reads its answer slowly or not at all holds the loop for the send time-out at
// most; then it is closed and the others are served.
TEST_F(InProcess, AClientThatDoesNotReadItsAnswerDoesNotStallTheLoop) {
    ApiReactorTiming timing;
    timing.send_timeout = 500;
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, timing));
    ASSERT_TRUE(wait_for_socket(socket));
    for (bool trickle : {false, true}) {
        int stuck = connect_unix(socket);
        int small = 4096;
        setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(send_frame(stuck, container_request(9))); // an 8 MiB answer
        // Its first bytes arrive: the loop is now writing the answer that is not read.
        pollfd began{stuck, POLLIN, 0};
        ASSERT_EQ(poll(&began, 1, 10000), 1) << trickle;
        std::atomic<bool> done{false};
        std::atomic<uint64_t> received{0};
        std::thread reader([&] {
            char chunk[4096];
            while (!done) {
                if (trickle) {
                    ssize_t n = read(stuck, chunk, sizeof chunk);
                    if (n <= 0) break;
                    received += static_cast<uint64_t>(n);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        auto before = std::chrono::steady_clock::now();
        Bytes answer;
        EXPECT_EQ(exchange(socket, container_request(1), answer, 4000), Reply::answer) << trickle;
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3)) << trickle;
        done = true;
        reader.join();
        // The stuck client got at most part of its answer and was closed.
        char chunk[65536];
        ssize_t n;
        while ((n = read(stuck, chunk, sizeof chunk)) > 0)
            received += static_cast<uint64_t>(n);
        EXPECT_LT(received.load(), 8u << 20) << trickle;
        close(stuck);
    }
}

TEST_F(InProcess, ASnapshotWithAnErrorIsAFailedDiscovery) {
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, {}, false, true));
    ASSERT_TRUE(wait_for_socket(socket));
    Bytes answer;
    ASSERT_EQ(exchange(socket, hex_bytes("2400"), answer), Reply::answer);
    ApiContainerAnswer decoded;
    std::string error;
    ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), decoded, error));
    EXPECT_EQ(decoded.status, 1u);
    EXPECT_EQ(decoded.message, "Container discovery failed. Retrying…");
    EXPECT_TRUE(decoded.snapshot.empty());
}
