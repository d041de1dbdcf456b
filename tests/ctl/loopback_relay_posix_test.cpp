// quernctl relay run as the test user, between a Unix-socket client and a loopback recorder
// that keeps every byte it receives and answers once the client is done.
#include "tests/ctl/quernctl_run_posix.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace {

// Checks which bytes get through the relay in each direction, and what it does with its socket
// file and wrong arguments. A test starts the relay and sends a request with exchange, which then
// ends its sending side. The relay passes that end on, so the recorder stops reading, stores the
// bytes and only then answers. A test that has the answer can therefore look at received() without
// waiting. Tests of a relay that refuses to start run it to its exit instead.
const char* const answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Reads until the other side ends its stream. An error other than an interrupted call also ends
// the loop, so the caller gets the bytes that came before it.
std::string read_to_end(int fd) {
    std::string text;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        // An interrupted read enters the loop with n at -1, which must not be used as a length.
        if (n > 0) text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// A TCP server on 127.0.0.1: each connection is read to its end, recorded, then answered.
class LoopbackRecorder {
  public:
    // Binds to port 0, so the system picks a free port, and getsockname reads back which one it
    // was. The port is set before the thread starts and before the caller can ask for it.
    bool start() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    // The order matters: shutdown makes the waiting accept fail, which ends serve(), and the
    // descriptor is closed only after the thread can no longer use it.
    ~LoopbackRecorder() {
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    // Returns a copy made under the lock, since the serving thread may be adding to the list at
    // the same time.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    uint16_t port = 0;

  private:
    // Handles one connection after another, so the list has the order in which they were accepted.
    // A client that does not end its sending side holds up the next one.
    void serve() {
        for (;;) {
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string bytes = read_to_end(client);
            {
                // The bytes are stored before the answer goes out; otherwise a test could see the
                // answer and still miss the record.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(bytes);
            }
            // If the relay has already closed its side, the send must fail without raising
            // SIGPIPE, which would end the test program.
            send(client, answer, std::strlen(answer), MSG_NOSIGNAL);
            close(client);
        }
    }
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    // One entry per connection, including an empty one for a connection that sent nothing.
    std::vector<std::string> received_;
};

class LoopbackRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        listen_path = home.runtime + "/relay.sock";
        ASSERT_TRUE(recorder.start());
    }
    // Stops the relay before the recorder is destroyed, so that a connection the relay still holds
    // open ends and the recorder's thread can be joined.
    void TearDown() override {
        // Some tests never start the relay. Without this check, kill with pid 0 would signal the
        // test's own process group.
        if (relay.pid > 0) {
            kill(relay.pid, SIGTERM);
            child_wait(relay, 10000);
        }
        child_close_fds(relay);
    }
    std::string target() { return "127.0.0.1:" + std::to_string(recorder.port); }
    // Starts the relay and waits until its socket is there.
    void start_relay(const std::string& to) {
        // The relay is given the name of the variable, not its value; the header itself is in the
        // environment set below.
        std::vector<std::string> argv = {build_program("/ctl/quernctl"),
                                         "relay",
                                         "--listen",
                                         listen_path,
                                         "--to",
                                         to,
                                         "--header-from-env",
                                         "TOKEN"};
        std::string reason;
        ASSERT_TRUE(child_start(relay, argv,
                                test_home_environment(user, home, {"TOKEN=X-Relay-Token: secret"}),
                                test_user_identity(user), reason))
            << reason;
        // Ready once a socket other than the one there before is in place.
        struct stat before {
        }, st{};
        // 0 stands for no file there before, so any socket that appears then counts as new.
        ino_t old = lstat(listen_path.c_str(), &before) == 0 ? before.st_ino : 0;
        // Up to 2000 waits of 5 milliseconds, about 10 seconds. While an old file is being
        // replaced, lstat may fail; st then keeps its former contents and the loop goes on.
        for (int i = 0; i < 2000; i++) {
            if (lstat(listen_path.c_str(), &st) == 0 && st.st_ino != old) break;
            usleep(5000);
        }
        // st starts out zeroed, so if no file ever appeared, the socket check fails here.
        ASSERT_TRUE(S_ISSOCK(st.st_mode) && st.st_ino != old) << "the relay did not listen";
        // The file appears at bind, a moment before listen: wait for the listening flag,
        // without a connection of our own that the server would see.
        for (int i = 0; i < 2000 && !listening(listen_path); i++)
            usleep(5000);
    }
    // The kernel's socket table marks a listening socket with the accept-connections flag.
    static bool listening(const std::string& path) {
        std::ifstream table("/proc/net/unix");
        std::string line;
        while (std::getline(table, line)) {
            // The path is the last column, so the end of the line is compared. The length check
            // comes first because the subtraction would otherwise wrap below zero.
            if (line.size() < path.size() ||
                line.compare(line.size() - path.size(), path.size(), path) != 0)
                continue;
            std::istringstream fields(line);
            std::string slot, references, protocol, flags;
            fields >> slot >> references >> protocol >> flags;
            // The flags are the fourth column, in hexadecimal: 00010000 has the bit set, 00000000
            // does not.
            if (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) return true;
        }
        return false;
    }
    // One connection: writes `request` in one write, ends its sending side, gives the answer.
    std::string exchange(const std::string& request) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed, and copying at most one byte less than its size leaves the
        // terminating zero in place.
        std::strncpy(address.sun_path, listen_path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            // A text of its own, so that a refused connection is not taken for one that was
            // accepted and closed without an answer, which gives "".
            return "<no connection>";
        }
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Needed for an answer at all: the recorder reads to the end of the stream before it
        // replies. The receiving side stays open.
        shutdown(fd, SHUT_WR);
        std::string got = read_to_end(fd);
        close(fd);
        return got;
    }
    TestUser user;
    TestHome home;
    std::string listen_path;
    LoopbackRecorder recorder;
    ChildProcess relay;
};

