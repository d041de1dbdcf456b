// Container operation times on a running daemon: the list (snapshot) request 35 and the
// environment directory 34 with N registered containers, and, with --create, the time from a
// create request to the container running. Containers registered here are attached ones named
// "quernhaven-bench-<i>" (no runtime container of that name needs to exist) and are removed
// again at the end. Prints "name value" lines in milliseconds (the median of --rounds runs).
//
//   container_operations_bench --socket PATH [--counts 0,1,10] [--rounds N]
//                              [--create DOCKERFILE [--timeout-s S]]
#include "common/api_messages.h"
#include "common/byte_buffer.h"
#include "common/qrwv.h"
#include "common/value_tree.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The defaults hold for each flag not given. An empty socket makes parse fail, and an empty
// create_dockerfile skips the create measurement.
struct Options {
    std::string socket;
    // Give counts in rising order: containers add up from one count to the next and are removed
    // only after the last.
    std::vector<int> counts = {0, 1, 10};
    int rounds = 5;
    std::string create_dockerfile;
    int timeout_s = 600;
};

// A stream socket may hand over fewer bytes than asked for, so this loops until n is used up. End
// of stream or an error before that gives false; n = 0 gives true without reading.
bool read_exact(int fd, uint8_t* into, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, into, n);
        if (r <= 0) return false;
        into += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Uses a new connection for each request. Both directions carry a 4-byte length and then the body.
// The answer is meaningful only when this returns true.
bool exchange(const std::string& path, const ByteBuffer& message, Bytes& answer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(message.length));
    // The chain stops at the first failure, so connect is not reached without a descriptor. A
    // partial send counts as failure, and MSG_NOSIGNAL turns a closed peer into an error instead
    // of a fatal SIGPIPE.
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, head, 4, MSG_NOSIGNAL) == 4 &&
              send(fd, message.data, message.length, MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(message.length) &&
              read_exact(fd, head, 4);
    if (ok) {
        // The same four bytes now hold the answer's length. A length of 0 succeeds with an empty
        // answer, which is why callers check the size before they read fields.
        answer.resize(bytebuf_load_u32(head));
        ok = read_exact(fd, answer.data(), answer.size());
    }
    if (fd >= 0) close(fd);
    return ok;
}

// Zero padding keeps the id at 36 characters: 7 gives "bbbbbbbb-0000-4000-8000-000000000007". The
// same index gives the same id, so unregister_one needs no stored list.
std::string bench_id(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "bbbbbbbb-0000-4000-8000-%012d", i);
    return id;
}

// Succeeds only when the message encodes, the exchange completes and the 32-bit value at byte 2 of
// the answer is zero. The size check of 6 covers that read.
bool register_one(const Options& o, int i) {
    ApiContainerRegistration r;
    r.field_mask = 127;
    r.container_id = bench_id(i);
    r.display_name = "Bench " + std::to_string(i);
    r.provider_id = "docker";
    r.runtime_name = "quernhaven-bench-" + std::to_string(i);
    ByteBuffer message;
    Bytes answer;
    return api_container_registration_encode(message, r) && exchange(o.socket, message, answer) &&
           answer.size() >= 6 && bytebuf_load_u32(answer.data() + 2) == 0;
}

void unregister_one(const Options& o, int i) {
    ByteBuffer message;
    Bytes answer;
    // The outcome is ignored, so one failed removal does not keep main from trying the remaining
    // ones.
    if (api_container_unregistration_encode(message, {bench_id(i)}))
        exchange(o.socket, message, answer);
}

// Without arguments the encoded buffer stays empty and the request carries an empty string. The
// explicit length keeps zero bytes inside the encoded tree from cutting it short.
ByteBuffer container_request(uint16_t code, const ValueNode* arguments) {
    ByteBuffer encoded, message;
    if (arguments) qrwv_encode(arguments, encoded);
    api_container_request_encode(message,
                                 {code, 0, "", std::string(encoded.c_str(), encoded.length)});
    return message;
}

