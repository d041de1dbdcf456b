// Endpoint probes against real local servers: the probe thread's HEAD request, the direct
// probes for https and for a full table, Unix sockets by lstat, and the availability hash.
#include "daemon/endpoint_probes.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 and an ephemeral port. With `answer` empty nothing is ever
// accepted: the kernel completes the handshake and the client waits for an answer in vain.
struct Server {
    int fd = -1;
    int32_t port = 0;
    std::string answer;
    bool check_request = false; // answer only the probe's exact request
    std::atomic<bool> stop{false};
    std::thread thread;

    // Port 0 lets the kernel choose, and getsockname tells which one it was. If a step fails, the
    // port stays 0 and no thread starts.
    explicit Server(std::string reply = "", bool check = false)
        : answer(std::move(reply)), check_request(check) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        if (!answer.empty()) thread = std::thread([this] { serve(); });
    }
    void serve() {
        while (!stop) {
            int client = accept(fd, nullptr, nullptr);
            // accept also fails once the destructor has shut the socket down; going round again
            // then meets the stop flag.
            if (client < 0) continue;
            char request[512];
            // One read is enough for a short request that arrives in one piece.
            ssize_t n = recv(client, request, sizeof request, 0);
            std::string expected = "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nConnection: close\r\n\r\n";
            bool matches = n > 0 && std::string(request, size_t(n)) == expected;
            // A request that differs gets no reply and a closed connection, so a wrong request
            // shows up as an unavailable port. MSG_NOSIGNAL keeps a client that has already gone
            // from killing the test with SIGPIPE.
            if (!check_request || matches)
                (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(client);
        }
    }
    // The flag is set before the shutdown that wakes the blocked accept, or the thread would go
    // round once more. The descriptor is closed after the join, so its number cannot be reused
    // while the thread still holds it.
    ~Server() {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        close(fd);
    }
};

// A port with nothing listening: bound once and closed again.
int32_t closed_port() {
    Server s;
    return s.port;
}

