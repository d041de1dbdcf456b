// The internal service manager, in this process, with real services (this program in its
// service modes) started through the daemon's second stage:
//   activation  latency from the first connect on a Start=socket unit's socket to the first
//               byte from the service it started (p50, p99 over --rounds starts)
//   forward     throughput of a ForwardSocket against direct loopback TCP to the same service
//               (--bytes each, default 1 GiB)
//   idle        processor time of the manager over --idle-seconds (default 60) with 100 units,
//               20 of them socket-activated and 80 running
// Prints "name value" lines. --quick: 20 rounds, 128 MiB and 5 idle seconds (well under two
// minutes in all).
//
//   service_manager_bench --launcher PATH-OF-quernhavend [--quick] [--rounds N] [--bytes N]
//                         [--idle-seconds N]
#include "daemon/service_manager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Service modes

// Start=socket: answers the first connection on descriptor 3 with one byte and exits.
int serve_activated() {
    // Each process answers a single connection, so every round of activation() needs a fresh
    // start. Exit status 3 means the accept failed, 4 that the byte did not go out.
    int fd = accept(3, nullptr, nullptr);
    if (fd < 0) return 3;
    ssize_t sent = send(fd, "a", 1, MSG_NOSIGNAL);
    close(fd);
    return sent == 1 ? 0 : 4;
}

// Reads every byte of each connection; once the peer half-closed, answers the count (8 bytes).
int serve_sink(int port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets bind succeed while connections from an earlier run on the same port are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0)
        return 3;
    // Connections are served one after another, so one buffer is enough; a second client waits in
    // the listen queue until the first is closed.
    static char buffer[1 << 17];
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        uint64_t total = 0;
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            total += uint64_t(n);
        // The count goes out in host byte order, which push() relies on when it reads it straight
        // into a uint64_t.
        send(fd, &total, sizeof total, MSG_NOSIGNAL);
        close(fd);
    }
}

int serve_idle() {
    for (;;)
        pause();
}

// ---- The manager

struct Bench {
    std::string launcher, self, folder;
    int rounds = 200;
    uint64_t bytes = uint64_t{1} << 30;
    int idle_seconds = 60;
    ServiceManager* manager = nullptr;
};

// `args` must hold plain [Service] keys and comes first, because `keys` may open a [Socket.main]
// section and everything after that header belongs to it. The stream closes on return, so the file
// is complete before the caller loads the unit.
void write_unit(const Bench& b, const std::string& id, const std::string& args,
                const std::string& keys) {
    std::ofstream out(b.folder + "/services/" + id + ".quernservice");
    out << "[Service]\nFormat=1\nExecutable=" << b.self << "\n" << args << keys;
}

bool start_manager(Bench& b) {
    ServiceManagerConfig config;
    std::string services = b.folder + "/services";
    config.services_directory = services.c_str();
    config.launcher_path = b.launcher.c_str();
    char error[1024] = {};
    b.manager = svcmgr_start(config, error, sizeof error);
    if (b.manager == nullptr) std::fprintf(stderr, "service_manager_bench: %s\n", error);
    return b.manager != nullptr;
}

// Polls up to 10000 times with a pause of 1 ms, so it gives up after ten seconds or slightly more.
// With `ready` false the unit's ready flag is ignored.
bool wait_state(Bench& b, const char* id, const char* state, bool ready = false) {
    for (int i = 0; i < 10000; i++) {
        ServiceStatus status;
        if (svcmgr_service_status(b.manager, id, status) && std::strcmp(status.state, state) == 0 &&
            (!ready || status.ready))
            return true;
        usleep(1000);
    }
    std::fprintf(stderr, "service_manager_bench: %s never became %s\n", id, state);
    return false;
}

int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux and a longer path would be cut short. The longest one used
    // here, the temporary folder plus "/fwd/app.sock", takes 41 characters.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

int connect_tcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

// Takes the nearest rank and needs at least one value, since size() - 1 would wrap on an empty
// vector. With 200 values, p = 0.99 gives 0.99 * 199 + 0.5 = 197.51, so index 197, the third
// largest; with 20 values it gives index 19, the largest. The copy leaves the caller's order
// alone.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t at = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

