/*
 * Runs the bridge's event loop on one thread. bridge_run prepares descriptors and pipes, checks
 * the socket path, greets the host and then repeats link_turn. A turn runs the timers, polls
 * standard input and the stream sockets, reports whether the socket file exists, serves the
 * streams and finally takes at most one host frame, so a busy host cannot starve the streams. The
 * turns share one BridgeLink; while it holds a waiting data frame, standard input is neither
 * polled nor read. A quiet end drains unwritten bytes first, a failure exits at once.
 */
#include "bridge/bridge_link.h"

#include "common/socket_allowlist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Reports only changes: a socket that appears is reported at once, one that vanishes only after
// bridge_missing_report_ms, so a quick re-creation goes unnoticed. lstat does not follow links, so
// a symbolic link counts as missing. False means the report could not be sent.
static bool check_availability(BridgeLink& link, int64_t now) {
    struct stat st;
    if (lstat(link.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (!link.present) {
            uint8_t present = 1;
            if (!bridge_send(bridge_frame_availability, 0, &present, 1)) return false;
            link.present = true;
        }
        link.missing_since = 0;
    } else if (link.present) {
        if (link.missing_since == 0) {
            // Zero stands for "not missing", so a clock reading of 0 is stored as 1.
            link.missing_since = now ? now : 1;
        } else if (now - link.missing_since >= bridge_missing_report_ms) {
            uint8_t missing = 0;
            if (!bridge_send(bridge_frame_availability, 0, &missing, 1)) return false;
            link.present = false;
            link.missing_since = 0;
        }
    }
    return true;
}

// The cap of 1000 ms keeps the availability check running on a silent link. With the last frame
// 59400 ms ago the idle limit lowers it to 600, and a timer due in 10 ms lowers it to 10.
static int poll_timeout(const BridgeLink& link, int64_t now, int64_t due, bool input_ready) {
    if (input_ready) return 0;
    int64_t timeout = 1000;
    if (link.last_frame_ms != 0 && !link.held.active)
        timeout = std::min(timeout,
                           std::max<int64_t>(1, bridge_idle_limit_ms - (now - link.last_frame_ms)));
    if (due != 0) timeout = std::min(timeout, std::max<int64_t>(0, due - now));
    return static_cast<int>(timeout);
}

static void build_poll_set(const BridgeLink& link, std::vector<struct pollfd>& fds) {
    fds.resize(link.streams.size() + 1);
    // Entry 0 is standard input and stream i sits at i + 1. poll skips negative descriptors and
    // clears their revents, so the positions stay aligned.
    fds[0] = {link.held.active ? -1 : STDIN_FILENO, POLLIN, 0};
    for (size_t i = 0; i < link.streams.size(); i++) {
        short events = bridge_stream_events(link.streams[i]);
        fds[i + 1] = {events < 0 ? -1 : link.streams[i].fd.get(), events < 0 ? short(0) : events,
                      0};
    }
}

// After the host's end of input: what the host sent before it still reaches the sockets, as
// long as they keep taking it.
static void drain_before_exit(BridgeLink& link) {
    std::vector<struct pollfd> fds;
    for (;;) {
        int64_t now = bridge_now_ms();
        // Going backwards keeps the lower indexes valid across an erase.
        for (size_t i = link.streams.size(); i-- > 0;) {
            const BridgeStream& stream = link.streams[i];
            if (stream.phase == StreamPhase::connecting || bridge_stream_pending(stream) == 0 ||
                now - stream.progress_at >= bridge_stall_limit_ms)
                link.streams.erase(link.streams.begin() + static_cast<ptrdiff_t>(i));
        }
        if (link.streams.empty()) return;
        fds.clear();
        for (const BridgeStream& stream : link.streams)
            fds.push_back({stream.fd.get(), POLLOUT, 0});
        // The 100 ms bound brings the loop back to the stall check even when no socket becomes
        // writable.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
        for (size_t i = link.streams.size(); i-- > 0;)
            if (fds[i].revents && !bridge_stream_flush(link.streams[i]))
                link.streams.erase(link.streams.begin() + static_cast<ptrdiff_t>(i));
    }
}

static BridgeTurn serve_streams(BridgeLink& link, const std::vector<struct pollfd>& fds) {
    bool link_failed = false;
    // Backwards, because serving a stream may remove it: only entries already served then shift,
    // and the remaining ones still match `fds`.
    for (size_t i = link.streams.size(); i-- > 0;) {
        if (fds[i + 1].revents != 0) bridge_stream_ready(link, i, fds[i + 1].revents, link_failed);
        if (link_failed) return BridgeTurn::fail;
    }
    return BridgeTurn::go_on;
}

// Connect retries, progress watches and stall limits; when something is due next (0: nothing).
static int64_t run_timers(BridgeLink& link, int64_t now) {
    int64_t due = bridge_streams_timers(link, now);
    // After the timers, so that a stream cut there lets go of its held frame in the same turn.
    bridge_held_release(link);
    return due;
}

// A held frame suspends the limit, since newer host frames cannot be seen while input is not read.
static bool idle_expired(const BridgeLink& link, int64_t now) {
    return link.last_frame_ms != 0 && !link.held.active &&
           now - link.last_frame_ms >= bridge_idle_limit_ms;
}

// Frames already read ahead are served without waiting, but after the streams had their turn.
static bool input_waiting(const BridgeLink& link) {
    return !link.held.active && bridge_input_buffered(link);
}

// Waits for the streams, standard input or the next timer; -1 when poll failed for good.
static int wait_for_events(BridgeLink& link, std::vector<struct pollfd>& fds, int64_t now,
                           int64_t due) {
    build_poll_set(link, fds);
    int ready = poll(fds.data(), fds.size(), poll_timeout(link, now, due, input_waiting(link)));
    // An interrupted poll counts as no events; the caller simply takes another turn.
    if (ready < 0 && errno != EINTR) return -1;
    return ready < 0 ? 0 : ready;
}

static bool host_input_ready(const BridgeLink& link, const std::vector<struct pollfd>& fds,
                             bool read_ahead) {
    // Any event counts, including a hang-up, so the following read can find the end of input.
    return !link.held.active && (read_ahead || fds[0].revents != 0);
}

static BridgeTurn link_turn(BridgeLink& link, std::vector<struct pollfd>& fds) {
    int64_t now = bridge_now_ms();
    int64_t due = run_timers(link, now);
    if (idle_expired(link, now)) return BridgeTurn::end_quietly;
    bool read_ahead = input_waiting(link);
    int ready = wait_for_events(link, fds, now, due);
    if (ready < 0) return BridgeTurn::fail;
    if (!check_availability(link, bridge_now_ms())) return BridgeTurn::fail;
    if (ready == 0 && !read_ahead) return BridgeTurn::go_on;
    if (serve_streams(link, fds) == BridgeTurn::fail) return BridgeTurn::fail;
    bridge_held_release(link);
    if (!host_input_ready(link, fds, read_ahead)) return BridgeTurn::go_on;
    return bridge_host_frame(link);
}

// Many systems give a process 1024 descriptors, fewer than 1024 streams and the link need.
static void raise_descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= bridge_descriptor_want) return;
    // The soft limit cannot pass the hard one: with a hard limit of 2048 the result is 2048, not
    // 4096.
    limit.rlim_cur = std::min<rlim_t>(bridge_descriptor_want, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A pipe of the usual 64 KiB wakes the other end for every 64 KiB; larger pipes carry the link
// with far fewer wake-ups. Not a pipe, or a size above the system's bound: left as it is.
static void enlarge_pipes() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO})
        if (fcntl(fd, F_GETPIPE_SZ) > 0 && fcntl(fd, F_GETPIPE_SZ) < int{bridge_pipe_size})
            fcntl(fd, F_SETPIPE_SZ, int{bridge_pipe_size});
}

int bridge_run(const std::string& socket_path) {
    raise_descriptor_limit();
    enlarge_pipes();
    BridgeLink link;
    link.socket_path = socket_path;
    std::string message;
    // Checked before the hello, so a refused path puts no frame on standard output, only the
    // reason on standard error and status 2.
    if (!bridge_authorize_socket(socket_path, message)) {
        message += "\n";
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
        return 2;
    }
    if (!bridge_send(bridge_frame_hello, 0)) return 1;
    // Starts the idle clock, so a host that never sends a frame is also dropped; left at 0, the
    // limit would be off.
    link.last_frame_ms = bridge_now_ms();
    std::vector<struct pollfd> fds;
    for (;;) {
        BridgeTurn turn = link_turn(link, fds);
        if (turn == BridgeTurn::fail) return 1;
        if (turn == BridgeTurn::end_quietly) {
            drain_before_exit(link);
            return 0;
        }
    }
}
