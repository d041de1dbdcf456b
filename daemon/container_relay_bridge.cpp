// The bridge process of a relay: `docker exec --interactive` running the socket bridge inside
// the container, its pipes, and its end.
#include "daemon/child_process.h"
#include "daemon/container_relay_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t read_piece = 65536;
// Pieces read from one bridge per turn, so that one busy stream cannot hold the reactor.
constexpr int reads_per_turn = 16;

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Adds the flag to those already set, so other status flags survive.
bool non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The texts become separate arguments with no shell in between, so spaces in the names need no
// quoting. Inside the container, env -i clears the environment and the bridge sees just the
// variables listed here.
std::vector<std::string> bridge_arguments(const RelaySession& session, const char* program) {
    return {program,
            "exec",
            "--interactive",
            "--user",
            "root",
            session.runtime_name,
            "/usr/bin/env",
            "-i",
            "HOME=/root",
            "USER=root",
            "LOGNAME=root",
            "XDG_RUNTIME_DIR=/run/user/0",
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api",
            "/usr/local/bin/quernhaven-socket-bridge",
            "bridge",
            "--socket",
            session.socket_path};
}

// The result points into texts, which must outlive it unchanged. The closing null is what
// posix_spawn uses to find the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Spawns the client with the two pipes as its standard input and output; false when it did
// not start.
bool spawn_bridge(RelaySession& session, int child_in, int child_out, int devnull) {
    if (!session.descriptor) return false;
    char program[command_path_size];
    if (!runtime_client_find(session.descriptor->program, program)) return false;
    std::vector<std::string> args = bridge_arguments(session, program);
    std::vector<std::string> environment = runtime_client_environment();
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool ok = child_spawnattr_init(attributes);
    if (ok) {
        // The pipes are close-on-exec, but dup2 clears that flag on the copies, so the client
        // keeps 0, 1 and 2 while the original descriptors close.
        ok = posix_spawn_file_actions_adddup2(&actions, child_in, 0) == 0 &&
             posix_spawn_file_actions_adddup2(&actions, child_out, 1) == 0 &&
             posix_spawn_file_actions_adddup2(&actions, devnull, 2) == 0;
        pid_t pid = -1;
        ok = ok && posix_spawn(&pid, program, &actions, &attributes, argv.data(), envp.data()) == 0;
        if (ok) session.bridge_pid = pid;
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

bool reaped(pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD counts as finished too: there is no such child left to wait for.
    return r == pid || (r < 0 && errno == ECHILD);
}

// Allows 50 rounds of 2 ms, about 100 ms, for a polite exit and then kills. The calling thread is
// blocked meanwhile, and the process is collected in either case so that no zombie remains.
void process_end(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; i++) {
        if (reaped(pid)) return;
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Writes until the output is empty or the pipe is full. A partial write moves output_sent forward,
// and the rest goes out on a later pump. Other errors end the bridge, which also sets bridge_in to
// -1.
void bridge_write(RelaySession& session, int64_t now) {
    RelayLink& link = session.link;
    while (session.bridge_in >= 0 && link.output.length > link.output_sent) {
        ssize_t written = write(session.bridge_in, link.output.data + link.output_sent,
                                link.output.length - link.output_sent);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (written <= 0) {
            relay_bridge_stop(session, now);
            return;
        }
        relay_output_advance(link.output, link.output_sent, static_cast<uint64_t>(written));
    }
}

} // namespace

bool relay_bridge_start(RelaySession& session, int64_t now) {
    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool ok = devnull >= 0 && pipe2(to_child, O_CLOEXEC) == 0 && pipe2(from_child, O_CLOEXEC) == 0;
    ok = ok && spawn_bridge(session, to_child[0], from_child[1], devnull);
    if (devnull >= 0) close(devnull);
    // The parent must give up the child's ends: while it held a write end itself, reading
    // bridge_out would never report end of file after the client exits.
    close_fd(to_child[0]);
    close_fd(from_child[1]);
    session.bridge_in = to_child[1];
    session.bridge_out = from_child[0];
    // Just the parent's ends become non-blocking; the client keeps ordinary blocking standard
    // streams. On failure the stop below cleans up whatever was opened, as it skips descriptors
    // and a process that do not exist.
    if (!ok || !non_blocking(session.bridge_in) || !non_blocking(session.bridge_out)) {
        relay_bridge_stop(session, now);
        return false;
    }
    relay_link_opened(session.link, now);
    return true;
}

void relay_bridge_stop(RelaySession& session, int64_t now) {
    // Closing the pipes comes first and gives the client an end of input before process_end sends
    // a signal.
    close_fd(session.bridge_in);
    close_fd(session.bridge_out);
    if (session.bridge_pid > 0) process_end(session.bridge_pid);
    session.bridge_pid = -1;
    relay_link_closed(session.link, now);
}

void relay_bridge_read(RelaySession& session, int64_t now) {
    RelayLink& link = session.link;
    // At most 16 reads of 65536 bytes, or 1 MiB, per call. The conditions are tested each round
    // because parsing frames can change the link's state.
    for (int i = 0; i < reads_per_turn && session.bridge_out >= 0 && !link.paused; i++) {
        if (link.open && !link.failed && !bytebuf_reserve(link.input, read_piece)) {
            link.failed = true;
            return;
        }
        uint8_t scratch[256];
        // When the link is closed or failed, the output is still read but thrown away, so the
        // client does not block on a full pipe and its end of file is still noticed.
        bool keep = link.open && !link.failed;
        // Taken after the reserve, which may have moved the buffer.
        uint8_t* into = keep ? link.input.data + link.input.length : scratch;
        size_t room = keep ? read_piece : sizeof scratch;
        ssize_t n = read(session.bridge_out, into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            relay_bridge_stop(session, now);
            return;
        }
        if (!keep) continue;
        link.input.length += static_cast<uint64_t>(n);
        link.input.data[link.input.length] = 0;
        relay_frames_parse(link, now);
    }
}

// Brings one relay up to date: deadlines and the watch, then starting or stopping the bridge, then
// client traffic, then bridge output. It runs before each poll and again at the end of the turn.
void relay_pump(RelaySession& session, int64_t now) {
    RelayLink& link = session.link;
    if (link.open && !link.failed) {
        relay_link_deadlines(link, now);
        relay_watch_ensure(link, now);
    }
    bool running = session.bridge_pid >= 0 || link.open;
    bool needed = relay_bridge_needed(link, now);
    if (!running && needed) relay_bridge_start(session, now);
    if (running && !needed) relay_bridge_stop(session, now);
    relay_clients_pump(link, now);
    // Comes after the client work, so output queued earlier in this call is sent without waiting
    // for another poll.
    bridge_write(session, now);
    // Evaluated again because the bridge may have started or stopped above, and the client work
    // may have removed the last need for it.
    running = session.bridge_pid >= 0 || link.open;
    if (running && !relay_bridge_needed(link, now)) relay_bridge_stop(session, now);
}
