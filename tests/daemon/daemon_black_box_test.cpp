// The real quernhavend, run as the unprivileged test user with a temporary home, spoken to in
// raw frames over its real socket.
#include "common/api_messages.h"
#include "common/registry_store.h"
#include "containers/container_request.h"
#include "tests/common/registry_fixture.h"
#include "tests/daemon/daemon_test_support.h"

#include <cstring>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// start() uses these arguments unless a test passes its own list. Such a list replaces this one,
// so a test that still wants the pair has to repeat it.
const std::vector<std::string> kQuiet = {"--system-database", ""};

struct RunningDaemon {
    DaemonProcess process;
    std::string socket;
};

// Starts the daemon on its default socket under XDG_RUNTIME_DIR.
::testing::AssertionResult start(RunningDaemon& daemon, const TestUser& user, const TestHome& home,
                                 std::vector<std::string> args = kQuiet) {
    // No socket path is passed on the command line by default, so this must match the path the
    // daemon picks by itself from the runtime directory.
    daemon.socket = home.runtime + "/quernhavend-api";
    if (!daemon_start(daemon.process, user, home, args))
        return ::testing::AssertionFailure() << "fork failed";
    // A successful fork says nothing about the daemon's own start-up. Waiting for the socket lets
    // the tests connect straight away, and the log explains a daemon that ended early.
    if (!wait_for_socket(daemon.socket))
        return ::testing::AssertionFailure() << "no socket; log:\n" << daemon.process.log();
    return ::testing::AssertionSuccess();
}

// Builds a message whose bytes are zero apart from the type in the first two, low byte first:
// message_of_type(9, 2) is 09 00. A length under 2 has no room for the type and leaves it out.
Bytes message_of_type(uint16_t type, size_t length) {
    Bytes m(length, 0);
    if (length >= 2) bytebuf_store_u16(m.data(), type);
    return m;
}

// The encoder fills a local buffer, so the bytes are copied out before it goes out of scope.
Bytes ui_request(uint16_t route, const std::string& body = "") {
    ByteBuffer b;
    api_ui_request_encode(b, {route, "", body});
    return Bytes(b.data, b.data + b.length);
}

// A request and the answer it must get: type, status and the text at `text_at`.
struct AnsweredCase {
    Bytes message;
    uint16_t type;
    uint32_t status;
    // Offset of the text's reference inside the answer. It depends on the answer type: 14 for type
    // 100, 16 for 107, and 6 for 106, 108 and 109.
    size_t text_at;
    std::string text;
};

// True when the peer closes the connection without answering.
bool closed_without_answer(int fd, int timeout_ms = 5000) {
    Bytes answer;
    // Reply::closed is the one outcome that counts, so a late or unexpected answer makes this
    // false.
    return read_answer(fd, answer, timeout_ms) == Reply::closed;
}

// Each request is answered, and then the connection is closed: none of them is deferred.
void expect_answers(const std::string& socket, const std::vector<AnsweredCase>& cases) {
    for (const AnsweredCase& c : cases) {
        Bytes answer;
        // A new connection is made for each case, because the daemon closes a connection once it
        // has answered.
        int fd = connect_unix(socket);
        // A failed ASSERT leaves this helper and skips the remaining cases, but the calling test
        // carries on after the call.
        ASSERT_GE(fd, 0) << c.text;
        ASSERT_TRUE(send_frame(fd, c.message)) << c.text;
        ASSERT_EQ(read_answer(fd, answer), Reply::answer) << c.text;
        EXPECT_TRUE(closed_without_answer(fd, 2000)) << "left open after: " << c.text;
        close(fd);
        EXPECT_EQ(api_message_type(answer.data(), answer.size()), c.type) << c.text;
        EXPECT_EQ(answer_status(answer), c.status) << c.text;
        EXPECT_EQ(answer_ref(answer, c.text_at), c.text);
    }
}

// The reply the engine gives a body that is no container request.
std::string invalid_request_reply() {
    ByteBuffer reply;
    // The expected body comes from the reply builder instead of being spelled out as bytes. EXPECT
    // is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(
        container_reply_build("The container request is invalid.", nullptr, nullptr, reply));
    // The explicit length keeps zero bytes inside the encoded reply; a plain C string would end at
    // the first one.
    return std::string(reinterpret_cast<const char*>(reply.data), reply.length);
}

} // namespace