bool activation(Bench& b) {
    std::string socket = b.folder + "/act.sock";
    write_unit(b, "act", "Argument=--serve-activated\n",
               "Start=socket\nRestartDelayMilliseconds=0\n[Socket.main]\nPath=" + socket + "\n");
    char error[1024] = {};
    if (!svcmgr_load_service(b.manager, "act", error, sizeof error)) {
        std::fprintf(stderr, "service_manager_bench: %s\n", error);
        return false;
    }
    std::vector<double> ms;
    for (int i = 0; i < b.rounds; i++) {
        // The previous round's process must have stopped before the clock starts; otherwise its
        // shutdown would be part of the next sample.
        if (!wait_state(b, "act", "stopped")) return false;
        auto start = Clock::now();
        int fd = connect_unix(socket);
        char byte = 0;
        // The read blocks until the new process has accepted and sent its byte, so the sample
        // spans the whole start. End of file returns 0 and counts as a failed round.
        if (fd < 0 || read(fd, &byte, 1) != 1) {
            std::fprintf(stderr, "service_manager_bench: activation %d failed\n", i);
            return false;
        }
        ms.push_back(seconds_since(start) * 1000);
        close(fd);
    }
    std::printf("activation_p50_ms %.3f\nactivation_p99_ms %.3f\n", percentile(ms, 0.5),
                percentile(ms, 0.99));
    return true;
}

// MiB/s of `bytes` written to the connection, until the service has counted them all.
double push(int fd, uint64_t bytes) {
    // A failed connect arrives here as descriptor -1; the first write then fails and the result is
    // -1, so forward() checks only the results.
    static char buffer[1 << 17];
    std::memset(buffer, 'x', sizeof buffer);
    auto start = Clock::now();
    for (uint64_t left = bytes; left > 0;) {
        ssize_t n = write(fd, buffer, size_t(std::min<uint64_t>(left, sizeof buffer)));
        if (n <= 0) return -1;
        left -= uint64_t(n);
    }
    // The half-close is what ends the sink's read loop. Without it the sink would wait for more
    // data while this side waits for the count.
    shutdown(fd, SHUT_WR);
    uint64_t counted = 0;
    size_t got = 0;
    // A stream socket may deliver the 8 bytes in pieces, so they are gathered until complete.
    while (got < sizeof counted) {
        ssize_t n = read(fd, reinterpret_cast<char*>(&counted) + got, sizeof counted - got);
        if (n <= 0) return -1;
        got += size_t(n);
    }
    close(fd);
    // Bytes lost or added on the way make the transfer a failure instead of a wrong throughput
    // figure.
    if (counted != bytes) return -1;
    return double(bytes) / (1 << 20) / seconds_since(start);
}

bool forward(Bench& b) {
    // Spreads concurrent runs over ports 20000 to 39999: process 45123 gets 20000 + 5123 = 25123.
    int port = 20000 + int(getpid() % 20000);
    std::string path = b.folder + "/fwd/app.sock";
    write_unit(b, "fwd", "Argument=--serve-sink\nArgument=" + std::to_string(port) + "\n",
               "Start=eager\nReady=connect\nTcpPort=" + std::to_string(port) +
                   "\nForwardSocket=" + path + "\n");
    char error[1024] = {};
    // Waits for ready as well as running, since a process that runs need not be listening yet.
    if (!svcmgr_load_service(b.manager, "fwd", error, sizeof error) ||
        !wait_state(b, "fwd", "running", true)) {
        std::fprintf(stderr, "service_manager_bench: %s\n", error);
        return false;
    }
    // The transfers run in turn, so they do not compete for the sink. A ratio of 0.5 means
    // forwarding reached half the direct speed.
    double forwarded = push(connect_unix(path), b.bytes);
    double direct = push(connect_tcp(port), b.bytes);
    if (forwarded < 0 || direct < 0) {
        std::fprintf(stderr, "service_manager_bench: a transfer failed\n");
        return false;
    }
    std::printf("forward_mib_per_s %.1f\ndirect_tcp_mib_per_s %.1f\nforward_ratio %.3f\n",
                forwarded, direct, forwarded / direct);
    // Unloading the sink's unit keeps it out of the idle measurement that follows; a failure here
    // fails the whole run.
    return svcmgr_unload_service(b.manager, "fwd", error, sizeof error);
}

