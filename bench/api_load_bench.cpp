// Load on the daemon's API socket: N concurrent clients (1, 16, 128), each doing connect, one
// request, answer, close in a loop for a fixed time. Reports requests per second and the p50
// and p99 latency of one exchange.
//
//   api_load_bench [--daemon PATH] [--seconds N] [benchmark options]
//
// The daemon (default: ../daemon/quernhavend next to this program) is started on a socket in a
// temporary folder with a registry of its own, made beforehand with 100 backends; the request
// is the backend list (12) without a filter, and an answer that is not those 100 rows counts
// as a failure.
#include "common/api_messages.h"
#include "common/byte_buffer.h"
#include "common/registry_store.h"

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
constexpr uint32_t backend_rows = 100;
std::vector<uint8_t> request_frame; // the u32 length and the backend list request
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

// One exchange of the request frame; false when it failed. The answer is left in `answer`.
bool exchange_once(std::vector<uint8_t>& answer) {
    const uint8_t* frame = request_frame.data();
    size_t n = request_frame.size();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, frame, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    uint8_t head[4];
    if (ok) ok = read_exact(fd, head, 4);
    if (ok) {
        answer.resize(bytebuf_load_u32(head));
        ok = read_exact(fd, answer.data(), answer.size());
    }
    if (fd >= 0) close(fd);
    return ok;
}

// A successful backend list answer with all rows: type 101, status 0, the row count at 14.
bool answer_is_full_list(const std::vector<uint8_t>& answer) {
    return answer.size() >= 22 && bytebuf_load_u16(answer.data()) == 101 &&
           bytebuf_load_u32(answer.data() + 2) == 0 &&
           bytebuf_load_u32(answer.data() + 14) == backend_rows;
}

void client_loop(Clock::time_point end, std::vector<double>& latencies, uint64_t& failures) {
    std::vector<uint8_t> answer;
    while (Clock::now() < end) {
        Clock::time_point start = Clock::now();
        if (!exchange_once(answer) || !answer_is_full_list(answer)) {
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

// The registry the daemon serves: backend_rows backends, like ones a user registers.
bool make_registry(const std::string& path) {
    RegistryModel model;
    std::string error;
    bool loaded = registry_load(model, path.c_str(), true, error), ok = loaded;
    for (uint32_t i = 0; ok && i < backend_rows; ++i) {
        std::string id = "org.example.app" + std::to_string(i);
        ok =
            registry_backend_upsert(model, id.c_str(), ("Example app " + std::to_string(i)).c_str(),
                                    (id + ".service").c_str(), "", false);
    }
    if (loaded) ok = registry_close(model, ok, error) && ok; // saved only when all rows went in
    if (!ok)
        std::fprintf(stderr, "the registry %s was not made: %s\n", path.c_str(), error.c_str());
    return ok;
}

bool make_request_frame() {
    ByteBuffer message;
    if (!api_backend_list_encode(message, ApiFilterRequest{})) return false;
    request_frame.assign(4, 0);
    uint32_t n = static_cast<uint32_t>(message.length);
    for (int i = 0; i < 4; ++i)
        request_frame[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    request_frame.insert(request_frame.end(), message.data, message.data + message.length);
    return true;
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

// Waits for the daemon's first answer and checks it decodes to the registry's rows.
bool wait_for_daemon() {
    std::vector<uint8_t> answer;
    bool answered = false;
    for (int i = 0; i < 500 && !(answered = exchange_once(answer)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!answered) return false;
    ApiBackendListAnswer list;
    std::string error;
    if (!api_backend_list_answer_decode(answer.data(), answer.size(), list, error) ||
        list.status != 0 || list.records.size() != backend_rows) {
        std::fprintf(stderr, "the backend list answer is not the %u rows: %s%s\n", backend_rows,
                     error.c_str(), list.message.c_str());
        return false;
    }
    return true;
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
    pid_t daemon = -1;
    if (make_request_frame() && make_registry(folder + "/registry.qrwa"))
        daemon = start_daemon(binary, folder);
    int status = 1;
    if (daemon > 0 && wait_for_daemon()) {
        int count = static_cast<int>(rest.size());
        benchmark::Initialize(&count, rest.data());
        benchmark::RunSpecifiedBenchmarks();
        status = 0;
    } else if (daemon > 0) {
        std::fprintf(stderr, "the daemon %s did not serve the list\n", binary.c_str());
    }
    if (daemon > 0) {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
    return status;
}
