// The container socket relay without an engine: a stand-in `docker` drops the exec prefix and
// runs the real socket bridge on this machine, against real Unix socket servers. The relay is
// driven the way the reactor drives it, on a thread of its own.
#include "common/api_messages.h"
#include "common/bridge_frame.h"
#include "daemon/api_reactor.h"
#include "daemon/container_bridge_install.h"
#include "daemon/container_relay.h"
#include "daemon/container_relay_internal.h"
#include "daemon/docker_provider.h"
#include "tests/common/temp_folder.h"
#include "tests/daemon/relay_loop.h"
#include "tests/support/test_user_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the relay between a host socket and a server behind the real bridge program, with a shell
// script in place of docker. Bytes go from a test client to the host socket, over the relay loop's
// thread to the script, which becomes the bridge, and on to a Unix socket server, then back the
// same way. The fixture sets the search path and the shared time limits before the loop starts,
// and restores them only after its thread has ended. A mode file read at each start of the script
// selects a slow, silent or wrong-version bridge. The last test works on a bare link without a
// process.
int64_t now_ms() {
    return api_now_ms();
}

// The temporary stream closes at the end of its statement, so the text is written before the mode
// is set. chmod gives the exact mode whatever the umask is.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path must fit sun_path with its terminator, as strcpy does not check. An old file is removed
// first because bind fails on an existing path. Returns -1 on failure; otherwise the caller owns
// the descriptor.
int listen_on(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 512) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The limit applies to receives only: 300 ms becomes 0 s and 300000 µs. When it runs out recv
// returns -1 with EAGAIN, while a closed connection gives 0, and that is how the tests tell an
// idle connection from an ended one.
int connect_to(const std::string& path, int timeout_ms = 10000) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE would
        // end the whole test program.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until end of file; false when the read timed out or failed first.
bool read_to_end(int fd, std::string& out) {
    char piece[65536];
    for (;;) {
        ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        out.append(piece, static_cast<size_t>(n));
    }
}

// A Unix socket server on its own thread: echoes each connection and ends its side after the
// peer ended, or (with `stream_bytes`) sends that many bytes to each connection and closes.
struct SocketServer {
    int listen_fd = -1;
    // Set before start(): the worker threads read it without a lock. Zero selects the echo.
    uint64_t stream_bytes = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<std::thread> workers;
    std::mutex mutex;

    bool start(const std::string& path) {
        listen_fd = listen_on(path);
        if (listen_fd < 0) return false;
        thread = std::thread([this] { run(); });
        return true;
    }
    void run() {
        for (;;) {
            pollfd entry{listen_fd, POLLIN, 0};
            // The 50 ms limit is what lets an idle server notice the stop flag, as a poll without
            // limit would keep the destructor waiting.
            if (poll(&entry, 1, 50) <= 0) {
                if (stop) return;
                continue;
            }
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            // Each connection gets its own thread, so a slow client does not hold up the others or
            // the accept loop.
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        if (stream_bytes) {
            std::vector<char> piece(65536, 's');
            for (uint64_t sent = 0; sent < stream_bytes;) {
                // The last piece is cut to what remains, so the total is exactly stream_bytes and
                // a test can compare it.
                size_t n = std::min<uint64_t>(piece.size(), stream_bytes - sent);
                if (!send_all(fd, piece.data(), n)) break;
                sent += n;
            }
        } else {
            char piece[65536];
            for (;;) {
                ssize_t n = recv(fd, piece, sizeof piece, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || !send_all(fd, piece, static_cast<size_t>(n))) break;
            }
            // The loop gets here at the peer's end of input, once what was read has been sent
            // back, so a client that reads to the end has its whole echo.
            shutdown(fd, SHUT_WR);
        }
        close(fd);
    }
    // The accept thread is joined first, so no worker can be added while the list is walked.
    // Workers are not told to stop: each ends when its peer closes or a send fails, so a client
    // still open would keep this waiting. The listening socket is closed last because the accept
    // thread polls it.
    ~SocketServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        for (std::thread& worker : workers)
            if (worker.joinable()) worker.join();
        if (listen_fd >= 0) close(listen_fd);
    }
};

