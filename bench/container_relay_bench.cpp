// The container socket relay with a local bridge (a stand-in `docker` runs the real bridge on
// this machine): one stream of 1 GiB echoed, 64 streams at once (1 GiB in all), and the p99
// round trip of a small unrelated request through another relay of the same loop while the
// transfer runs. Prints "name value" lines.
#include "daemon/api_reactor.h"
#include "daemon/container_bridge_install.h"
#include "daemon/container_relay.h"
#include "daemon/docker_provider.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may accept only part of the data, so the rest is offered again until all is taken. False
// means the peer got an unknown part of it.
bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Echo server: one thread per connection, its side ended after the peer's.
struct Echo {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    // The socket is already listening when this returns true, so clients can connect before the
    // accept thread has had its first turn.
    bool start(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // A socket file left at this path would make bind fail.
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 128) != 0)
            return false;
        thread = std::thread([this] {
            while (!stop) {
                pollfd entry{fd, POLLIN, 0};
                // The 50 ms limit lets the thread notice stop even when no client connects.
                if (poll(&entry, 1, 50) <= 0) continue;
                int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                // The descriptor is captured by value because the detached thread outlives this
                // loop turn. The destructor does not wait for these threads.
                std::thread([client] {
                    std::vector<char> piece(262144);
                    for (ssize_t n; (n = recv(client, piece.data(), piece.size(), 0)) > 0;)
                        if (!send_all(client, piece.data(), static_cast<size_t>(n))) break;
                    shutdown(client, SHUT_WR);
                    close(client);
                }).detach();
            }
        });
        return true;
    }
    // The accept thread uses fd, so it must have ended before the descriptor is closed.
    ~Echo() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

// Runs the relay turns on one thread: apply queued requests, fill the poll entries, wait, serve
// them, end the turn. Other threads hand in work through the request queue.
struct Loop {
    std::atomic<bool> stop{false};
    std::thread thread;
    void start() {
        thread = std::thread([this] {
            // Static storage keeps the array off the thread's stack, but also makes it common to
            // all Loop objects, so only one may run at a time.
            static pollfd entries[relay_poll_entry_limit + 1];
            while (!stop) {
                relay_requests_apply();
                int64_t wake = 0;
                size_t n = relay_poll_fill(entries, relay_poll_entry_limit + 1, api_now_ms(), wake);
                // Waits at most 20 ms, which bounds how long a newly queued request or a stop goes
                // unnoticed.
                poll(entries, n, 20);
                relay_poll_serve(entries, n, api_now_ms());
                relay_turn_end(api_now_ms());
            }
            // Runs on the loop's own thread after its last turn, so no turn can overlap with it.
            relay_shutdown_all();
        });
    }
    ~Loop() {
        stop = true;
        // main joins the thread itself on the normal path; the check keeps this from joining
        // twice.
        if (thread.joinable()) thread.join();
    }
};

// Streams `each` bytes through the relay on `streams` connections at once; seconds taken.
double transfer(const std::string& host, int streams, uint64_t each) {
    std::vector<std::thread> threads;
    std::atomic<uint64_t> received{0};
    auto began = Clock::now();
    for (int s = 0; s < streams; s++) {
        threads.emplace_back([&] {
            int fd = connect_to(host);
            if (fd < 0) return;
            // Writing and reading must overlap. If everything were sent first, the echoed data
            // would fill the buffers on the way back, the echo would stop reading and both sides
            // would block.
            std::thread writer([fd, each] {
                std::vector<char> piece(262144, 'r');
                for (uint64_t sent = 0; sent < each;) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), each - sent));
                    if (!send_all(fd, piece.data(), n)) break;
                    sent += n;
                }
                // Ending the write side ends the echo's receive loop. The echo then ends its own
                // side, which lets the receive loop below finish.
                shutdown(fd, SHUT_WR);
            });
            std::vector<char> piece(262144);
            for (ssize_t n; (n = recv(fd, piece.data(), piece.size(), 0)) > 0;)
                received += static_cast<uint64_t>(n);
            // The writer must be finished before the close, or it could send on a descriptor
            // number that has since been reused.
            writer.join();
            close(fd);
        });
    }
    for (std::thread& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // Failed connections and broken streams show up here as missing bytes. They are reported on
    // stderr, and the time is still returned.
    if (received != each * static_cast<uint64_t>(streams))
        std::fprintf(stderr, "short transfer: %llu bytes\n",
                     static_cast<unsigned long long>(received.load()));
    return seconds;
}