// One failed round makes the whole result -1. Needs at least one round, which parse ensures. With
// 5 rounds it returns index 2 of the sorted times; with 4 also index 2, the upper of the middle
// pair.
double median_ms(const Options& o, const ByteBuffer& message, bool (*ok)(const Bytes&)) {
    std::vector<double> times;
    for (int round = 0; round < o.rounds; round++) {
        Bytes answer;
        auto start = Clock::now();
        // The time covers connecting, the exchange and the check of the answer; encoding is left
        // out because the message arrives ready made.
        bool fine = exchange(o.socket, message, answer) && ok(answer);
        std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (!fine) return -1;
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool reply_ok(const Bytes& a) {
    // 30 bytes also cover the offset and length fields that state_of reads at 22 and 26, so it can
    // rely on this check.
    return a.size() >= 30 && bytebuf_load_u16(a.data()) == 109 &&
           bytebuf_load_u32(a.data() + 2) == 0;
}

bool directory_ok(const Bytes& a) {
    return a.size() >= 48 && std::memcmp(a.data(), "QHED", 4) == 0;
}

// The created container's state in a list reply: "running" once it is up.
std::string state_of(const Bytes& reply, const std::string& name) {
    if (!reply_ok(reply)) return "";
    uint32_t offset = bytebuf_load_u32(reply.data() + 22),
             length = bytebuf_load_u32(reply.data() + 26);
    // The sum is taken in 64 bits. In 32 bits an offset of 4294967295 with a length of 2 would
    // wrap to 1 and pass.
    if (uint64_t(offset) + length > reply.size()) return "";
    ValuePtr snapshot(qrwv_decode(reply.data() + offset, length));
    const ValueNode* list = snapshot ? value_object_get(snapshot.get(), "workspaces") : nullptr;
    for (uint64_t i = 0; i < value_count(list); i++) {
        ValueText n(value_object_get_string(value_array_at(list, i), "name"));
        ValueText s(value_object_get_string(value_array_at(list, i), "state"));
        if (n && s && name == n.get()) return s.get();
    }
    return "";
}

// Sends the create request, then polls the list until the new container reports "running". A
// refused request and a timeout both print -1.
void create_time(const Options& o) {
    std::ifstream file(o.create_dockerfile);
    std::stringstream text;
    text << file.rdbuf();
    // The container is later found by this name alone, so the process id tells it apart from those
    // of other runs.
    std::string name = "Bench create " + std::to_string(getpid());
    ValuePtr arguments(value_new_object());
    std::string dockerfile = text.str();
    value_object_set(arguments.get(), "name",
                     value_new_data(ValueKind::String, name.data(), name.size()));
    value_object_set(arguments.get(), "dockerfile",
                     value_new_data(ValueKind::String, dockerfile.data(), dockerfile.size()));
    // Both the result and the timeout count from here, so the daemon's handling of the create
    // request is included.
    auto start = Clock::now();
    Bytes answer;
    if (!exchange(o.socket, container_request(5, arguments.get()), answer) || !reply_ok(answer)) {
        std::printf("create_to_running_ms -1\n");
        return;
    }
    ByteBuffer list = container_request(0, nullptr);
    while (Clock::now() - start < std::chrono::seconds(o.timeout_s)) {
        // A failed exchange or a missing entry just means not running yet, and polling goes on.
        if (exchange(o.socket, list, answer) && state_of(answer, name) == "running") {
            std::chrono::duration<double, std::milli> took = Clock::now() - start;
            std::printf("create_to_running_ms %.1f\n", took.count());
            return;
        }
        // The pause limits the load on the daemon, at the price of a result that can be about 100
        // ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("create_to_running_ms -1\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--socket") {
            o.socket = value;
        } else if (key == "--rounds") {
            // atoi gives 0 for text that is no number; the lower bound of 1 keeps median_ms from
            // indexing an empty vector.
            o.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (key == "--create") {
            o.create_dockerfile = value;
        } else if (key == "--timeout-s") {
            o.timeout_s = std::atoi(value.c_str());
        } else if (key == "--counts") {
            // A given list replaces the defaults instead of extending them: "5,20" leaves just 5
            // and 20.
            o.counts.clear();
            std::stringstream list(value);
            for (std::string n; std::getline(list, n, ',');)
                o.counts.push_back(std::atoi(n.c_str()));
        } else {
            return false;
        }
    }
    return !o.socket.empty();
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: container_operations_bench --socket PATH [--counts 0,1,10] "
                             "[--rounds N] [--create DOCKERFILE [--timeout-s S]]\n");
        return 2;
    }
    // Both the number registered so far and the next free index, so the cleanup covers 0 up to
    // registered - 1.
    int registered = 0;
    ByteBuffer list = container_request(0, nullptr);
    ByteBuffer directory;
    bytebuf_append_u16(directory, 34);
    for (int count : o.counts) {
        // Registers only the difference: counts 0, 1, 10 add none, then one, then nine.
        while (registered < count && register_one(o, registered))
            registered++;
        if (registered < count) {
            std::fprintf(stderr, "could not register container %d\n", registered);
            // Leaves the loop rather than the program, so the containers already registered are
            // still removed below.
            break;
        }
        std::printf("list_ms_%d %.2f\n", count, median_ms(o, list, reply_ok));
        std::printf("directory_ms_%d %.2f\n", count, median_ms(o, directory, directory_ok));
    }
    for (int i = 0; i < registered; i++)
        unregister_one(o, i);
    // Runs after the cleanup, so the polled lists no longer carry the containers whose removal
    // succeeded.
    if (!o.create_dockerfile.empty()) create_time(o);
    return 0;
}