// Records everything a client sends; answers nothing until told to.
struct RecordingServer {
    int listen_fd = -1;
    int client = -1;
    bool start(const std::string& path) {
        listen_fd = listen_on(path);
        return listen_fd >= 0;
    }
    // Holds one client at a time and overwrites the descriptor, so the caller closes the previous
    // one first. Receives on it give up after 300000 µs, or 0.3 s.
    bool accept_one(int timeout_ms) {
        pollfd entry{listen_fd, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) <= 0) return false;
        client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        timeval limit{0, 300000};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return client >= 0;
    }
    ~RecordingServer() {
        if (client >= 0) close(client);
        if (listen_fd >= 0) close(listen_fd);
    }
};

bool wait_for(const std::function<bool()>& condition, int timeout_ms) {
    int64_t until = now_ms() + timeout_ms;
    while (now_ms() < until) {
        if (condition()) return true;
        usleep(10000);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts and a limit of 0 still tests once.
    return condition();
}

// Sockets of the bridge's side live in the test user's runtime folder and are the user's, as
// the bridge's allowlist rules want them; the bridge runs as that user.
class ContainerRelay : public ::testing::Test {
  protected:
    TempFolder folder;
    TestUser user;
    TestHome home;
    // dir holds the script, its mode file, the log of starts and the host sockets; run holds the
    // sockets of the servers behind the bridge.
    std::string dir, run, echo_path, old_path;
    SocketServer echo;
    RelayLoop loop;
    // The limits are shared by the whole program, so each test keeps a copy to put back.
    RelayTiming saved_timing = relay_timing;
    int relays = 0;

    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason) || !test_home_create(user, home, reason))
            GTEST_SKIP() << reason;
        dir = folder.path.string();
        run = home.runtime;
        mkdir((dir + "/bin").c_str(), 0755);
        mkdir((dir + "/relays").c_str(), 0700);
        echo_path = run + "/echo.sock";
        std::string allowlist = home.config + "/quernssh/http-unix.allow";
        mkdir((home.config + "/quernssh").c_str(), 0700);
        // One socket path per line. A test that serves a further socket behind the bridge must add
        // its path here.
        write_file(allowlist, echo_path + "\n" + run + "/daemon.sock\n" + run + "/stream.sock\n",
                   0600);
        ASSERT_EQ(0, chown((home.config + "/quernssh").c_str(), user.uid, user.gid));
        ASSERT_EQ(0, chown(allowlist.c_str(), user.uid, user.gid));
        write_file(dir + "/bin/docker", wrapper(), 0755);
        const char* path = std::getenv("PATH");
        old_path = path ? path : "";
        // The script's folder goes in front, so docker resolves to it while sleep, cat and setpriv
        // are still found in the old path.
        setenv("PATH", (dir + "/bin:" + old_path).c_str(), 1);
        // Limits in milliseconds, short enough to be waited out in a test. They are set before the
        // loop starts, so its thread does not read them while they change.
        relay_timing.connect = 500;
        relay_timing.idle = 300;
        relay_timing.retry = 200;
        ASSERT_TRUE(serve(echo, echo_path));
        loop.start();
    }
    // Runs after a skipped SetUp as well, hence the checks: the thread may not exist, and an empty
    // old_path means PATH was left alone. The thread is joined before the limits go back because
    // it reads them.
    void TearDown() override {
        loop.stop = true;
        if (loop.thread.joinable()) loop.thread.join();
        relay_timing = saved_timing;
        if (!old_path.empty()) setenv("PATH", old_path.c_str(), 1);
    }

    // The owner is changed after the start because it is bind that creates the socket file.
    bool serve(SocketServer& server, const std::string& path) {
        return server.start(path) && chown(path.c_str(), user.uid, user.gid) == 0;
    }
    bool serve(RecordingServer& server, const std::string& path) {
        return server.start(path) && chown(path.c_str(), user.uid, user.gid) == 0;
    }

    // Drops the exec prefix and runs the bridge here as the test user; "mode" picks a
    // misbehaving bridge.
    std::string wrapper() const {
        // Continues the --reuid= that ends the script text before it, so it begins with a bare
        // number: user 1001 and group 1002 give --reuid=1001 --regid=1002.
        std::string ids = std::to_string(user.uid) + " --regid=" + std::to_string(user.gid);
        // The script logs its process number, and since each later step is an exec, that number
        // stays the bridge's own. Arguments are shifted away up to and including the bridge's
        // path; of "bridge --socket /x" the third is then the socket. The daemon's path inside a
        // container is mapped to daemon.sock in the run folder. The wrong-version mode sets the
        // mode file back before it sends its frame, so the next start gets the real bridge.
        return "#!/bin/sh\n"
               "dir='" +
               dir +
               "'\n"
               "echo \"$$\" >> \"$dir/starts\"\n"
               "mode=$(cat \"$dir/mode\" 2>/dev/null)\n"
               "while [ $# -gt 0 ] && [ \"$1\" != /usr/local/bin/quernhaven-socket-bridge ]; do "
               "shift; done\n"
               "shift\n"
               "sock=\"$3\"\n"
               "[ \"$sock\" = /run/user/0/quernhavend-api ] && sock='" +
               run +
               "/daemon.sock'\n"
               "case \"$mode\" in\n"
               "silent) exec sleep 600 ;;\n"
               "slow) sleep 0.2 ;;\n"
               "badversion) echo normal > \"$dir/mode\"; "
               "printf 'QRB1\\002\\000\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000'; "
               "exec cat >/dev/null ;;\n"
               "esac\n"
               "exec setpriv --reuid=" +
               ids + " --clear-groups /usr/bin/env -i HOME='" + home.home + "' XDG_RUNTIME_DIR='" +
               run + "' XDG_CONFIG_HOME='" + home.config +
               "' '" QH_BRIDGE_PROGRAM "' bridge --socket \"$sock\"\n";
    }

    // Each call uses a new host path. Without an id the identifier ends in the last digit of the
    // relay count: the first relay gets 1, and the eleventh would get 1 again.
    std::string open_relay(const std::string& socket_path, const char* id = nullptr) {
        std::string host = dir + "/relays/" + std::to_string(++relays) + ".sock";
        RelayRequest request;
        request.kind = relay_request_open;
        request.descriptor = &docker_provider_descriptor();
        request.container_id =
            id ? id : "00000000-0000-0000-0000-00000000000" + std::to_string(relays % 10);
        request.runtime_name = "stand-in";
        request.socket_path = socket_path;
        request.host_path = host;
        // The socket is already listening when the request is queued, and its descriptor travels
        // with the request. The path is kept in a separate string because the request is moved
        // away.
        request.listen_fd = container_relay_listen(host);
        EXPECT_GE(request.listen_fd, 0);
        EXPECT_TRUE(relay_request_queue(std::move(request)));
        // The loop's thread takes the request from the queue later; waiting here means a test gets
        // its path back with the relay active.
        EXPECT_TRUE(wait_for([&] { return relay_path_active(host.c_str()); }, 2000));
        return host;
    }

    // One process number for each start of the script, in order. If it has not run yet there is no
    // file and the list is empty.
    std::vector<pid_t> starts() const {
        std::vector<pid_t> pids;
        std::ifstream in(dir + "/starts");
        for (long pid; in >> pid;)
            pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }
};

