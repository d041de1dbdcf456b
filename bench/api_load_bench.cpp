// Load on a running daemon's API socket: N client threads, each doing connect, one backend
// list request (12, no filter), answer, close, in a loop for a fixed time. An answer that is
// not a successful list of --rows rows counts as a failure. Prints "name value" lines:
// requests_per_s, p50_us, p99_us (of one whole exchange, connect included), requests, failures.
//
//   api_load_bench --socket PATH [--clients N] [--seconds S] [--rows N]
#include "common/api_messages.h"
#include "common/byte_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
    std::string socket_path;
    size_t clients = 16;
    double seconds = 3.0;
    uint32_t rows = 100;
    std::vector<uint8_t> frame; // the u32 length and the backend list request
};

bool read_exact(int fd, uint8_t* into, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, into, n);
        if (r <= 0) return false;
        into += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One exchange on a new connection; the answer is left in `answer`.
bool exchange_once(const Load& load, std::vector<uint8_t>& answer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", load.socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, load.frame.data(), load.frame.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(load.frame.size());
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
bool answer_is_full_list(const Load& load, const std::vector<uint8_t>& answer) {
    return answer.size() >= 22 && bytebuf_load_u16(answer.data()) == 101 &&
           bytebuf_load_u32(answer.data() + 2) == 0 &&
           bytebuf_load_u32(answer.data() + 14) == load.rows;
}

void client_loop(const Load& load, Clock::time_point end, std::vector<double>& latencies,
                 uint64_t& failures) {
    std::vector<uint8_t> answer;
    while (Clock::now() < end) {
        Clock::time_point start = Clock::now();
        if (!exchange_once(load, answer) || !answer_is_full_list(load, answer)) {
            ++failures;
            continue;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

bool make_request_frame(Load& load) {
    ByteBuffer message;
    if (!api_backend_list_encode(message, ApiFilterRequest{})) return false;
    load.frame.assign(4, 0);
    bytebuf_store_u32(load.frame.data(), static_cast<uint32_t>(message.length));
    load.frame.insert(load.frame.end(), message.data, message.data + message.length);
    bytebuf_free(message);
    return true;
}

bool parse_options(int argc, char** argv, Load& load) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--socket")
            load.socket_path = value;
        else if (name == "--clients")
            load.clients = std::strtoull(value, nullptr, 10);
        else if (name == "--seconds")
            load.seconds = std::atof(value);
        else if (name == "--rows")
            load.rows = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else
            return false;
    }
    return argc % 2 == 1 && !load.socket_path.empty() && load.clients > 0 && load.seconds > 0;
}

} // namespace

int main(int argc, char** argv) {
    Load load;
    if (!parse_options(argc, argv, load) || !make_request_frame(load)) {
        std::fprintf(stderr, "usage: api_load_bench --socket PATH [--clients N] [--seconds S] "
                             "[--rows N]\n");
        return 2;
    }
    std::vector<uint8_t> answer;
    if (!exchange_once(load, answer) || !answer_is_full_list(load, answer)) {
        std::fprintf(stderr, "api_load_bench: %s does not answer the list of %u rows\n",
                     load.socket_path.c_str(), load.rows);
        return 1;
    }
    std::vector<std::vector<double>> latencies(load.clients);
    std::vector<uint64_t> failed(load.clients, 0);
    std::vector<std::thread> threads;
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(load.seconds));
    for (size_t i = 0; i < load.clients; ++i)
        threads.emplace_back(client_loop, std::cref(load), end, std::ref(latencies[i]),
                             std::ref(failed[i]));
    for (std::thread& thread : threads)
        thread.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    uint64_t failures = 0;
    for (size_t i = 0; i < load.clients; ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        failures += failed[i];
    }
    std::sort(all.begin(), all.end());
    auto percentile = [&](double p) {
        return all.empty() ? 0.0
                           : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))];
    };
    std::printf("requests_per_s %.0f\np50_us %.1f\np99_us %.1f\nrequests %zu\nfailures %llu\n",
                static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99),
                all.size(), static_cast<unsigned long long>(failures));
    return all.empty() ? 1 : 0;
}
