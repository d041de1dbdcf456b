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
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Allocations of at least this many bytes fail (0: none does). Only a daemon child arms it, so
// that a request meets a real allocation failure on the reactor thread.
static std::atomic<size_t> refuse_new_from{0};

static void* allocate(size_t n) {
    size_t limit = refuse_new_from.load(std::memory_order_relaxed);
    if (limit != 0 && n >= limit) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept {
    return operator new(n, tag);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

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
int refresh_delay_ms = 0;     // set in the child: the loop's own list request takes this long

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

// The fake engine: operation 5 is held (above), operation 7 answers garbage, operation 8 runs
// out of memory, operation 9 answers a large result, the loop's own list request gets a
// snapshot, the environment-directory request a QHED document, and any other body (the web
// body channel) status 202 with "BODY" (2 MiB of zeros for the body "BIG").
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
        bool big = length == 3 && std::memcmp(message, "BIG", 3) == 0;
        big ? bytebuf_append_zeros(reply, 2 << 20) : bytebuf_append_str(reply, "BODY");
        return copy_out(reply, reply_length);
    }
    if (request.operation == 8) throw std::bad_alloc();
    if (request.operation == 5) held_operation();
    if (request.operation == 6) release_held_operation();
    if (request.operation == 7) {
        bytebuf_append_str(reply, "xx");
        return copy_out(reply, reply_length);
    }
    if (request.operation == 9) { // options: the result's size in KiB (0: 8 MiB)
        size_t size = request.options ? size_t(request.options) << 10 : size_t(8) << 20;
        api_container_answer_encode(reply, {0, "", std::string(size, 'b'), ""});
        return copy_out(reply, reply_length);
    }
    if (request.operation == 0 && request.options == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(refresh_delay_ms));
        api_container_answer_encode(reply, {0, "", "", snapshot_document()});
    } else {
        api_container_answer_encode(reply, {0, "", "R" + std::to_string(request.operation), ""});
    }
    return copy_out(reply, reply_length);
}

struct ChildOptions {
    ApiReactorTiming timing;
    bool activated = false;     // takes its socket as systemd hands it over
    bool broken = false;        // the engine's snapshot carries an error
    size_t refuse_new_from = 0; // allocations of this size and more fail
    int refresh_delay_ms = 0;   // how long the loop's own snapshot refresh takes
};

// Idle ends within a second, so that the exits for idleness can be watched.
ChildOptions quick_idle(bool activated) {
    ChildOptions fast;
    fast.timing.tick = 50;
    fast.timing.idle_wait = 300;
    fast.timing.interest = 300;
    fast.activated = activated;
    return fast;
}

// Runs daemon_run in a child as the test user, with the fake engine.
bool start_in_process(DaemonProcess& process, const TestUser& user, const TestHome& home,
                      std::vector<std::string> args, const ChildOptions& options = {}) {
    std::string socket = home.runtime + "/quernhavend-api";
    args.insert(args.begin(), "quernhavend");
    args.push_back("--system-database");
    args.push_back("");
    return daemon_spawn(process, user, home, test_home_environment(user, home), [=]() mutable {
        api_reactor_timing = options.timing;
        broken_snapshot = options.broken;
        refuse_new_from = options.refuse_new_from;
        refresh_delay_ms = options.refresh_delay_ms;
        if (options.activated) {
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

Bytes container_request(uint16_t operation, uint32_t options = 0) {
    ByteBuffer b;
    api_container_request_encode(b, {operation, options, "", ""});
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
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, quick_idle(true)));
    ASSERT_TRUE(wait_for_socket(socket)) << daemon.log();
    EXPECT_EQ(daemon.wait_exit(5000), 0) << daemon.log();
    EXPECT_NE(daemon.log().find("quernhavend API listening on"), std::string::npos);

    DaemonProcess staying;
    ASSERT_TRUE(start_in_process(staying, user, home, {"--stay-alive"}, quick_idle(true)));
    ASSERT_TRUE(wait_for_socket(socket));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(staying.running());
    Bytes answer;
    EXPECT_EQ(exchange(socket, hex_bytes("0900"), answer), Reply::answer);
    ASSERT_EQ(kill(staying.pid, SIGTERM), 0);
    EXPECT_EQ(staying.wait_exit(2000), 0);
}

TEST_F(InProcess, DaemonWithItsOwnSocketDoesNotExitForIdleness) {
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, quick_idle(false)));
    ASSERT_TRUE(wait_for_socket(socket));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(daemon.running());
}