TEST_F(ContainerRelay, HostSocketIsPrivateAndEchoesAMebibyteThenEndOfFile) {
    std::string host = open_relay(echo_path);
    struct stat info {};
    ASSERT_EQ(0, lstat(host.c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    int fd = connect_to(host);
    ASSERT_GE(fd, 0);
    std::string sent(1048576, '\0');
    // The second term breaks the 256-byte period of the first: byte 0 is 0, but byte 256 is 1792 +
    // 1, which is 1 in one byte. Blocks that are lost, repeated or swapped therefore show up.
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    // The echo comes back while the test is still sending. Without a reader at the same time the
    // buffers on the way could fill up and block both directions.
    std::thread reader([&] { EXPECT_TRUE(read_to_end(fd, received)); });
    ASSERT_TRUE(send_all(fd, sent.data(), sent.size()));
    // Only the sending side is closed. The server ends its own side after this, and that is the
    // end of file the reader waits for.
    shutdown(fd, SHUT_WR);
    reader.join();
    close(fd);
    EXPECT_EQ(sent.size(), received.size());
    // Compared as a bool, so a mismatch does not print two strings of a mebibyte.
    EXPECT_TRUE(sent == received);
}

TEST_F(ContainerRelay, BytesSentBeforeTheBridgeIsUpArriveAfterTheOpen) {
    // The script sleeps 0.2 s in this mode, which stays inside the connect limit of 500 ms. The
    // bytes and the end of input below are meant to be sent during that time, so both have to be
    // kept for the bridge.
    write_file(dir + "/mode", "slow\n", 0644);
    std::string host = open_relay(echo_path);
    int fd = connect_to(host);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "early bytes", 11));
    shutdown(fd, SHUT_WR);
    std::string received;
    EXPECT_TRUE(read_to_end(fd, received));
    close(fd);
    EXPECT_EQ("early bytes", received);
}