TEST(DaemonBlackBox, UsageErrorsExitTwo) {
    QH_REQUIRE_TEST_HOME(user, home);
    // These are a missing value, a value that is not accepted, an unknown option and a refused
    // combination. Each runs in its own process, since a usage error ends the daemon.
    std::vector<std::vector<std::string>> cases = {
        {"--database"},
        {"--service-manager", "Internal"},
        {"--bogus"},
        {"--database", "/x", "--quernservice-exec", "X"}};
    for (auto& args : cases) {
        DaemonProcess process;
        ASSERT_TRUE(daemon_start(process, user, home, args));
        // Status 2 is kept for usage errors; the start-up failures tested further down end with 1.
        EXPECT_EQ(process.wait_exit(10000), 2) << args[0];
        // Searching backwards from position 0 can match at the very start alone, so this checks
        // that the log begins with the usage text.
        EXPECT_EQ(process.log().rfind("Usage: ", 0), 0u) << process.log();
        EXPECT_NE(process.log().find("[--stay-alive] [--container-guest]\n"), std::string::npos);
    }
}

TEST(DaemonBlackBox, EveryRequestTypeGetsItsAnswerType) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    // Sends types 10 to 36 as zeroed messages of their minimum length. A request may well be
    // refused for its content; what counts is that the answer has the type its sender waits for.
    for (uint16_t type = 10; type <= 36; ++type) {
        Bytes answer;
        size_t length = api_request_min_length(type);
        ASSERT_EQ(exchange(d.socket, message_of_type(type, length), answer), Reply::answer) << type;
        // The environment directory is answered with the document itself.
        if (type == 34) {
            // The size is asserted first so that memcmp does not read past a short answer. The
            // document has no message type at its start, hence the continue.
            ASSERT_GE(answer.size(), 48u);
            EXPECT_EQ(std::memcmp(answer.data(), "QHED", 4), 0);
            continue;
        }
        EXPECT_EQ(api_message_type(answer.data(), answer.size()), api_request_answer_type(type))
            << type;
    }
    // Types 9 and 300 lie outside the range of the loop above and get answer type 100. Requests
    // that are too short or malformed must still be answered, and those of types 25 and 26 keep
    // their own answer types, 106 and 107.
    expect_answers(d.socket,
                   {
                       {message_of_type(9, 2), 100, 1, 14, "Unsupported API message.\n"},
                       {message_of_type(300, 40), 100, 1, 14, "Unsupported API message.\n"},
                       {message_of_type(34, 3), 100, 1, 14,
                        "The registered container provider is unavailable."},
                       {hex_bytes("0a000800000000000000000000000000000000000000000000000000"), 100,
                        1, 14, "Invalid command request.\n"},
                       {message_of_type(10, 27), 100, 1, 14, "Invalid command request.\n"},
                       {message_of_type(28, 10), 100, 1, 14, "Invalid resource request.\n"},
                       {message_of_type(25, 17), 106, 1, 6, "Invalid file openers request."},
                       {message_of_type(26, 23), 107, 400, 16, "invalid UI API request\n"},
                       {ui_request(5), 107, 400, 16, "unsupported UI API route\n"},
                       {ui_request(8), 107, 400, 16, "unsupported UI API route\n"},
                       // A list (operation 0) succeeds, and the snapshot it keeps fresh
                       // answers the snapshot request.
                       {message_of_type(35, 24), 109, 0, 6, ""},
                       {message_of_type(36, 2), 109, 0, 6, ""},
                       {ui_request(9, "x"), 107, 200, 16, invalid_request_reply()},
                   });
    // Route 13 is checked apart from the table, which compares whole texts; here just the first
    // four bytes of the body are known in advance.
    Bytes answer;
    ASSERT_EQ(exchange(d.socket, ui_request(13), answer), Reply::answer);
    EXPECT_EQ(api_message_type(answer.data(), answer.size()), 107);
    EXPECT_EQ(answer_status(answer), 200u);
    EXPECT_EQ(answer_ref(answer, 16).compare(0, 4, "QRWV"), 0);
}