// Times a whole small exchange: connect, four bytes out, the echo back and the end of the stream.
// Returns -1 when the connection fails.
double round_trip_ms(const std::string& host) {
    auto began = Clock::now();
    int fd = connect_to(host);
    if (fd < 0) return -1;
    send_all(fd, "ping", 4);
    shutdown(fd, SHUT_WR);
    char piece[16];
    while (recv(fd, piece, sizeof piece, 0) > 0) {
    }
    close(fd);
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// Opens a relay from a new host socket to the given one and returns the host path. Needs a running
// Loop, since that thread applies the request. A single-digit n keeps the last group of the id at
// 12 digits.
std::string open_relay(const std::string& folder, const std::string& socket, int n) {
    std::string host = folder + "/relay-" + std::to_string(n) + ".sock";
    RelayRequest request;
    request.kind = relay_request_open;
    request.descriptor = &docker_provider_descriptor();
    request.container_id = "00000000-0000-0000-0000-00000000000" + std::to_string(n);
    request.runtime_name = "local";
    request.socket_path = socket;
    request.host_path = host;
    request.listen_fd = container_relay_listen(host);
    relay_request_queue(std::move(request));
    // Waits up to 400 times 5 ms, about 2 seconds, for the loop thread to make the relay active.
    // The path is returned either way.
    for (int i = 0; i < 400 && !relay_path_active(host.c_str()); i++)
        usleep(5000);
    return host;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: container_relay_bench BRIDGE-PROGRAM\n");
        return 2;
    }
    // The bridge trusts a user allowlist for sockets of the user's runtime folder (root) or
    // outside /run (others): the sockets go there.
    std::string base = getuid() == 0 ? "/run/user/0" : "/tmp";
    std::string dir = base + "/qh-relay-bench-" + std::to_string(getpid());
    std::system(("mkdir -p '" + dir + "/bin' '" + dir + "/config/quernssh'").c_str());
    std::string echo_path = dir + "/echo.sock", ping_path = dir + "/ping.sock";
    // The temporary stream closes at the end of the statement, so the list is on disk before its
    // mode is changed.
    std::ofstream(dir + "/config/quernssh/http-unix.allow") << echo_path << "\n"
                                                            << ping_path << "\n";
    chmod((dir + "/config/quernssh/http-unix.allow").c_str(), 0600);
    std::ofstream(dir + "/bin/docker") << "#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != "
                                          "/usr/local/bin/quernhaven-socket-bridge ]; "
                                          "do shift; done\nshift\nexport XDG_CONFIG_HOME='"
                                       << dir << "/config'\nexec '" << argv[1] << "' \"$@\"\n";
    chmod((dir + "/bin/docker").c_str(), 0755);
    const char* path = std::getenv("PATH");
    setenv("PATH", (dir + "/bin:" + (path ? path : "")).c_str(), 1);
    Echo echo, ping;
    if (!echo.start(echo_path) || !ping.start(ping_path)) return 1;
    Loop loop;
    loop.start();
    std::string host = open_relay(dir, echo_path, 1);
    std::string ping_host = open_relay(dir, ping_path, 2);

    const uint64_t gib = 1ull << 30;
    double one = transfer(host, 1, gib);
    std::printf("relay_one_stream_bytes_per_s %.0f\n", gib / one);
    std::vector<double> trips;
    std::atomic<bool> done{false};
    // Only this thread touches trips until the join below, so the vector needs no lock.
    std::thread prober([&] {
        while (!done) {
            trips.push_back(round_trip_ms(ping_host));
            usleep(5000);
        }
    });
    // 64 streams of 16 MiB each move the same 1 GiB as the single stream, which keeps the two
    // rates comparable.
    double many = transfer(host, 64, gib / 64);
    done = true;
    prober.join();
    std::printf("relay_64_streams_bytes_per_s %.0f\n", gib / many);
    std::sort(trips.begin(), trips.end());
    if (!trips.empty())
        std::printf("relay_unrelated_request_p99_ms %.3f\n",
                    trips[std::min(trips.size() - 1, trips.size() * 99 / 100)]);
    // The loop must end before the folder goes, so that the relays are shut down while their
    // socket files still exist.
    loop.stop = true;
    loop.thread.join();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