namespace {

// The result of a container answer, or "<bad answer>".
std::string container_result(const Bytes& answer) {
    ApiContainerAnswer decoded;
    std::string error;
    if (!api_container_answer_decode(answer.data(), answer.size(), decoded, error))
        return "<bad answer>";
    return decoded.result;
}

// Waits for the first bytes of an answer: the daemon has begun to write it.
bool answer_began(int fd) {
    pollfd began{fd, POLLIN, 0};
    return poll(&began, 1, 10000) == 1;
}

// True once the daemon has closed its end; reads a little meanwhile when asked to trickle.
bool hung_up_within(int fd, int timeout_ms, bool trickle, uint64_t& received) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, 0, 0}; // only a hang-up or an error wakes it
        if (poll(&entry, 1, 50) == 1 && (entry.revents & POLLHUP)) return true;
        char chunk[4096];
        ssize_t n = trickle ? recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) : 0;
        if (n > 0) received += static_cast<uint64_t>(n);
    }
    return false;
}

uint64_t drain_all(int fd) {
    uint64_t total = 0;
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        total += static_cast<uint64_t>(n);
    return total;
}

} // namespace

// An answer that its peer does not read yet holds no other client: the others are answered
// while it waits, and it still arrives whole when its peer reads at last.
TEST_F(InProcess, AnUnreadAnswerHoldsNoOtherClient) {
    start();
    int unread = connect_unix(socket);
    ASSERT_TRUE(send_frame(unread, container_request(9))); // an 8 MiB answer
    ASSERT_TRUE(answer_began(unread)) << daemon.log();
    for (int i = 0; i < 3; ++i) {
        Bytes answer;
        ASSERT_EQ(exchange(socket, container_request(1), answer), Reply::answer) << i;
        EXPECT_EQ(container_result(answer), "R1");
    }
    Bytes answer;
    ASSERT_EQ(read_answer(unread, answer), Reply::answer) << "the unread answer was cut";
    EXPECT_EQ(container_result(answer), std::string(8 << 20, 'b'));
    close(unread);
}

// A reader that takes its answer a little at a time, for longer than the no-progress limit,
// receives all of it.
TEST_F(InProcess, ASlowReaderThatKeepsTakingGetsItsWholeAnswer) {
    ChildOptions options;
    options.timing.tick = 100;
    options.timing.send_stall = 1000;
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, options));
    ASSERT_TRUE(wait_for_socket(socket));
    int slow = connect_unix(socket);
    ASSERT_TRUE(send_frame(slow, container_request(9, 2048))); // a 2 MiB answer
    Bytes received;
    // At most 256 KiB per pause of 250 ms: each pause well below the no-progress limit, the
    // whole answer (at least eight pauses) well above it.
    for (bool ended = false; !ended;) {
        ASSERT_TRUE(answer_began(slow)) << received.size();
        uint8_t chunk[65536];
        ssize_t n = 1;
        for (int i = 0; i < 4 && (n = recv(slow, chunk, sizeof chunk, MSG_DONTWAIT)) > 0; ++i)
            received.insert(received.end(), chunk, chunk + n);
        ended = n == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    close(slow);
    ASSERT_GE(received.size(), 4u);
    ASSERT_EQ(received.size(), 4u + bytebuf_load_u32(received.data()));
    Bytes answer(received.begin() + 4, received.end());
    EXPECT_EQ(container_result(answer), std::string(2 << 20, 'b'));
}

// A reader that takes nothing is closed after the no-progress limit, one that only trickles
// after the limit for a whole answer; the others are served all the while.
TEST_F(InProcess, AReaderThatStopsOrTricklesIsClosedAtTheSendLimits) {
    struct Case {
        const char* name;
        int64_t stall, total;
        bool trickle;
    };
    for (const Case& c :
         {Case{"takes nothing", 300, 600000, false}, Case{"trickles", 600000, 800, true}}) {
        DaemonProcess child;
        ChildOptions options;
        options.timing.tick = 50;
        options.timing.send_stall = c.stall;
        options.timing.send_total = c.total;
        ASSERT_TRUE(start_in_process(child, user, home, {}, options));
        ASSERT_TRUE(wait_for_socket(socket)) << child.log();
        int reader = connect_unix(socket);
        ASSERT_TRUE(send_frame(reader, container_request(9))); // an 8 MiB answer
        ASSERT_TRUE(answer_began(reader)) << c.name;
        uint64_t received = 0;
        EXPECT_TRUE(hung_up_within(reader, 10000, c.trickle, received)) << c.name;
        received += drain_all(reader);
        EXPECT_LT(received, (8u << 20) + 4) << c.name;
        close(reader);
        Bytes answer;
        ASSERT_EQ(exchange(socket, container_request(1), answer), Reply::answer) << c.name;
        EXPECT_EQ(container_result(answer), "R1");
        ASSERT_EQ(kill(child.pid, SIGTERM), 0);
        EXPECT_EQ(child.wait_exit(5000), 0) << c.name;
    }
}