// Polls the table until the port has had its first probe. The port has to be asked for beforehand,
// as that is what enters it; otherwise this waits out the whole timeout and returns false.
bool wait_probed(int32_t port, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        ProbeEntry row{};
        if (probe_table_lookup(port, row) && row.probed) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(EndpointProbes, TheProbeThreadAsksForAnHttpStatusLine) {
    Server silent, not_found("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
        ok("HTTP/1.0 200 OK\r\n\r\n", true), other("SSH-2.0-server\r\n");
    ASSERT_GT(silent.port, 0);
    // Taken after the servers exist, so none of them can be given this port.
    int32_t closed = closed_port();
    struct Case {
        const char* name;
        int32_t port;
        bool available;
    };
    // Any HTTP status line counts as available, so 404 is as good as 200. A service that speaks
    // first in another protocol is not.
    const Case cases[] = {{"accepts and never answers", silent.port, false},
                          {"answers 404", not_found.port, true},
                          {"answers 200 to the exact HEAD request", ok.port, true},
                          {"answers without HTTP/", other.port, false},
                          {"nothing listening", closed, false}};
    // This first round also enters the ports into the table; without it the probe thread would
    // have nothing to do.
    for (const Case& c : cases) {
        EXPECT_FALSE(probe_endpoint_available(c.port, "", "http://127.0.0.1/"))
            << c.name << ": a new port is not available before its first probe";
    }
    auto start = Clock::now();
    for (const Case& c : cases)
        ASSERT_TRUE(wait_probed(c.port, 15000)) << c.name;
    // The silent server was given its full answer time before it counted as down.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
    for (const Case& c : cases) {
        EXPECT_EQ(probe_endpoint_available(c.port, "", "http://127.0.0.1/"), c.available) << c.name;
    }
}

TEST(EndpointProbes, HttpsAndAFullTableAreProbedDirectly) {
    Server silent;
    int32_t closed = closed_port();
    // https endpoints never enter the table: a connection is enough.
    EXPECT_TRUE(probe_endpoint_available(silent.port, "", "HTTPS://127.0.0.1/"));
    EXPECT_FALSE(probe_endpoint_available(closed, "", "https://127.0.0.1/"));
    ProbeEntry row{};
    EXPECT_FALSE(probe_table_lookup(silent.port, row));

    // 128 other ports fill the table; the 129th is answered by a direct probe.
    for (int32_t p = 0; p < int32_t(PROBE_TABLE_SIZE); p++) {
        int32_t port = 20000 + p;
        // Both test ports must stay out of the table. A clash moves up by 1000, say from 20005 to
        // 21005, which is outside the range used here, so the ports remain distinct.
        if (port == silent.port || port == closed) port += 1000;
        probe_endpoint_available(port, "", "http://127.0.0.1/");
    }
    // The probe thread calls this same silent server unavailable. Here the answer is true because
    // the direct probe stops at the connection.
    EXPECT_TRUE(probe_endpoint_available(silent.port, "", "http://127.0.0.1/"));
    EXPECT_FALSE(probe_endpoint_available(closed, "", "http://127.0.0.1/"));
    EXPECT_FALSE(probe_table_lookup(silent.port, row));
    // 70000 is above 65535, the highest port number.
    EXPECT_FALSE(probe_endpoint_available(70000, "", "https://x/")) << "outside the port range";
}

TEST(EndpointProbes, UnixSocketsAreCheckedByLstat) {
    TempFolder folder;
    std::string socket_path = folder.file("s.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // bind creates the socket file. Nobody listens on it, so the file's type alone makes it
    // available.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::ofstream(folder.file("plain")) << "x";
    // The link leads to a good socket, but lstat looks at the link itself, so it counts as
    // unavailable.
    ASSERT_EQ(symlink(socket_path.c_str(), folder.file("link").c_str()), 0);
    struct Case {
        std::string path;
        bool available;
    };
    const Case cases[] = {{socket_path, true},
                          {folder.file("plain"), false},
                          {folder.file("link"), false},
                          {folder.file("missing"), false},
                          {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(probe_endpoint_available(0, c.path.c_str(), ""), c.available) << c.path;
    close(fd);
}

TEST(EndpointProbes, TheHashFollowsAvailability) {
    TempFolder folder;
    std::string socket_path = folder.file("s.sock");
    RegistryModel model;
    FrontendRow row;
    row.frontend_id = "main";
    row.service_id = "svc";
    row.socket_path = socket_path;
    model.frontends.push_back(row);
    // The socket file does not exist yet, so this is the hash with the frontend down.
    uint64_t down = probe_frontends_hash(&model);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The row is unchanged and just the file has appeared, so the difference comes from
    // availability.
    uint64_t up = probe_frontends_hash(&model);
    EXPECT_NE(up, down);

    // A frontend without socket or port does not count.
    FrontendRow bare;
    bare.frontend_id = "bare";
    bare.service_id = "svc";
    model.frontends.push_back(bare);
    // The extra row has nothing to probe, so adding it must leave the hash as it was.
    EXPECT_EQ(probe_frontends_hash(&model), up);
    // Without a model the hash is this fixed starting value, and no error is raised.
    EXPECT_EQ(probe_frontends_hash(nullptr), 0x9e3779b97f4a7c15ull);
    EXPECT_NE(probe_frontends_hash(&model), probe_frontends_hash(nullptr));
    close(fd);
}

TEST(EndpointProbes, APortNotAskedForIsDroppedAfter30Seconds) {
    Server ok("HTTP/1.1 200 OK\r\n\r\n");
    probe_endpoint_available(ok.port, "", "http://127.0.0.1/");
    ASSERT_TRUE(wait_probed(ok.port, 10000));
    EXPECT_TRUE(probe_endpoint_available(ok.port, "", "http://127.0.0.1/"));
    // The margin of 1200 ms gives the probe thread time to notice the expiry. The test must not
    // ask for the port meanwhile, since asking is what keeps it in the table.
    std::this_thread::sleep_for(std::chrono::milliseconds(PROBE_EXPIRY_MS + 1200));
    ProbeEntry row{};
    EXPECT_FALSE(probe_table_lookup(ok.port, row));
    // The server still answers, but the port enters as a new one, so its earlier result does not
    // count.
    EXPECT_FALSE(probe_endpoint_available(ok.port, "", "http://127.0.0.1/"))
        << "a returning port waits for its next probe";
}

} // namespace