TEST_F(ContainerRelay, BridgeThatNeverOpensGetsItsClientClosed) {
    write_file(dir + "/mode", "silent\n", 0644);
    std::string host = open_relay(echo_path);
    int fd = connect_to(host, 5000);
    ASSERT_GE(fd, 0);
    int64_t began = now_ms();
    char byte;
    EXPECT_EQ(0, recv(fd, &byte, 1, 0)); // end of file, not the 5 s time-out
    // The client must be held for the connect limit and not dropped at once. The 50 ms allow for
    // rounding and for the clock being read after the connect: with a limit of 500 at least 450
    // must pass.
    EXPECT_GE(now_ms() - began, relay_timing.connect - 50);
    close(fd);
}

TEST_F(ContainerRelay, VersionTwoFrameStopsTheBridgeAndTheNextClientStartsANewOne) {
    // Applies to the first start only, as the script writes "normal" into the file before it sends
    // the bad frame.
    write_file(dir + "/mode", "badversion\n", 0644);
    std::string host = open_relay(echo_path);
    int first = connect_to(host, 5000);
    ASSERT_GE(first, 0);
    std::string ignored;
    EXPECT_TRUE(read_to_end(first, ignored)); // closed with the failed link
    close(first);
    int second = connect_to(host, 5000);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(send_all(second, "again", 5));
    shutdown(second, SHUT_WR);
    std::string received;
    EXPECT_TRUE(read_to_end(second, received));
    close(second);
    EXPECT_EQ("again", received);
    // Exactly two: one start that failed and one that served the second client. A relay that kept
    // restarting by itself would log more.
    EXPECT_EQ(2u, starts().size());
}

TEST_F(ContainerRelay, ClientPastTheChannelLimitIsClosedAtOnce) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Each client takes at least two descriptors in this process, its own end and the one the
    // relay accepts, so the soft limit is raised to the hard one.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    write_file(dir + "/mode", "silent\n", 0644);
    // The silent bridge opens no channel, so with the usual 500 ms the first clients could be
    // closed for lateness while the rest still connect, and the limit would not be reached.
    relay_timing.connect = 60000;
    std::string host = open_relay(echo_path);
    std::vector<int> clients;
    for (size_t i = 0; i < relay_channel_limit; i++) {
        // The short receive limit makes the check that an earlier client is still open end after
        // 0.3 s.
        clients.push_back(connect_to(host, 300));
        ASSERT_GE(clients.back(), 0);
    }
    int extra = connect_to(host, 5000);
    ASSERT_GE(extra, 0);
    char byte;
    EXPECT_EQ(0, recv(extra, &byte, 1, 0));
    close(extra);
    // The others are still open: their reads time out instead of ending.
    errno = 0;
    EXPECT_EQ(-1, recv(clients.front(), &byte, 1, 0));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    for (int fd : clients)
        close(fd);
}