TEST_F(LoopbackRelay, RequestsReachTheServerWithTheConfiguredHeader) {
    start_relay(target());
    // The configured header goes right after the request line, and a client header of the same
    // name is dropped whatever its case. Bodies must be skipped by their length or chunks to find
    // the next request: after the 5 bytes of "hello" comes GET /c. After an upgrade, even text
    // that looks like a request stays as it is.
    const struct {
        const char* label;
        std::string sent, expected;
    } cases[] = {
        {"three pipelined requests, one forging the header",
         "GET /a HTTP/1.1\r\nx-RELAY-token: forged\r\nHost: h\r\n\r\n"
         "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
         "GET /c HTTP/1.1\r\n\r\n",
         "GET /a HTTP/1.1\r\nX-Relay-Token: secret\r\nHost: h\r\n\r\n"
         "POST /b HTTP/1.1\r\nX-Relay-Token: secret\r\nContent-Length: 5\r\n\r\nhello"
         "GET /c HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"chunks with extensions and a trailer, then a further request",
         "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n"
         "Trailer-Field: t\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
         "PUT /u HTTP/1.1\r\nX-Relay-Token: secret\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;ext=1\r\nabc\r\n0\r\nTrailer-Field: t\r\n\r\n"
         "GET /next HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"},
        {"after an upgrade the bytes pass unchanged",
         "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\nGET / HTTP/1.1\r\nX-Relay-Token: x\r\n\r\n",
         "GET /ws HTTP/1.1\r\nX-Relay-Token: secret\r\nUpgrade: websocket\r\n\r\n"
         "GET / HTTP/1.1\r\nX-Relay-Token: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(exchange(c.sent), answer);
        ASSERT_FALSE(recorder.received().empty());
        // Each exchange is a connection of its own, so the last entry belongs to this case.
        EXPECT_EQ(recorder.received().back(), c.expected);
    }
}

TEST_F(LoopbackRelay, AnOverlongHeadClosesTheConnection) {
    start_relay(target());
    // The head has no closing empty line, so the relay has to give up on its length alone.
    std::string head = "GET / HTTP/1.1\r\nA: " + std::string(70000, 'a');
    EXPECT_EQ(exchange(head), "");
    // Only that connection ended: the relay still serves.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), answer);
    // The recorder takes connections in turn, so the first is recorded by now: nothing of the
    // overlong head reached the server.
    EXPECT_EQ(recorder.received(),
              (std::vector<std::string>{"", "GET / HTTP/1.1\r\nX-Relay-Token: secret\r\n\r\n"}));
}

TEST_F(LoopbackRelay, SocketIsOnlyTheUsersAndAnOldSocketIsReplaced) {
    // A socket left behind by an earlier relay; the second name keeps its inode in use, so the
    // new socket is told apart from it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, listen_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket does not remove its file, which is what leaves the stale one
    // behind.
    close(stale);
    // Opens the old file to everyone, so that the 0600 found later must come from the new socket.
    ASSERT_EQ(chmod(listen_path.c_str(), 0777), 0);
    ASSERT_EQ(link(listen_path.c_str(), (home.home + "/stale.sock").c_str()), 0);
    start_relay(target());
    struct stat st {};
    ASSERT_EQ(lstat(listen_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The relay runs under the test user's identity, so the socket it creates must belong to that
    // user.
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), answer);
}

TEST_F(LoopbackRelay, AServerThatIsNotListeningClosesTheConnectionOnly) {
    // A port nobody listens on: bind one, then close it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 again lets the system choose; the number is kept in address after the socket is
    // closed.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    close(probe);
    start_relay("localhost:" + std::to_string(ntohs(address.sin_port)));
    // Connecting to the relay works, but its own connection to the server does not, so the client
    // sees an end without an answer. The second try shows that the relay accepts clients after
    // such a failure.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), "");
    // With WNOHANG, waitpid gives 0 while the child is still running; an ended relay would give
    // its pid.
    EXPECT_EQ(waitpid(relay.pid, nullptr, WNOHANG), 0) << "the relay ended";
}

TEST_F(LoopbackRelay, AFileThatIsNotASocketSurvives) {
    std::string document = home.home + "/notes.txt";
    {
        FILE* f = std::fopen(document.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    // Run to its end instead of through start_relay, because this relay is expected to exit by
    // itself.
    ChildResult result = quernctl_run(user, {"relay", "--listen", document, "--to", target()},
                                      test_home_environment(user, home));
    EXPECT_EQ(result.err, "Could not listen on " + document + ": File exists\n");
    EXPECT_EQ(result.status, 1);
    FILE* f = std::fopen(document.c_str(), "r");
    ASSERT_TRUE(f);
    // Reading one byte less than the zeroed buffer holds keeps the text terminated. The count of 7
    // is the length of "keep me", so added or lost bytes would be noticed.
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, f), 7u);
    std::fclose(f);
    EXPECT_STREQ(text, "keep me");
}

TEST_F(LoopbackRelay, ArgumentErrorsPrintTheUsageAndExit2) {
    const std::string usage =
        "Usage: quernctl relay --listen PATH --to HOST:PORT [--header-from-env VARIABLE]\n"
        "\n"
        "Accepts connections on a Unix socket (or a Windows named pipe such as\n"
        "\\\\.\\pipe\\NAME) that only the current user can open, and forwards them to an\n"
        "HTTP server on the loopback interface. When --header-from-env is given, the\n"
        "variable holds one \"Name: value\" header that is added to every request,\n"
        "replacing any header of the same name sent by the client.\n";
    // Options are checked before anything is opened. A last --to without a value is reported as an
    // unknown argument, and BAD holds ": no name", a header whose name is empty. The [::1]:80
    // cases have a valid target, so that the header is what fails.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--listen", "/tmp/r.sock", "--to", "10.0.0.1:80"},
         "--to must name a loopback address: 127.0.0.1, localhost, or [::1]."},
        {{"--listen", "/tmp/r.sock", "--to", "127.0.0.1:http"}, "--to must be HOST:PORT."},
        {{"--listen", "/tmp/r.sock", "--to", "127.0.0.1:"}, "--to must be HOST:PORT."},
        {{"--listen", "/tmp/r.sock"}, "--listen and --to are required."},
        {{"--listen", "relative.sock", "--to", "localhost:80"},
         "--listen must be an absolute Unix socket path."},
        {{"--listen", "/tmp/r.sock", "--to"}, "Unknown relay argument: --to"},
        {{"--port", "80"}, "Unknown relay argument: --port"},
        {{"--listen", "/tmp/r.sock", "--to", "[::1]:80", "--header-from-env", "UNSET_VAR"},
         "The --header-from-env variable must hold one \"Name: value\" header."},
        {{"--listen", "/tmp/r.sock", "--to", "[::1]:80", "--header-from-env", "BAD"},
         "The --header-from-env variable must hold one \"Name: value\" header."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"relay"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ChildResult result =
            quernctl_run(user, arguments, test_home_environment(user, home, {"BAD=: no name"}));
        EXPECT_EQ(result.err, std::string(c.message) + "\n" + usage) << c.message;
        // Wrong arguments give 2, unlike the status 1 of a relay that could not listen.
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_EQ(result.out, "");
    }
}

} // namespace
