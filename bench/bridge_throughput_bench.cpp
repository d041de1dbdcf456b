// Throughput of the socket bridge against an echo socket, one measurement per run:
//   --mode one      one stream of --bytes (default 512 MiB) through the bridge and back
//   --mode socat    the same bytes through `socat -b65536 STDIO UNIX-CONNECT:SOCKET`
//   --mode many     --streams streams (default 99) of --stream-bytes (default 4 MiB) each
//   --mode stalled  the same, plus one more stream whose peer never reads
// Prints "mib_per_s X" (bytes through the bridge in one direction, per second), "seconds" and
// "host_cpu_s", the processor time of this host side meanwhile (near "seconds": the host limits).
// Set-up: a temporary home with the user allowlist naming the echo socket; as root the bridge,
// socat and the echo server run as QH_TEST_USER (or nobody), since a root bridge would need the
// system allowlist in /etc.
//
//   bridge_throughput_bench --bridge PATH --echo PATH [--mode M] [--bytes N] [--streams N]
//                           [--stream-bytes N] [--socat PATH]
#include "tests/bridge/bridge_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>

namespace {

struct Options {
    std::string bridge, echo, socat = "/usr/bin/socat", mode = "one";
    size_t bytes = size_t{512} << 20;
    size_t streams = 99;
    size_t stream_bytes = size_t{4} << 20;
};

struct Setup {
    std::string root, socket;
    std::vector<std::string> env;
    ChildIdentity who;
    ChildProcess server;
    ~Setup() {
        if (server.pid > 0) kill(server.pid, SIGTERM);
        child_wait(server, 5000);
        child_close_fds(server);
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

ChildIdentity bench_identity() {
    if (geteuid() != 0) return {};
    const char* name = std::getenv("QH_TEST_USER");
    struct passwd* entry = getpwnam(name && *name ? name : "nobody");
    if (!entry) return {};
    return ChildIdentity{true, entry->pw_uid, entry->pw_gid};
}

bool setup_start(Setup& s, const Options& o, std::string& error) {
    s.who = bench_identity();
    char pattern[] = "/tmp/qh-bridge-bench-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    s.root = pattern;
    chmod(pattern, 0711);
    std::string home = s.root + "/home";
    std::filesystem::create_directories(home + "/.config/quernssh");
    s.socket = home + "/echo.sock";
    std::string allowlist = home + "/.config/quernssh/http-unix.allow";
    std::ofstream(allowlist) << s.socket << "\n";
    chmod(allowlist.c_str(), 0600);
    uid_t uid = s.who.drop ? s.who.uid : geteuid();
    gid_t gid = s.who.drop ? s.who.gid : getegid();
    for (const std::string& path : {home, home + "/.config", home + "/.config/quernssh", allowlist})
        if (chown(path.c_str(), uid, gid) != 0) return false;
    s.env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
             "PATH=/usr/bin:/bin"};
    if (!child_start(s.server, {o.echo, s.socket}, {}, s.who, error)) return false;
    for (int i = 0; i < 400 && access(s.socket.c_str(), F_OK) != 0; i++)
        usleep(5000);
    return access(s.socket.c_str(), F_OK) == 0;
}

// This process's own processor time, to tell when the host side limits a figure.
double host_cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double host_cpu = -1;

// ---- The host side: streams ("lanes") written straight from one repeating pattern, frames
// (bridge) or raw bytes (socat) as fast as the pipe takes them, and every byte that comes back
// checked on the fly, so that the host copies as little as the bridge or socat does.

struct Lane {
    uint32_t id = 0;
    size_t phase = 0; // where in the pattern the stream's bytes begin
    size_t total = 0, sent = 0, received = 0;
    bool stalled = false; // sends "STALL" first and then forever, until the bridge drops it
    bool closed = false;
};

struct Pump {
    const std::vector<uint8_t>& pattern;
    std::vector<uint8_t> stall; // the stalled lane's bytes, repeated
    bool framed = true;
    std::vector<Lane> lanes;
    size_t next = 0;         // the lane that gets the next frame
    Lane* current = nullptr; // the lane of the frame being written
    uint8_t head[bridge_frame_head_size];
    size_t head_left = 0, frame_left = 0;
    std::vector<uint8_t> in;
    bool bad = false;
};

const uint8_t* lane_bytes(const Pump& p, const Lane& lane, size_t position, size_t& run) {
    const std::vector<uint8_t>& bytes = lane.stalled ? p.stall : p.pattern;
    size_t at = (lane.phase + position) % bytes.size();
    run = bytes.size() - at;
    return bytes.data() + at;
}

bool lane_wants(const Lane& lane) {
    return !lane.closed && (lane.stalled || lane.sent < lane.total);
}

// Picks the next lane with bytes to send, round robin, and starts its frame.
bool next_frame(Pump& p) {
    for (size_t tries = 0; tries < p.lanes.size(); tries++) {
        Lane& lane = p.lanes[p.next];
        p.next = (p.next + 1) % p.lanes.size();
        if (!lane_wants(lane)) continue;
        size_t n = lane.stalled ? bridge_frame_max_data
                                : std::min<size_t>(bridge_frame_max_data, lane.total - lane.sent);
        if (!p.framed) n = lane.total - lane.sent;
        bridge_frame_encode_head(p.head, bridge_frame_data, lane.id, uint32_t(n));
        p.head_left = p.framed ? bridge_frame_head_size : 0;
        p.frame_left = n;
        p.current = &lane;
        return true;
    }
    return false;
}

bool pump_write(Pump& p, int fd) {
    for (;;) {
        if (p.head_left == 0 && p.frame_left == 0 && !next_frame(p)) return true;
        Lane& lane = *p.current;
        size_t run;
        const uint8_t* bytes = lane_bytes(p, lane, lane.sent, run);
        struct iovec parts[2];
        int count = 0;
        if (p.head_left)
            parts[count++] = {p.head + bridge_frame_head_size - p.head_left, p.head_left};
        parts[count++] = {const_cast<uint8_t*>(bytes), std::min(run, p.frame_left)};
        ssize_t n = writev(fd, parts, count);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        size_t done = size_t(n), h = std::min(done, p.head_left);
        p.head_left -= h;
        lane.sent += done - h;
        p.frame_left -= done - h;
    }
}

void check_bytes(Pump& p, Lane& lane, const uint8_t* bytes, size_t n) {
    while (n > 0 && !p.bad) {
        size_t run;
        const uint8_t* expected = lane_bytes(p, lane, lane.received, run);
        size_t k = std::min(run, n);
        if (lane.stalled || lane.received + k > lane.total || std::memcmp(bytes, expected, k) != 0)
            p.bad = true;
        lane.received += k, bytes += k, n -= k;
    }
}

void take_frames(Pump& p) {
    size_t at = 0;
    BridgeFrameView view;
    BridgeParse parsed;
    while ((parsed = bridge_frame_parse(p.in.data() + at, p.in.size() - at, view)) ==
           BridgeParse::complete) {
        at += view.size;
        uint32_t id = view.head.stream;
        if (id == 0 || id > p.lanes.size()) continue;
        Lane& lane = p.lanes[id - 1];
        if (view.head.type == bridge_frame_data)
            check_bytes(p, lane, view.payload, view.head.length);
        if (view.head.type == bridge_frame_error || view.head.type == bridge_frame_close)
            lane.closed = true;
    }
    if (parsed == BridgeParse::invalid) p.bad = true;
    p.in.erase(p.in.begin(), p.in.begin() + ptrdiff_t(at));
}

// Reads what is there; false when the output ended.
bool pump_read(Pump& p, int fd) {
    uint8_t chunk[1 << 18];
    for (int rounds = 0; rounds < 16; rounds++) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (!p.framed) {
            check_bytes(p, p.lanes[0], chunk, size_t(n));
            continue;
        }
        p.in.insert(p.in.end(), chunk, chunk + n);
        take_frames(p);
    }
    return true;
}

bool pump_done(const Pump& p) {
    for (const Lane& lane : p.lanes)
        if (!lane.stalled && lane.received < lane.total) return false;
    return true;
}

// Runs the lanes through a started child until every lane but a stalled one came back whole.
bool pump_run(Pump& p, ChildProcess& child, double& seconds) {
    BridgeHost pipes;
    host_attach(pipes, child.input, child.output);
    int64_t deadline = host_now_ms() + 300000;
    struct timespec t0, t1;
    double cpu = host_cpu_seconds();
    clock_gettime(CLOCK_MONOTONIC, &t0);
    bool output_open = true;
    while (!pump_done(p) && !p.bad && output_open && host_now_ms() < deadline) {
        bool writing =
            p.head_left || p.frame_left || std::any_of(p.lanes.begin(), p.lanes.end(), lane_wants);
        struct pollfd fds[2] = {{child.output, POLLIN, 0},
                                {writing ? child.input : -1, POLLOUT, 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        if (fds[1].revents && !pump_write(p, child.input)) break;
        if (fds[0].revents) output_open = pump_read(p, child.output);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    host_cpu = host_cpu_seconds() - cpu;
    seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    return pump_done(p) && !p.bad;
}

bool wait_hello(ChildProcess& child, std::string& error) {
    BridgeHost host;
    host_attach(host, child.input, child.output);
    HostFrame hello;
    if (host_next_frame(host, hello, 5000) && hello.type == bridge_frame_hello) return true;
    error = "the bridge sent no hello: " + fd_read_all(child.errors);
    return false;
}

bool start_bridge(const Options& o, Setup& s, ChildProcess& child, size_t lanes,
                  std::string& error) {
    if (!child_start(child, {o.bridge, "bridge", "--socket", s.socket}, s.env, s.who, error) ||
        !wait_hello(child, error))
        return false;
    for (size_t i = 1; i <= lanes; i++) {
        uint8_t head[bridge_frame_head_size];
        bridge_frame_encode_head(head, bridge_frame_open, uint32_t(i), 0);
        if (write(child.input, head, sizeof head) != ssize_t(sizeof head)) return false;
    }
    return true;
}

// One measurement of the mode; `bytes` is what came back on the lanes that are not stalled.
bool run_mode(const Options& o, Setup& s, double& seconds, size_t& bytes, std::string& error) {
    std::vector<uint8_t> pattern = echo_pattern(3, (size_t{1} << 20) + 13);
    Pump p{pattern};
    bool one = o.mode == "one" || o.mode == "socat";
    p.framed = o.mode != "socat";
    size_t count = one ? 1 : o.streams;
    for (size_t i = 0; i < count; i++) {
        Lane lane;
        lane.id = uint32_t(i + 1);
        lane.phase = i * 7919;
        lane.total = one ? o.bytes : o.stream_bytes;
        p.lanes.push_back(lane);
    }
    if (o.mode == "stalled") {
        p.stall = echo_pattern(7, bridge_frame_max_data);
        std::memcpy(p.stall.data(), "STALL", 5);
        Lane lane;
        lane.id = uint32_t(count + 1);
        lane.stalled = true;
        p.lanes.push_back(lane);
    }
    ChildProcess child;
    bool ok = p.framed
                  ? start_bridge(o, s, child, p.lanes.size(), error)
                  : child_start(child, {o.socat, "-b65536", "STDIO", "UNIX-CONNECT:" + s.socket},
                                s.env, s.who, error);
    if (ok && !pump_run(p, child, seconds)) {
        error = p.bad ? "bytes came back different" : "the streams did not come back whole";
        error += ": " + fd_read_all(child.errors);
        ok = false;
    }
    bytes = 0;
    for (const Lane& lane : p.lanes)
        if (!lane.stalled) bytes += lane.received;
    child_close_fds(child);
    if (child_wait(child, 5000) == -1 && child.pid > 0) kill(child.pid, SIGKILL);
    child_wait(child, 5000);
    return ok;
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--bridge")
            o.bridge = value;
        else if (name == "--echo")
            o.echo = value;
        else if (name == "--socat")
            o.socat = value;
        else if (name == "--mode")
            o.mode = value;
        else if (name == "--bytes")
            o.bytes = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "--streams")
            o.streams = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "--stream-bytes")
            o.stream_bytes = std::strtoull(value.c_str(), nullptr, 10);
        else
            return false;
    }
    bool known = o.mode == "one" || o.mode == "socat" || o.mode == "many" || o.mode == "stalled";
    return known && !o.echo.empty() && (o.mode == "socat" || !o.bridge.empty()) && o.bytes > 0;
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o;
    if (argc % 2 == 0 || !parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: bridge_throughput_bench --bridge PATH --echo PATH "
                             "[--mode one|socat|many|stalled] [--bytes N] [--streams N] "
                             "[--stream-bytes N]\n");
        return 2;
    }
    Setup s;
    std::string error;
    if (!setup_start(s, o, error)) {
        std::fprintf(stderr, "bridge_throughput_bench: set-up failed %s\n", error.c_str());
        return 1;
    }
    double seconds = 0;
    size_t bytes = 0;
    bool ok = run_mode(o, s, seconds, bytes, error);
    if (seconds > 0)
        std::printf("mib_per_s %.1f\nseconds %.3f\nhost_cpu_s %.3f\n",
                    double(bytes) / (1 << 20) / seconds, seconds, host_cpu);
    if (!ok) std::fprintf(stderr, "bridge_throughput_bench: %s\n", error.c_str());
    return ok ? 0 : 1;
}
