// Throughput of the socket bridge against an echo socket, one measurement per run:
//   --mode one      one stream of --bytes (default 512 MiB) through the bridge and back
//   --mode socat    the same bytes through `socat -b65536 STDIO UNIX-CONNECT:SOCKET`
//   --mode many     --streams streams (default 99) of --stream-bytes (default 4 MiB) each
//   --mode stalled  the same, plus one more stream whose peer never reads
// Prints "mib_per_s X" (bytes through the bridge in one direction, per second) and "seconds".
// Set-up: a temporary home with the user allowlist naming the echo socket; as root the bridge,
// socat and the echo server run as QH_TEST_USER (or nobody), since a root bridge would need the
// system allowlist in /etc.
//
//   bridge_throughput_bench --bridge PATH --echo PATH [--mode M] [--bytes N] [--streams N]
//                           [--stream-bytes N] [--socat PATH]
#include "tests/bridge/bridge_driver.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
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

// ---- One stream: the host writes frames (bridge) or raw bytes (socat) straight from a
// repeating pattern and checks every byte that comes back.

struct OneStream {
    const std::vector<uint8_t>& pattern;
    bool framed;
    size_t total;
    size_t sent = 0, received = 0;
    uint8_t head[bridge_frame_head_size];
    size_t head_sent = bridge_frame_head_size; // of the current frame's head
    size_t frame_left = 0;                     // payload bytes of the current frame
    std::vector<uint8_t> in;
    bool bad = false, closed = false;
};

const uint8_t* pattern_at(const OneStream& s, size_t position, size_t& run) {
    size_t at = position % s.pattern.size();
    run = s.pattern.size() - at;
    return s.pattern.data() + at;
}

// Writes as much as the pipe takes; false on a write error.
bool one_write(OneStream& s, int fd) {
    for (;;) {
        if (s.framed && s.frame_left == 0 && s.head_sent == bridge_frame_head_size) {
            if (s.sent == s.total) return true;
            size_t n = std::min<size_t>(bridge_frame_max_data, s.total - s.sent);
            bridge_frame_encode_head(s.head, bridge_frame_data, 1, uint32_t(n));
            s.head_sent = 0;
            s.frame_left = n;
        }
        if (!s.framed && s.sent == s.total) return true;
        size_t run;
        const uint8_t* bytes = pattern_at(s, s.sent, run);
        size_t want = s.framed ? s.frame_left : s.total - s.sent;
        struct iovec parts[2];
        int count = 0;
        if (s.framed && s.head_sent < bridge_frame_head_size)
            parts[count++] = {s.head + s.head_sent, bridge_frame_head_size - s.head_sent};
        parts[count++] = {const_cast<uint8_t*>(bytes), std::min(run, want)};
        ssize_t n = writev(fd, parts, count);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        size_t done = size_t(n);
        if (s.framed && s.head_sent < bridge_frame_head_size) {
            size_t h = std::min(done, bridge_frame_head_size - s.head_sent);
            s.head_sent += h;
            done -= h;
        }
        s.sent += done;
        if (s.framed) s.frame_left -= done;
    }
}

void check_bytes(OneStream& s, const uint8_t* bytes, size_t n) {
    while (n > 0 && !s.bad) {
        size_t run;
        const uint8_t* expected = pattern_at(s, s.received, run);
        size_t k = std::min(run, n);
        if (s.received + k > s.total || std::memcmp(bytes, expected, k) != 0) s.bad = true;
        s.received += k, bytes += k, n -= k;
    }
}

// Reads what is there; false when the output ended or broke.
bool one_read(OneStream& s, int fd) {
    uint8_t chunk[1 << 18];
    for (int rounds = 0; rounds < 16; rounds++) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (!s.framed) {
            check_bytes(s, chunk, size_t(n));
            continue;
        }
        s.in.insert(s.in.end(), chunk, chunk + n);
        size_t at = 0;
        BridgeFrameView view;
        BridgeParse parsed;
        while ((parsed = bridge_frame_parse(s.in.data() + at, s.in.size() - at, view)) ==
               BridgeParse::complete) {
            if (view.head.type == bridge_frame_data) check_bytes(s, view.payload, view.head.length);
            if (view.head.type == bridge_frame_error || view.head.type == bridge_frame_close)
                s.closed = true;
            at += view.size;
        }
        if (parsed == BridgeParse::invalid) s.bad = true;
        s.in.erase(s.in.begin(), s.in.begin() + ptrdiff_t(at));
    }
    return true;
}