TEST(DaemonBlackBox, RawFramesThatGetNoAnswer) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    // A message under 2 bytes.
    int fd = connect_unix(d.socket);
    // One byte cannot hold the two-byte message type, so there is no type to choose an answer by.
    ASSERT_TRUE(send_frame(fd, {0x0c}));
    EXPECT_TRUE(closed_without_answer(fd));
    close(fd);
    // A length word over 16 MiB.
    fd = connect_unix(d.socket);
    // The length word is stored low byte first: 01 00 00 01 is 16777217, one more than 16 MiB. No
    // payload follows, so the daemon has to refuse on the length alone.
    ASSERT_TRUE(send_all(fd, hex_bytes("01000001").data(), 4));
    EXPECT_TRUE(closed_without_answer(fd));
    close(fd);
    // A truncated frame: the peer stops sending before the frame is complete.
    fd = connect_unix(d.socket);
    // The length word announces 0x64, or 100 bytes, but just 4 bytes of payload follow.
    Bytes partial = hex_bytes("6400000009000000");
    ASSERT_TRUE(send_all(fd, partial.data(), partial.size()));
    // Closing the sending half alone gives the daemon its end of input, while this side can still
    // see how the daemon reacts.
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(closed_without_answer(fd));
    close(fd);
    // Two frames back to back: the first is answered, then the connection is closed. Both go
    // out in one write, or the daemon may close before the second is sent.
    fd = connect_unix(d.socket);
    // Both frames are the length 2 followed by type 9, so 12 bytes in all.
    Bytes two = hex_bytes("020000000900020000000900");
    ASSERT_TRUE(send_all(fd, two.data(), two.size()));
    Bytes answer;
    EXPECT_EQ(read_answer(fd, answer), Reply::answer);
    EXPECT_TRUE(closed_without_answer(fd));
    close(fd);
    // None of the bad frames above may take the daemon down with it.
    EXPECT_TRUE(d.process.running());
}

TEST(DaemonBlackBox, AFrameOfExactly16MiBIsReadInFull) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    // 16777216 bytes is the largest length accepted; one byte more is refused in the test above.
    // Type 9 is unsupported, which gives a short, known answer once the frame has been read.
    Bytes big = message_of_type(9, 16777216);
    Bytes answer;
    ASSERT_EQ(exchange(d.socket, big, answer, 20000), Reply::answer);
    EXPECT_EQ(answer_ref(answer, 14), "Unsupported API message.\n");
}

TEST(DaemonBlackBox, The129thClientIsClosedWhileTheOthersWork) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    std::vector<int> open_clients;
    for (int i = 0; i < 128; ++i) {
        int fd = connect_unix(d.socket);
        ASSERT_GE(fd, 0) << i;
        open_clients.push_back(fd);
        // Pauses after clients 32, 64, 96 and 128 give the daemon time to accept them. The pauses
        // add up to about 0.7 s with the one below, well under the ten seconds after which silent
        // clients are closed.
        if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The connect itself succeeds, since the kernel completes it before the daemon accepts. The
    // limit shows afterwards, as a close without an answer.
    int extra = connect_unix(d.socket);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closed_without_answer(extra, 3000));
    close(extra);
    // A client from within the limit must still be served after the extra one was turned away.
    ASSERT_TRUE(send_frame(open_clients[5], message_of_type(9, 2)));
    Bytes answer;
    EXPECT_EQ(read_answer(open_clients[5], answer), Reply::answer);
    for (int fd : open_clients)
        close(fd);
    // Once the daemon has seen the hang-ups, the slots are free again.
    Reply freed = Reply::closed;
    // The daemon notices the closed clients in its own time, so an early attempt may still be
    // turned away. The loop tries again until one is answered or 10 s have passed.
    for (auto end = Clock::now() + std::chrono::seconds(10);
         freed != Reply::answer && Clock::now() < end;)
        freed = exchange(d.socket, message_of_type(9, 2), answer);
    EXPECT_EQ(freed, Reply::answer);
}

