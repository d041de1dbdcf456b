// Throughput of the socket bridge: bytes per second from the host through the bridge to an echo
// socket and back, for one stream, for 100 streams together, and for 99 streams while one more
// stream's peer never reads (the bridge holds the link for it until it gives that stream up).
// Uses the built bridge (the static one when there is one) and the tests' echo server.
#include "tests/bridge/bridge_driver.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>

namespace {

struct BenchSetup {
    bool ready = false;
    std::string error;
    std::string bridge;
    std::string echo;
    std::string root;
    std::string socket;
    std::vector<std::string> env;
    ChildIdentity who;
    ChildProcess server;
    ~BenchSetup() {
        if (server.pid > 0) {
            kill(server.pid, SIGTERM);
            child_wait(server, 5000);
        }
        child_close_fds(server);
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

std::string build_dir() {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().parent_path();
}

std::string first_existing(std::initializer_list<std::string> paths) {
    for (const std::string& path : paths)
        if (!path.empty() && access(path.c_str(), X_OK) == 0) return path;
    return "";
}

// As root the bridge runs as the test user (or nobody): a root bridge would need the system
// allowlist in /etc, which a benchmark must not touch.
ChildIdentity bench_identity() {
    if (geteuid() != 0) return {};
    const char* name = std::getenv("QH_TEST_USER");
    struct passwd* entry = getpwnam(name && *name ? name : "nobody");
    if (!entry) return {};
    return ChildIdentity{true, entry->pw_uid, entry->pw_gid};
}

bool bench_files(BenchSetup& s) {
    char pattern[] = "/tmp/qh-bench-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    s.root = pattern;
    chmod(pattern, 0711);
    std::string home = s.root + "/home";
    std::filesystem::create_directories(home + "/.config/quernssh");
    s.socket = home + "/echo.sock";
    std::string allowlist = home + "/.config/quernssh/http-unix.allow";
    std::ofstream(allowlist) << s.socket << "\n";
    chmod(allowlist.c_str(), 0600);
    for (const std::string& path : {home, home + "/.config", home + "/.config/quernssh", allowlist})
        if (chown(path.c_str(), s.who.drop ? s.who.uid : geteuid(),
                  s.who.drop ? s.who.gid : getegid()) != 0)
            return false;
    s.env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
             "PATH=/usr/bin:/bin"};
    return true;
}

BenchSetup& bench_setup() {
    static BenchSetup s;
    static bool once = false;
    if (once) return s;
    once = true;
    std::string dir = build_dir();
    const char* bridge = std::getenv("QH_BRIDGE_PROGRAM");
    s.bridge =
        first_existing({bridge ? bridge : "", dir + "/bridge/quernhaven-socket-bridge-static",
                        dir + "/bridge/quernhaven-socket-bridge"});
    s.echo = first_existing({dir + "/tests/bridge/qh-unix-echo"});
    s.who = bench_identity();
    if (s.bridge.empty() || s.echo.empty()) {
        s.error = "build the bridge and the tests first (no bridge or echo server in " + dir + ")";
        return s;
    }
    std::string reason;
    if (!bench_files(s) || !child_start(s.server, {s.echo, s.socket}, {}, s.who, reason)) {
        s.error = "set-up failed " + reason;
        return s;
    }
    for (int i = 0; i < 400 && access(s.socket.c_str(), F_OK) != 0; i++)
        usleep(5000);
    s.ready = true;
    return s;
}

struct BenchBridge {
    ChildProcess child;
    BridgeHost host;
    ~BenchBridge() {
        child_close_fds(child);
        child_wait(child, 5000);
    }
};

bool bench_bridge_start(BenchSetup& s, BenchBridge& b, std::string& error) {
    if (!child_start(b.child, {s.bridge, "bridge", "--socket", s.socket}, s.env, s.who, error))
        return false;
    host_attach(b.host, b.child.input, b.child.output);
    HostFrame hello;
    if (!host_next_frame(b.host, hello, 5000) || hello.type != bridge_frame_hello) {
        error = "the bridge sent no hello: " + fd_read_all(b.child.errors);
        return false;
    }
    return true;
}

// Runs `count` echo streams of `bytes` each (plus one stalled stream when asked) per iteration.
void run_streams(benchmark::State& state, size_t count, size_t bytes, bool with_stalled) {
    BenchSetup& s = bench_setup();
    if (!s.ready) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    BenchBridge b;
    std::string error;
    if (!bench_bridge_start(s, b, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::vector<uint8_t>> patterns;
    for (size_t i = 0; i < count; i++)
        patterns.push_back(echo_pattern(uint32_t(i), bytes));
    uint32_t next_id = 1;
    for (auto _ : state) {
        std::vector<EchoStream> streams(count + (with_stalled ? 1 : 0));
        for (size_t i = 0; i < streams.size(); i++) {
            streams[i].id = next_id++;
            streams[i].data = i < count ? patterns[i] : echo_pattern(7, 1 << 20);
        }
        if (with_stalled) {
            std::memcpy(streams.back().data.data(), "STALL", 5);
            streams.back().keep_sending = true;
        }
        if (!echo_run(b.host, streams, 120000)) {
            state.SkipWithError("the streams did not finish");
            return;
        }
        for (size_t i = 0; i < count; i++)
            if (streams[i].received != streams[i].data) {
                state.SkipWithError("an echo came back different");
                return;
            }
    }
    // Bytes through the bridge in both directions.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * bytes * 2));
}

void BM_BridgeOneStream(benchmark::State& state) {
    run_streams(state, 1, 64u << 20, false);
}
void BM_BridgeHundredStreams(benchmark::State& state) {
    run_streams(state, 100, 2u << 20, false);
}
void BM_BridgeNinetyNineWithOneStalled(benchmark::State& state) {
    run_streams(state, 99, 2u << 20, true);
}

BENCHMARK(BM_BridgeOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeHundredStreams)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeNinetyNineWithOneStalled)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
