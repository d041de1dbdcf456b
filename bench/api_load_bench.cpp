// Load on a running daemon's API socket, driven the way redis-benchmark drives its server: one
// thread keeps N connections busy, each doing connect, one backend list request (12, no filter),
// answer, close, again and again for a fixed time. One thread, so that the load generator does
// not take the processors from the server it measures. An answer that is not a successful list
// of --rows rows counts as a failure. Prints "name value" lines: requests_per_s, p50_us, p99_us
// (of one whole exchange, connect included), requests, failures.
//
//   api_load_bench --socket PATH [--clients N] [--seconds S] [--rows N]
#include "common/api_messages.h"
#include "common/byte_buffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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

// One connection slot of the load: connect, write the request, read the answer, close.
struct Slot {
    int fd = -1;
    bool connected = false;
    size_t sent = 0;
    std::vector<uint8_t> answer; // the u32 length, then the answer
    Clock::time_point start;
};

struct Tally {
    std::vector<double> latencies;
    uint64_t failures = 0;
};

void slot_reset(Slot& slot) {
    if (slot.fd >= 0) close(slot.fd);
    slot = Slot{};
}

// Starts or retries the connect; a full listen queue (EAGAIN) is tried again on the next turn.
void slot_connect(const Load& load, Slot& slot, Tally& tally) {
    if (slot.fd < 0) {
        slot.start = Clock::now();
        slot.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (slot.fd < 0) {
            ++tally.failures;
            return;
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", load.socket_path.c_str());
    if (connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        slot.connected = true;
    } else if (errno != EAGAIN && errno != EINTR) {
        ++tally.failures;
        slot_reset(slot);
    }
}

// Moves the exchange on by what the socket allows; finished exchanges are counted and reset.
void slot_step(const Load& load, Slot& slot, Tally& tally) {
    if (slot.sent < load.frame.size()) {
        ssize_t n = send(slot.fd, load.frame.data() + slot.sent, load.frame.size() - slot.sent,
                         MSG_NOSIGNAL);
        if (n > 0) slot.sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) {
            ++tally.failures;
            slot_reset(slot);
        }
        return;
    }
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = read(slot.fd, chunk, sizeof chunk)) > 0)
        slot.answer.insert(slot.answer.end(), chunk, chunk + n);
    bool whole = slot.answer.size() >= 4 &&
                 slot.answer.size() == 4 + size_t{bytebuf_load_u32(slot.answer.data())};
    if (!whole && !(n == 0 || (n < 0 && errno != EAGAIN))) return;
    std::vector<uint8_t> answer(slot.answer.begin() + (whole ? 4 : 0), slot.answer.end());
    if (whole && answer_is_full_list(load, answer))
        tally.latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - slot.start).count());
    else
        ++tally.failures;
    slot_reset(slot);
}

void load_run(const Load& load, Clock::time_point end, Tally& tally) {
    std::vector<Slot> slots(load.clients);
    std::vector<pollfd> entries(load.clients);
    while (Clock::now() < end) {
        bool waiting_to_connect = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i].connected) slot_connect(load, slots[i], tally);
            waiting_to_connect |= !slots[i].connected;
            short events = slots[i].sent < load.frame.size() ? POLLOUT : POLLIN;
            entries[i] = {slots[i].connected ? slots[i].fd : -1, events, 0};
        }
        if (poll(entries.data(), entries.size(), waiting_to_connect ? 1 : 100) <= 0) continue;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (entries[i].revents) slot_step(load, slots[i], tally);
        }
    }
    for (Slot& slot : slots)
        slot_reset(slot);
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
    Tally tally;
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(load.seconds));
    load_run(load, end, tally);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double>& all = tally.latencies;
    uint64_t failures = tally.failures;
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