// An allocation that fails while a request is served or a worker's result collected answers
// that request with "Out of memory." in its answer type, and the daemon goes on.
TEST_F(InProcess, AnAllocationFailureAnswersOutOfMemoryAndTheDaemonGoesOn) {
    ChildOptions options;
    options.refuse_new_from = 1 << 20;
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, options));
    ASSERT_TRUE(wait_for_socket(socket));
    ByteBuffer request;
    Bytes answer;
    std::string error;
    // On the reactor, while the request is dispatched.
    ASSERT_TRUE(api_resource_set_encode(request, {"big", std::string(2 << 20, 'x')}));
    ASSERT_EQ(exchange(socket, Bytes(request.data, request.data + request.length), answer),
              Reply::answer)
        << daemon.log();
    EXPECT_EQ(api_message_type(answer.data(), answer.size()), 100);
    EXPECT_EQ(answer_status(answer), 1u);
    EXPECT_EQ(answer_ref(answer, 14), "Out of memory.\n");
    // On the reactor, while a worker's result is turned into its answer.
    ASSERT_EQ(exchange(socket, ui_request(9, "BIG"), answer), Reply::answer) << daemon.log();
    ApiUiAnswer ui;
    ASSERT_TRUE(api_ui_answer_decode(answer.data(), answer.size(), ui, error));
    EXPECT_EQ(ui.status, 500u);
    EXPECT_EQ(ui.body, "Out of memory.\n");
    // In the engine, on the worker thread.
    ASSERT_EQ(exchange(socket, container_request(8), answer), Reply::answer) << daemon.log();
    ApiContainerAnswer failed;
    ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), failed, error));
    EXPECT_EQ(failed.status, 1u);
    EXPECT_EQ(failed.message, "The container provider did not answer.");
    // Requests that fit are served as before.
    ASSERT_TRUE(api_resource_set_encode(request, {"small", "data"}));
    ASSERT_EQ(exchange(socket, Bytes(request.data, request.data + request.length), answer),
              Reply::answer);
    EXPECT_EQ(answer_status(answer), 0u) << answer_ref(answer, 14);
    ASSERT_TRUE(api_resource_get_encode(request, {"small", ""}));
    ASSERT_EQ(exchange(socket, Bytes(request.data, request.data + request.length), answer),
              Reply::answer);
    EXPECT_EQ(answer_ref(answer, 6), "data");
    EXPECT_TRUE(daemon.running());
}

TEST_F(InProcess, ASnapshotWithAnErrorIsAFailedDiscovery) {
    ChildOptions broken;
    broken.broken = true;
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, broken));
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

// A result over the 16 MiB limit cannot be collected; its client still hears so, in the answer
// type it waits for.
TEST_F(InProcess, AResultTooLargeToCollectIsAnsweredNotDropped) {
    start();
    Bytes too_large = container_request(9, 16385); // 16 MiB and 1 KiB
    Bytes answer;
    ASSERT_EQ(exchange(socket, too_large, answer), Reply::answer);
    ApiContainerAnswer decoded;
    std::string error;
    ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), decoded, error));
    EXPECT_EQ(decoded.status, 1u);
    EXPECT_EQ(decoded.message, "The container provider did not answer.");

    std::string body(too_large.begin(), too_large.end());
    ASSERT_EQ(exchange(socket, ui_request(9, body), answer), Reply::answer);
    ApiUiAnswer ui;
    ASSERT_TRUE(api_ui_answer_decode(answer.data(), answer.size(), ui, error));
    EXPECT_EQ(ui.status, 500u);
    EXPECT_TRUE(daemon.running());
}

// Container requests that keep finishing while every refresh runs must not keep the first
// snapshot from the clients that wait for it.
TEST_F(InProcess, TheFirstSnapshotIsKeptThoughContainerWorkFinishedMeanwhile) {
    ChildOptions slow;
    slow.refresh_delay_ms = 400;
    ASSERT_TRUE(start_in_process(daemon, user, home, {}, slow));
    ASSERT_TRUE(wait_for_socket(socket)) << daemon.log();
    int waiting = connect_unix(socket);
    ASSERT_TRUE(send_frame(waiting, hex_bytes("2400")));
    Bytes answer;
    Reply reply = Reply::closed;
    // About 3 s of container requests, one every 100 ms, each one moving the activity counter.
    for (int i = 0; i < 30; ++i) {
        Bytes ignored;
        ASSERT_EQ(exchange(socket, container_request(3), ignored), Reply::answer);
        reply = read_answer(waiting, answer, 100);
        if (reply == Reply::answer) break;
    }
    close(waiting);
    ASSERT_EQ(reply, Reply::answer) << "the snapshot never came while work went on";
    ApiContainerAnswer decoded;
    std::string error;
    ASSERT_TRUE(api_container_answer_decode(answer.data(), answer.size(), decoded, error));
    EXPECT_EQ(decoded.status, 0u);
    EXPECT_EQ(decoded.snapshot, snapshot_document());
}