// A large answer whose reader takes it only later holds no other client, and arrives whole.
TEST(DaemonBlackBox, ALargeAnswerReadLaterHoldsNoOneAndArrivesWhole) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    std::string data(7 << 20, 0); // the registry holds at most 8 MiB
    // The first term repeats every 256 bytes, and the second moves the pattern on by one every
    // 8192. Byte 0 is 0, while byte 8192 is 57344 + 1, which is 1 as a char. A lost or swapped
    // block between neighbours therefore shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + (i >> 13));
    ByteBuffer request;
    ASSERT_TRUE(api_resource_set_encode(request, {"big", data}));
    Bytes answer;
    ASSERT_EQ(exchange(d.socket, Bytes(request.data, request.data + request.length), answer, 30000),
              Reply::answer);
    ASSERT_EQ(answer_status(answer), 0u) << answer_ref(answer, 14);
    ASSERT_TRUE(api_resource_get_encode(request, {"big", ""}));
    int later = connect_unix(d.socket);
    ASSERT_TRUE(send_frame(later, Bytes(request.data, request.data + request.length)));
    // Polling shows that the answer has begun without taking any of it. With 7 MiB to send, the
    // daemon is left with an unfinished write while the next requests come in.
    pollfd began{later, POLLIN, 0};
    ASSERT_EQ(poll(&began, 1, 20000), 1) << "the answer did not begin";
    // These exchanges must complete while the large answer is still waiting; a daemon that blocked
    // in that write would not reach them.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(exchange(d.socket, message_of_type(12, 10), answer), Reply::answer) << i;
        EXPECT_EQ(api_message_type(answer.data(), answer.size()), 101);
    }
    ASSERT_EQ(read_answer(later, answer), Reply::answer) << "the answer was cut";
    close(later);
    EXPECT_EQ(answer_status(answer), 0u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 7 MiB.
    EXPECT_TRUE(answer_ref(answer, 6) == data) << "the data came back changed";
}

// The one slow test: a silent client is closed after about 10 s, while others are served.
TEST(DaemonBlackBox, SilentClientIsClosedAfterTenSeconds) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    int silent = connect_unix(d.socket);
    ASSERT_GE(silent, 0);
    Clock::time_point connected = Clock::now();
    // Stays negative if the daemon never closes the client, which then fails the lower bound
    // below.
    double closed_after = -1;
    int served = 0;
    // The loop outlasts the upper bound of 13 s, so a close that comes slightly late is measured
    // and reported with its time.
    while (Clock::now() - connected < std::chrono::seconds(14)) {
        Bytes answer;
        EXPECT_EQ(exchange(d.socket, message_of_type(9, 2), answer), Reply::answer);
        ++served;
        pollfd entry{silent, POLLIN, 0};
        // The wait also paces the loop at about two requests a second. A close after ten seconds
        // thus leaves roughly 20 served requests, comfortably above the 10 that are required.
        if (poll(&entry, 1, 500) > 0) {
            char byte;
            // A closed peer makes the socket readable, and a read of 0 bytes tells the close from
            // data.
            if (read(silent, &byte, 1) == 0) {
                closed_after = std::chrono::duration<double>(Clock::now() - connected).count();
                break;
            }
        }
    }
    close(silent);
    EXPECT_GE(closed_after, 9.5);
    EXPECT_LE(closed_after, 13.0);
    EXPECT_GT(served, 10);
}

TEST(DaemonBlackBox, SigtermEndsAtOnceAndRemovesTheSocket) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    struct stat info;
    // lstat describes the file at the path itself and would not follow a symbolic link.
    ASSERT_EQ(lstat(d.socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, user.uid);
    int waiting = connect_unix(d.socket); // a client mid-request does not delay the stop
    // Two bytes are half of the four-byte length word, so the daemon is left in the middle of a
    // frame. The length is given because the text contains a zero byte.
    ASSERT_TRUE(send_all(waiting, "\x10\x00", 2));
    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    // Two seconds is far less than the limit for silent clients, so a daemon that waited for the
    // unfinished request would fail here.
    EXPECT_EQ(d.process.wait_exit(2000), 0) << d.process.log();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d.socket)));
    EXPECT_TRUE(closed_without_answer(waiting, 1000));
    close(waiting);
    EXPECT_NE(d.process.log().find("quernhavend API listening on " + d.socket + "\n"),
              std::string::npos);
}