// RUSAGE_SELF adds up all threads of this process but leaves out its children, so the services'
// own processor time is not charged to the manager.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool idle(Bench& b) {
    char error[1024] = {};
    for (int i = 0; i < 100; i++) {
        std::string id = "idle" + std::to_string(i);
        if (i < 20)
            write_unit(b, id, "Argument=--serve-activated\n",
                       "Start=socket\n[Socket.main]\nPath=" + b.folder + "/" + id + ".sock\n");
        else
            write_unit(b, id, "Argument=--serve-idle\n", "Start=eager\n");
        if (!svcmgr_load_service(b.manager, id.c_str(), error, sizeof error)) {
            std::fprintf(stderr, "service_manager_bench: %s\n", error);
            return false;
        }
    }
    // Only units 20 to 99 start by themselves; the first 20 wait for a connection that never
    // comes. Waiting here keeps the start-up work out of the measured span.
    for (int i = 20; i < 100; i++)
        if (!wait_state(b, ("idle" + std::to_string(i)).c_str(), "running")) return false;
    // Only the manager works while this thread sleeps.
    double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(b.idle_seconds));
    double used = process_cpu_seconds() - before;
    // The percentage is relative to one processor: 0.03 s used over 60 s prints 0.0500.
    std::printf("idle_seconds %d\nidle_manager_cpu_s %.4f\nidle_manager_cpu_percent %.4f\n",
                b.idle_seconds, used, 100.0 * used / b.idle_seconds);
    return true;
}

// Options apply from left to right, so --quick after --rounds replaces the given number, while
// --rounds after --quick keeps it. An option whose value is missing falls through to the usage
// error.
bool parse(int argc, char** argv, Bench& b) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool more = i + 1 < argc;
        if (arg == "--quick") {
            b.rounds = 20;
            b.bytes = uint64_t{128} << 20;
            b.idle_seconds = 5;
        } else if (arg == "--launcher" && more) {
            b.launcher = argv[++i];
        } else if (arg == "--rounds" && more) {
            // atoi yields 0 for text that is no number; the lower bound of 1 gives percentile()
            // the sample it needs.
            b.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--bytes" && more) {
            b.bytes = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--idle-seconds" && more) {
            b.idle_seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            return false;
        }
    }
    return !b.launcher.empty() && b.launcher[0] == '/';
}

} // namespace

int main(int argc, char** argv) {
    // The manager starts this same program for its units, with their Argument= lines as arguments,
    // so the service modes are tested before the options are parsed.
    if (argc >= 2 && std::strcmp(argv[1], "--serve-activated") == 0) return serve_activated();
    if (argc >= 3 && std::strcmp(argv[1], "--serve-sink") == 0)
        return serve_sink(std::atoi(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "--serve-idle") == 0) return serve_idle();
    Bench b;
    if (!parse(argc, argv, b)) {
        std::fputs("usage: service_manager_bench --launcher ABSOLUTE-PATH-OF-quernhavend [--quick] "
                   "[--rounds N] [--bytes N] [--idle-seconds N]\n",
                   stderr);
        return 2;
    }
    // Makes a write to a closed connection return an error that push() can report, instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The link is resolved here because /proc/self/exe would name a different program when another
    // process opens it.
    b.self = std::filesystem::canonical("/proc/self/exe").string();
    char pattern[] = "/tmp/qh-service-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
    if (!mkdtemp(pattern)) return 1;
    b.folder = pattern;
    std::filesystem::create_directory(b.folder + "/services");
    // Later steps need the manager from the first, and the chain stops at the first failure; the
    // cleanup below runs either way.
    bool ok = start_manager(b) && activation(b) && forward(b) && idle(b);
    svcmgr_free(b.manager);
    // With an error code, a failed removal neither throws nor changes the exit status.
    std::error_code ignored;
    std::filesystem::remove_all(b.folder, ignored);
    return ok ? 0 : 1;
}
