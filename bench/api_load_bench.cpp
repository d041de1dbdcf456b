// Load on the daemon's API socket: N concurrent clients (1, 16, 128), each doing connect, one
// request, answer, close in a loop for a fixed time. Reports requests per second and the p50
// and p99 latency of one exchange.
//
//   api_load_bench [--daemon PATH] [--seconds N] [benchmark options]
//
// The daemon (default: ../daemon/quernhavend next to this program) is started on a socket in a
// temporary folder with a registry of its own. Until the list requests are served, the
// request is one the daemon answers without the registry (an unsupported type).
#include "common/byte_buffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string socket_path;
double seconds_per_run = 3.0;
using Clock = std::chrono::steady_clock;

bool read_exact(int fd, uint8_t* into, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, into, n);
        if (r <= 0) return false;
        into += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One exchange; false when it failed.
bool exchange_once(const uint8_t* frame, size_t n) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, frame, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    uint8_t head[4];
    if (ok) ok = read_exact(fd, head, 4);
    if (ok) {
        std::vector<uint8_t> answer(bytebuf_load_u32(head));
        ok = read_exact(fd, answer.data(), answer.size());
    }
    if (fd >= 0) close(fd);
    return ok;
}

void client_loop(Clock::time_point end, std::vector<double>& latencies, uint64_t& failures) {
    const uint8_t frame[] = {2, 0, 0, 0, 9, 0};
    while (Clock::now() < end) {
        Clock::time_point start = Clock::now();
        if (!exchange_once(frame, sizeof frame)) {
            ++failures;
            continue;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

void BM_ApiLoad(benchmark::State& state) {
    size_t clients = static_cast<size_t>(state.range(0));
    std::vector<double> all;
    uint64_t failures = 0;
    double elapsed = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(clients);
        std::vector<uint64_t> failed(clients, 0);
        std::vector<std::thread> threads;
        Clock::time_point start = Clock::now();
        Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds_per_run));
        for (size_t i = 0; i < clients; ++i)
            threads.emplace_back(client_loop, end, std::ref(latencies[i]), std::ref(failed[i]));
        for (std::thread& thread : threads)
            thread.join();
        elapsed += std::chrono::duration<double>(Clock::now() - start).count();
        for (size_t i = 0; i < clients; ++i) {
            all.insert(all.end(), latencies[i].begin(), latencies[i].end());
            failures += failed[i];
        }
    }
    std::sort(all.begin(), all.end());
    auto percentile = [&](double p) {
        return all.empty() ? 0.0
                           : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))];
    };
    state.counters["requests_per_s"] = static_cast<double>(all.size()) / elapsed;
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ApiLoad)
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::string default_daemon(const char* argv0) {
    std::error_code ignored;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (self.empty()) self = argv0;
    return (self.parent_path().parent_path() / "daemon" / "quernhavend").string();
}

pid_t start_daemon(const std::string& binary, const std::string& folder) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string registry = folder + "/registry.qrwa";
        execl(binary.c_str(), binary.c_str(), "--api-socket-path", socket_path.c_str(),
              "--database", registry.c_str(), "--system-database", "", "--stay-alive",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

bool wait_for_daemon() {
    const uint8_t frame[] = {2, 0, 0, 0, 9, 0};
    for (int i = 0; i < 500; ++i) {
        if (exchange_once(frame, sizeof frame)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::string binary = default_daemon(argv[0]);
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--daemon") == 0 && i + 1 < argc)
            binary = argv[++i];
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds_per_run = std::atof(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    char pattern[] = "/tmp/qh-load-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string folder = pattern;
    socket_path = folder + "/api";
    pid_t daemon = start_daemon(binary, folder);
    int status = 1;
    if (daemon > 0 && wait_for_daemon()) {
        int count = static_cast<int>(rest.size());
        benchmark::Initialize(&count, rest.data());
        benchmark::RunSpecifiedBenchmarks();
        status = 0;
    } else {
        std::fprintf(stderr, "the daemon %s did not start\n", binary.c_str());
    }
    if (daemon > 0) {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
    return status;
}
