// The relay's request filter (pass-through bytes and request heads of 20 headers per second)
// and a 1 GiB download through `quernctl relay` on loopback against the direct connection.
#include "ctl/relay_filter.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Measures the relay at two levels. The filter benchmarks call relay_filter_feed in-process, once
// with body bytes alone and once with request heads packed back to back. The download benchmarks
// fetch 1 GiB from a DownloadServer thread, first straight from its port and then through a
// quernctl child that listens on a Unix socket, so the gap between them shows what the relay
// costs. This constant is the size of the body feeds and of the read and send buffers, and the
// upper limit for the packed heads.
constexpr size_t piece = 65536;

void BM_FilterPassThrough(benchmark::State& state) {
    RelayFilter filter;
    relay_filter_init(filter, "X-Relay-Token: secret");
    // The length is 2 to the power of 62, or 2 to the power of 46 feeds of 65536 bytes, so the
    // body does not end during a run and the filter stays in pass-through.
    std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\n";
    std::string out;
    // The head goes in once, before timing; without it the filter would take the body bytes for a
    // request head.
    relay_filter_feed(filter, reinterpret_cast<const uint8_t*>(head.data()), head.size(), out);
    std::vector<uint8_t> body(piece, 'b');
    for (auto _ : state) {
        // Clearing keeps the string's memory, so later rounds need not grow it again, and output
        // does not pile up.
        out.clear();
        relay_filter_feed(filter, body.data(), body.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}
BENCHMARK(BM_FilterPassThrough);

void BM_FilterHeads(benchmark::State& state) {
    std::string head = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n";
    // Counting from 1 gives 19 headers, which with Host makes 20.
    for (int i = 1; i < 20; i++)
        head += "X-Header-" + std::to_string(i) + ": some value of a usual length\r\n";
    head += "\r\n";
    std::string reads;
    // Only whole heads are packed, so each feed ends on a blank line and the next can start with a
    // request line. A head of 1000 bytes would fit 65 times.
    while (reads.size() + head.size() <= piece)
        reads += head;
    size_t heads = reads.size() / head.size();
    RelayFilter filter;
    relay_filter_init(filter, "X-Relay-Token: secret");
    std::string out;
    for (auto _ : state) {
        out.clear();
        relay_filter_feed(filter, reinterpret_cast<const uint8_t*>(reads.data()), reads.size(),
                          out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * heads));
}
BENCHMARK(BM_FilterHeads);

constexpr uint64_t download_size = 1ull << 30;

// Answers each connection's request head with 1 GiB of body.
struct DownloadServer {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    bool start() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        // The socket was bound to port 0, so the port the kernel chose is known only after
        // getsockname.
        port = ntohs(address.sin_port);
        // The thread holds a pointer to this object, which must therefore stay in place until the
        // destructor has joined it.
        thread = std::thread([this] {
            std::vector<char> body(piece, 'd');
            for (;;) {
                int client = accept(listener, nullptr, nullptr);
                if (client < 0) return;
                std::string head;
                char c;
                // Reads one byte at a time to stop exactly after the blank line; a client that
                // closes early ends the loop too.
                while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1)
                    head += c;
                std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download_size) +
                    "\r\n\r\n";
                // Without MSG_NOSIGNAL a client that has gone away would raise SIGPIPE and end the
                // whole benchmark.
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                for (uint64_t sent = 0; sent < download_size;) {
                    ssize_t n = send(client, body.data(), body.size(), MSG_NOSIGNAL);
                    // Gives up on this client only; the thread closes it and accepts the next.
                    if (n <= 0) break;
                    sent += static_cast<uint64_t>(n);
                }
                // This close is what ends the read loop in download, which does not look at
                // Content-Length.
                close(client);
            }
        });
        return true;
    }
    ~DownloadServer() {
        // Shutting down the listener makes the blocked accept return an error, which ends the
        // thread. Closing comes after the join, so the thread cannot call accept on a descriptor
        // number that has been reused.
        shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        close(listener);
    }
};

// Sends a GET and reads until the server closes; the bytes received.
uint64_t download(int fd) {
    const char request[] = "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n";
    send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    std::vector<char> buffer(piece);
    uint64_t total = 0;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
        total += static_cast<uint64_t>(n);
    // Takes over the descriptor, so each download needs a new connection.
    close(fd);
    return total;
}

int connect_tcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte is left at zero from the initialisation, so the path is terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

void BM_DownloadDirect(benchmark::State& state) {
    DownloadServer server;
    if (!server.start()) return state.SkipWithError("no loopback server");
    for (auto _ : state)
        benchmark::DoNotOptimize(download(connect_tcp(server.port)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * download_size));
}
BENCHMARK(BM_DownloadDirect)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DownloadThroughRelay(benchmark::State& state) {
    DownloadServer server;
    if (!server.start()) return state.SkipWithError("no loopback server");
    std::string path = "/tmp/qh-relay-bench-" + std::to_string(getpid()) + ".sock";
    std::string to = "127.0.0.1:" + std::to_string(server.port);
    pid_t relay = fork();
    if (relay == 0) {
        // Set in the child only; the command line then carries the variable's name instead of the
        // header itself.
        setenv("QH_BENCH_HEADER", "X-Relay-Token: secret", 1);
        execl(QH_QUERNCTL, QH_QUERNCTL, "relay", "--listen", path.c_str(), "--to", to.c_str(),
              "--header-from-env", "QH_BENCH_HEADER", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the child from running the benchmark's exit
        // handlers and flushing its copied output buffers.
        _exit(127);
    }
    struct stat st {};
    // The relay creates its socket some time after the fork, so connecting at once could fail. The
    // wait is up to 1000 times 5 ms, about 5 seconds, and stays outside the timed loop.
    for (int i = 0; i < 1000 && stat(path.c_str(), &st) != 0; i++)
        usleep(5000);
    for (auto _ : state)
        benchmark::DoNotOptimize(download(connect_unix(path)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * download_size));
    kill(relay, SIGTERM);
    // Collects the child, so no zombie remains and the socket path is removed only after the relay
    // has ended.
    waitpid(relay, nullptr, 0);
    unlink(path.c_str());
}
BENCHMARK(BM_DownloadThroughRelay)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