TEST(DaemonBlackBox, SocketFileRules) {
    QH_REQUIRE_TEST_HOME(user, home);
    // This has to be the path that start() uses, or the daemon would never meet the stale file.
    std::string socket = home.runtime + "/quernhavend-api";
    // A stale socket left behind is replaced.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        // bind creates the socket file, and closing the descriptor does not remove it. That leaves
        // a file with nobody listening, as after a crash.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
        // When the tests run as root the file would belong to root; it should look as if the test
        // user's own daemon had left it.
        ASSERT_EQ(chown(socket.c_str(), user.uid, user.gid), 0);
    }
    RunningDaemon first;
    ASSERT_TRUE(start(first, user, home));
    // A second daemon does not take the live socket away.
    DaemonProcess second;
    // The same home gives the same default path, so both daemons compete for one socket.
    ASSERT_TRUE(daemon_start(second, user, home, kQuiet));
    EXPECT_EQ(second.wait_exit(10000), 1);
    EXPECT_NE(second.log().find("bind: Address already in use"), std::string::npos);
    Bytes answer;
    // Connecting by path again shows that the file still leads to the first daemon, and not merely
    // that the first process survived.
    EXPECT_EQ(exchange(first.socket, message_of_type(9, 2), answer), Reply::answer);
    // A regular file at the path is kept and reported.
    std::string file = home.runtime + "/not-a-socket";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    DaemonProcess third;
    ASSERT_TRUE(daemon_start(third, user, home, {"--api-socket-path", file}));
    EXPECT_EQ(third.wait_exit(10000), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // A path of 108 bytes is refused.
    DaemonProcess fourth;
    // 5 + 103 gives 108 bytes. The address field holds 108 on Linux including the closing zero, so
    // 107 is the longest path that fits.
    std::string long_path = "/tmp/" + std::string(103, 'x');
    ASSERT_TRUE(daemon_start(fourth, user, home, {"--api-socket-path", long_path}));
    EXPECT_EQ(fourth.wait_exit(10000), 1);
    // The whole log is compared, so the refusal has to be the one thing the daemon prints.
    EXPECT_EQ(fourth.log(), "socket path is too long: " + long_path + "\n");
}

namespace {
// The daemon under systemd-socket-activate, which execs it in place once a client connects.
bool start_activated(DaemonProcess& process, const TestUser& user, const TestHome& home,
                     const std::vector<std::string>& activate_args,
                     const std::vector<std::string>& daemon_args) {
    std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate"};
    argv.insert(argv.end(), activate_args.begin(), activate_args.end());
    // The tool starts its program with a reduced environment. -E with a bare name passes the
    // current value on, so the daemon sees the temporary home.
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "PATH"})
        argv.push_back(std::string("-E") + name);
    argv.push_back(build_path("daemon/quernhavend"));
    argv.insert(argv.end(), daemon_args.begin(), daemon_args.end());
    // The lambda runs in the forked child. The tool and later the daemon replace that process by
    // exec, so process.pid stays valid for signals and for the exit status.
    return daemon_spawn(process, user, home, test_home_environment(user, home), [&] {
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        // execv finds the end of the arguments by this null pointer.
        pointers.push_back(nullptr);
        execv(argv[0].c_str(), pointers.data());
    });
}