// Pumps one stream through a started child (bridge or socat) until every byte came back.
bool one_pump(OneStream& s, ChildProcess& child, double& seconds) {
    BridgeHost pipes;
    host_attach(pipes, child.input, child.output);
    int64_t start = host_now_ms();
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (s.received < s.total && !s.bad && !s.closed) {
        if (host_now_ms() - start > 300000) return false;
        struct pollfd fds[2] = {
            {child.output, POLLIN, 0},
            {s.sent < s.total || s.head_sent < bridge_frame_head_size ? child.input : -1, POLLOUT,
             0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) return false;
        if (fds[1].revents && !one_write(s, child.input)) return false;
        if (fds[0].revents && !one_read(s, child.output)) break;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    return s.received == s.total && !s.bad;
}

bool wait_hello(ChildProcess& child, std::string& error) {
    BridgeHost host;
    host_attach(host, child.input, child.output);
    HostFrame hello;
    if (host_next_frame(host, hello, 5000) && hello.type == bridge_frame_hello) return true;
    error = "the bridge sent no hello: " + fd_read_all(child.errors);
    return false;
}

bool run_one(const Options& o, Setup& s, double& seconds, std::string& error) {
    std::vector<uint8_t> pattern = echo_pattern(3, (size_t{1} << 20) + 13);
    OneStream stream{pattern, o.mode == "one", o.bytes};
    ChildProcess child;
    bool ok;
    if (stream.framed) {
        ok = child_start(child, {o.bridge, "bridge", "--socket", s.socket}, s.env, s.who, error) &&
             wait_hello(child, error);
        if (ok) {
            uint8_t head[bridge_frame_head_size];
            bridge_frame_encode_head(head, bridge_frame_open, 1, 0);
            ok = write(child.input, head, sizeof head) == ssize_t(sizeof head);
        }
    } else {
        ok = child_start(child, {o.socat, "-b65536", "STDIO", "UNIX-CONNECT:" + s.socket}, s.env,
                         s.who, error);
    }
    if (ok && !one_pump(stream, child, seconds)) {
        error = "the stream did not come back whole (" + std::to_string(stream.received) +
                " bytes): " + fd_read_all(child.errors);
        ok = false;
    }
    child_close_fds(child);
    if (child_wait(child, 5000) == -1 && child.pid > 0) kill(child.pid, SIGKILL);
    child_wait(child, 5000);
    return ok;
}

// ---- Many streams: echo_run's loop, done when every stream but the stalled one is closed.

bool many_pump(BridgeHost& host, std::vector<EchoStream>& streams, int timeout_ms) {
    for (EchoStream& e : streams)
        host_send(host, bridge_frame_open, e.id);
    int64_t deadline = host_now_ms() + timeout_ms;
    size_t next = 0;
    for (;;) {
        bool done = true;
        for (const EchoStream& e : streams)
            done = done && (e.closed || e.keep_sending);
        if (done) return true;
        if (host.broken || host.ended || host_now_ms() > deadline) return false;
        echo_feed(host, streams, next);
        host_pump(host, 20);
        for (; !host.frames.empty(); host.frames.pop_front())
            echo_take(streams, host.frames.front());
    }
}

bool run_many(const Options& o, Setup& s, double& seconds, size_t& bytes, std::string& error) {
    ChildProcess child;
    if (!child_start(child, {o.bridge, "bridge", "--socket", s.socket}, s.env, s.who, error))
        return false;
    BridgeHost host;
    host_attach(host, child.input, child.output);
    HostFrame hello;
    bool ok = host_next_frame(host, hello, 5000) && hello.type == bridge_frame_hello;
    if (!ok) error = "the bridge sent no hello: " + fd_read_all(child.errors);
    std::vector<EchoStream> streams(o.streams + (o.mode == "stalled" ? 1 : 0));
    for (size_t i = 0; i < streams.size(); i++) {
        streams[i].id = uint32_t(i + 1);
        streams[i].data = echo_pattern(uint32_t(i), o.stream_bytes);
    }
    if (o.mode == "stalled") {
        std::memcpy(streams.back().data.data(), "STALL", 5);
        streams.back().keep_sending = true;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (ok) ok = many_pump(host, streams, 120000);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    bytes = 0;
    for (size_t i = 0; i < o.streams; i++) {
        bytes += streams[i].received.size();
        if (streams[i].closed && streams[i].received != streams[i].data) {
            error = "an echo came back different";
            ok = false;
        }
    }
    if (!ok && error.empty()) error = "the streams did not finish in time";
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
    size_t bytes = o.bytes;
    bool ok = o.mode == "one" || o.mode == "socat" ? run_one(o, s, seconds, error)
                                                   : run_many(o, s, seconds, bytes, error);
    if (seconds > 0)
        std::printf("mib_per_s %.1f\nseconds %.3f\n", double(bytes) / (1 << 20) / seconds, seconds);
    if (!ok) std::fprintf(stderr, "bridge_throughput_bench: %s\n", error.c_str());
    return ok ? 0 : 1;
}