TEST_F(ContainerRelay, BridgeStopsAfterTheIdleLimitOnceTheLastClientLeft) {
    std::string host = open_relay(echo_path);
    int fd = connect_to(host);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "x", 1));
    shutdown(fd, SHUT_WR);
    std::string received;
    EXPECT_TRUE(read_to_end(fd, received));
    close(fd);
    ASSERT_EQ(1u, starts().size());
    pid_t bridge = starts().front();
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(0, kill(bridge, 0)); // still up right after the client left
    // A process that has ended but has not been waited for still answers signal 0, so this also
    // needs the relay to reap its child. The idle limit is 300 ms, well inside the three seconds.
    EXPECT_TRUE(wait_for([&] { return kill(bridge, 0) != 0; }, 3000));
}

TEST_F(ContainerRelay, SlowClientSlowsItsStreamInsteadOfBeingCut) {
    SocketServer streamer;
    // 96 shifted by 20 bits is 96 MiB, or 100663296 bytes.
    streamer.stream_bytes = 96ull << 20; // past the 64 MiB that one client may hold
    ASSERT_TRUE(serve(streamer, run + "/stream.sock"));
    std::string host = open_relay(run + "/stream.sock");
    int fd = connect_to(host, 20000);
    ASSERT_GE(fd, 0);
    usleep(1500000); // the stream runs ahead of the client meanwhile
    uint64_t total = 0;
    char piece[65536];
    // The loop stops at end of file and on a time-out alike; the comparison of the totals tells
    // whether the stream was complete.
    for (ssize_t n; (n = recv(fd, piece, sizeof piece, 0)) > 0;)
        total += static_cast<uint64_t>(n);
    close(fd);
    EXPECT_EQ(streamer.stream_bytes, total);
}