// Looks at the file without connecting, because a connection would count as the first client and
// start the daemon. It gives up after 500 tries of 10 ms, about 5 s.
bool socket_file_appears(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(std::filesystem::symlink_status(path))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace

TEST(DaemonBlackBox, SocketActivationWithAndWithoutTheApiName) {
    if (access("/usr/bin/systemd-socket-activate", X_OK) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    QH_REQUIRE_TEST_HOME(user, home);
    std::string other = home.runtime + "/other", api = home.runtime + "/api";
    std::string own = home.runtime + "/own";
    // The daemon takes the socket named "api" even when it comes second, and also a single socket
    // without a given name. "apix" is no match, so in the third case it must open its own path
    // instead.
    struct {
        std::vector<std::string> activate;
        std::string serve_on;
        bool activated;
    } cases[] = {
        {{"-l", other, "-l", api, "--fdname=other:api"}, api, true},
        {{"-l", api}, api, true},
        {{"-l", other, "-l", api, "--fdname=other:apix"}, own, false},
    };
    for (auto& c : cases) {
        // A handed-over socket's file outlives its daemon, so leftovers of the previous case are
        // cleared before the tool binds again.
        std::filesystem::remove(other), std::filesystem::remove(api), std::filesystem::remove(own);
        DaemonProcess process;
        // The daemon's own path is passed in all three cases, so the first two also show that a
        // handed-over socket takes precedence over it.
        ASSERT_TRUE(start_activated(process, user, home, c.activate,
                                    {"--api-socket-path", own, "--system-database", ""}));
        ASSERT_TRUE(socket_file_appears(api));
        // The first connection makes systemd-socket-activate exec the daemon.
        int first = connect_unix(api);
        ASSERT_GE(first, 0);
        // In the third case the connection merely triggers the start. The daemon does not serve
        // that socket, so waiting for an answer on it would fail.
        if (c.activated) {
            // The daemon may still be starting; the frame waits in the socket until it accepts the
            // connection.
            ASSERT_TRUE(send_frame(first, message_of_type(9, 2)));
            Bytes answer;
            EXPECT_EQ(read_answer(first, answer), Reply::answer) << c.serve_on;
            EXPECT_EQ(answer_ref(answer, 14), "Unsupported API message.\n");
        }
        ASSERT_TRUE(wait_for_socket(c.serve_on)) << process.log();
        Bytes answer;
        EXPECT_EQ(exchange(c.serve_on, message_of_type(9, 2), answer), Reply::answer);
        close(first);
        ASSERT_EQ(kill(process.pid, SIGTERM), 0);
        EXPECT_EQ(process.wait_exit(3000), 0) << process.log();
        // A handed-over socket's file is not the daemon's to remove; its own socket is.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(c.serve_on)), c.activated)
            << c.serve_on;
    }
}

TEST(DaemonBlackBox, GuestModeRefusesContainerMessages) {
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home, {"--container-guest", "--system-database", ""}));
    const std::string guest = "Container management is only available on the host.";
    // The refusal keeps an answer type the sender can read, and the text ends in a newline for
    // types 100 and 107 but not for 108. Types 35 and 36 get 100 here instead of their usual 109.
    expect_answers(d.socket, {
                                 {message_of_type(33, 10), 108, 1, 6, guest},
                                 {message_of_type(35, 24), 100, 1, 14, guest + "\n"},
                                 {message_of_type(36, 2), 100, 1, 14, guest + "\n"},
                                 {message_of_type(31, 68), 100, 1, 14, guest + "\n"},
                                 {ui_request(9, "x"), 107, 403, 16, guest + "\n"},
                                 {ui_request(13), 107, 403, 16, guest + "\n"},
                             });
}

namespace {
// The frame client run as another account; its printed answer.
std::string foreign_client(const std::string& socket, const char* hex, const char* uid) {
    // setpriv changes the user and group and drops the extra groups, which needs root. Error
    // output is merged in, so a client that fails to start explains itself in the test's message.
    std::string command = "setpriv --reuid=" + std::string(uid) + " --regid=" + uid +
                          " --clear-groups " + build_path("tests/tools/api_frame_client_posix") +
                          " " + socket + " " + hex + " 2>&1";
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    // The empty text returned here matches none of the expected lines, so the caller's check
    // fails.
    if (!pipe) return output;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    pclose(pipe);
    return output;
}
} // namespace

TEST(DaemonBlackBox, ForeignUsersContainerMessagesAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    QH_REQUIRE_TEST_HOME(user, home);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home));
    // Let another account reach the socket, as a relaxed socket mode would.
    ASSERT_EQ(chmod(d.socket.c_str(), 0666), 0);
    // The open mode on the socket is not enough: the other account also needs search permission on
    // the directories that lead to it.
    ASSERT_EQ(chmod(home.runtime.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.home.c_str(), 0755), 0);
    // A message of 24 bytes in hex; it starts with 23 00, which is type 35.
    const char* request35 = "230000000000180000000000000018000000000000000000";
    std::string out = foreign_client(d.socket, request35, "65534");
    EXPECT_NE(out.find("answer 100 "), std::string::npos) << out;
    EXPECT_NE(out.find("message Only this user can manage these containers.\n"), std::string::npos)
        << out;
    out = foreign_client(d.socket, "2100", "65534"); // 33 of 2 bytes still gets 108
    EXPECT_NE(out.find("answer 108 "), std::string::npos) << out;
    ByteBuffer route13;
    api_ui_request_encode(route13, {13, "", ""});
    std::string hex;
    // The client takes its message as hex on the command line, so the encoded bytes are written
    // out as two digits each.
    for (uint64_t i = 0; i < route13.length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", route13.data[i]);
        hex += pair;
    }
    out = foreign_client(d.socket, hex.c_str(), "65534");
    EXPECT_NE(out.find("answer 107 "), std::string::npos) << out;
    EXPECT_NE(out.find("status 403\n"), std::string::npos) << out;
    // Root and the daemon's own user pass the check: the engine itself answers (this message's
    // identifier reference reaches past its end).
    for (const std::string& uid : {std::string("0"), std::to_string(user.uid)}) {
        out = foreign_client(d.socket, request35, uid.c_str());
        EXPECT_NE(out.find("answer 109 "), std::string::npos) << uid << out;
        EXPECT_NE(out.find("message The container request is invalid."), std::string::npos) << out;
    }
}

TEST(DaemonBlackBox, AnAcceptFailureEndsTheDaemonWithStatusOne) {
    QH_REQUIRE_TEST_HOME(user, home);
    // A handed-over descriptor that is readable but no socket: accept fails for good.
    DaemonProcess process;
    std::string binary = build_path("daemon/quernhavend");
    ASSERT_TRUE(daemon_spawn(process, user, home, test_home_environment(user, home), [&] {
        int fds[2];
        // Descriptor 3 is where socket activation hands over its first socket. The written byte
        // makes the pipe readable, so the daemon goes on to accept. Status 124 tells a failed
        // set-up from the 1 that is expected.
        if (pipe(fds) != 0 || dup2(fds[0], 3) != 3 || write(fds[1], "x", 1) != 1) _exit(124);
        // The variable has to name the process that uses the descriptors. It is set in the child,
        // and exec keeps the process id.
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", "1", 1);
        execl(binary.c_str(), binary.c_str(), "--system-database", "", static_cast<char*>(nullptr));
    }));
    EXPECT_EQ(process.wait_exit(10000), 1) << process.log();
    EXPECT_NE(process.log().find("accept: Socket operation on non-socket\n"), std::string::npos)
        << process.log();
}

namespace {
// A registry of an older layout (six tables): the daemon's start-up rewrites it.
std::vector<uint8_t> six_table_registry() {
    return fixture_six_table_image(0);
}

// Returns the whole file for comparison, or an empty vector when it cannot be opened.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}
} // namespace

TEST(DaemonBlackBox, StartUpUpgradesTheUserRegistry) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string registry = home.home + "/registry.qrwa";
    std::vector<uint8_t> old = six_table_registry();
    {
        // The inner scope closes the stream, so the bytes are in the file before the daemon opens
        // it.
        std::ofstream file(registry, std::ios::binary);
        file.write(reinterpret_cast<const char*>(old.data()), old.size());
    }
    // The daemon runs as the test user and must be able to rewrite this file even when the test
    // itself is root.
    ASSERT_EQ(chown(registry.c_str(), user.uid, user.gid), 0);
    RunningDaemon d;
    ASSERT_TRUE(start(d, user, home, {"--database", registry, "--system-database", ""}));
    // The file can be read as soon as start() returns, because the upgrade comes before the daemon
    // listens.
    std::vector<uint8_t> upgraded = file_bytes(registry);
    EXPECT_NE(upgraded, old);
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, registry.c_str(), false, error)) << error;
    EXPECT_EQ(model.needs_upgrade, 0);
    // Asserted rather than expected, since the next line reads the first element.
    ASSERT_EQ(model.frontends.size(), 1u);
    EXPECT_EQ(model.frontends[0].frontend_id, "s:web");
    EXPECT_EQ(model.content_types.size(), 1u);
    // The first daemon has to be gone before the next one can take the same socket path.
    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    EXPECT_EQ(d.process.wait_exit(2000), 0);

    // A current file is left as it is.
    RunningDaemon again;
    ASSERT_TRUE(start(again, user, home, {"--database", registry, "--system-database", ""}));
    // Comparing all bytes shows that a second start does not rewrite a registry that is already
    // current.
    EXPECT_EQ(file_bytes(registry), upgraded);

    // A registry that cannot be opened stops the start-up.
    DaemonProcess failing;
    // The registry is a regular file, so a path below it can be neither opened nor created.
    ASSERT_TRUE(daemon_start(failing, user, home, {"--database", registry + "/x/registry.qrwa"}));
    EXPECT_EQ(failing.wait_exit(10000), 1);
    EXPECT_EQ(failing.log().rfind("Failed to upgrade Quern Haven registry: ", 0), 0u)
        << failing.log();
}