TEST_F(ContainerRelay, WatchSendsItsLongPollWithoutEndOfInputAndCountsAChangedStamp) {
    RecordingServer daemon;
    ASSERT_TRUE(serve(daemon, run + "/daemon.sock"));
    RelayRequest request;
    // A watch names neither a socket nor a host path. It reaches the server above through the
    // script, which maps the daemon's usual path to daemon.sock.
    request.kind = relay_request_watch;
    request.descriptor = &docker_provider_descriptor();
    request.container_id = "11111111-2222-3333-4444-555555555555";
    request.runtime_name = "stand-in";
    ASSERT_TRUE(relay_request_queue(std::move(request)));
    ASSERT_TRUE(daemon.accept_one(5000));
    std::string frame;
    char piece[4096];
    ASSERT_TRUE(wait_for(
        [&] {
            // Does not block, so the time limit of wait_for governs. A frame may come in several
            // pieces, which are gathered until it is whole.
            ssize_t n = recv(daemon.client, piece, sizeof piece, MSG_DONTWAIT);
            if (n > 0) frame.append(piece, static_cast<size_t>(n));
            // The size test comes first, so the length prefix is read only once it is there. The
            // prefix does not count itself: a value of 50 means 54 bytes in all.
            return frame.size() >= 28 &&
                   frame.size() >=
                       4 + bytebuf_load_u32(reinterpret_cast<const uint8_t*>(frame.data()));
        },
        3000));
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    EXPECT_EQ(API_UI_REQUEST, bytebuf_load_u16(bytes + 4));
    EXPECT_EQ(7u, bytebuf_load_u16(bytes + 6));
    // Offsets in the message count from behind the four-byte prefix, hence the added 4: an offset
    // of 24 is byte 28 of the frame.
    std::string query(frame.data() + 4 + bytebuf_load_u32(bytes + 12),
                      bytebuf_load_u32(bytes + 16));
    EXPECT_EQ("sinceBackends=0&sinceLog=0", query);
    // No end of input follows: the stream stays open while no answer comes.
    errno = 0;
    // An end of input would return 0 here; the 0.3 s limit running out gives -1 instead.
    EXPECT_EQ(-1, recv(daemon.client, piece, sizeof piece, 0));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    // Two answers with different stamps: the second counts one change.
    for (uint64_t stamp : {5ull, 9ull}) {
        ApiUiAnswer answer;
        answer.status = 200;
        answer.body.assign(40, '\0');
        // The stamp sits at byte 8 of the body, and the next request must carry it back as
        // sinceBackends.
        bytebuf_store_u64(reinterpret_cast<uint8_t*>(answer.body.data()) + 8, stamp);
        ByteBuffer message;
        ASSERT_TRUE(api_ui_answer_encode(message, answer));
        uint8_t size[4];
        bytebuf_store_u32(size, static_cast<uint32_t>(message.length));
        ASSERT_TRUE(send_all(daemon.client, size, 4));
        ASSERT_TRUE(send_all(daemon.client, message.data, message.length));
        // Ends this exchange, after which the relay has to connect anew. The descriptor is reset
        // so that the destructor does not close it twice if the next accept fails.
        close(daemon.client);
        daemon.client = -1;
        ASSERT_TRUE(daemon.accept_one(5000)); // the next long-poll, with the new stamp
        std::string next;
        ASSERT_TRUE(wait_for(
            [&] {
                ssize_t n = recv(daemon.client, piece, sizeof piece, MSG_DONTWAIT);
                if (n > 0) next.append(piece, static_cast<size_t>(n));
                // This part follows sinceBackends in the query, so once it has arrived the stamp
                // before it is complete.
                return next.find("&sinceLog=0") != std::string::npos;
            },
            3000));
        // The trailing & keeps stamp 5 from matching a longer number such as 50.
        EXPECT_NE(std::string::npos, next.find("sinceBackends=" + std::to_string(stamp) + "&"));
    }
    EXPECT_EQ(1, loop.changes.load());
}

// Frames in a link's output: (type, stream) pairs.
std::vector<std::pair<uint16_t, uint32_t>> frames_of(const ByteBuffer& output) {
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (uint64_t at = 0; at + bridge_frame_head_size <= output.length;) {
        BridgeFrameView frame;
        if (bridge_frame_parse(output.data + at, output.length - at, frame) !=
            BridgeParse::complete)
            break;
        out.push_back({frame.head.type, frame.head.stream});
        at += frame.size;
    }
    return out;
}

// Stream numbers run up to 4294967295 and go on at 1, leaving out 0. Setting next_stream to the
// last one makes the first channel take it and the second wrap.
TEST(ContainerRelayLink, StreamIdAfterTheLastOneIsOne) {
    RelayLink link;
    link.open = true;
    link.next_stream = UINT32_MAX;
    // With room for both channels up front, adding the second does not move the first.
    link.channels.reserve(4);
    for (int key : {1, 2}) {
        RelayChannel channel;
        channel.key = key;
        link.channels.push_back(std::move(channel));
        relay_channel_open(link, link.channels.back());
    }
    EXPECT_EQ(UINT32_MAX, link.channels[0].stream);
    EXPECT_EQ(1u, link.channels[1].stream);
    // The numbers must also appear in the open frames written to the link, in the order the
    // channels were opened.
    auto frames = frames_of(link.output);
    ASSERT_EQ(2u, frames.size());
    using Frame = std::pair<uint16_t, uint32_t>;
    EXPECT_EQ(Frame(bridge_frame_open, UINT32_MAX), frames[0]);
    EXPECT_EQ(Frame(bridge_frame_open, 1), frames[1]);
}

} // namespace
