// A Unix socket echo server for the bridge tests, linked statically so that it also runs inside
// a bare container: every connection gets its bytes back and is closed after its end of input.
// A connection whose first bytes are "STALL" is never read again (a peer that does not read);
// one whose first bytes are "PAUSE" is not read for a second after its first read (a slow one);
// one whose first bytes are "CRAWL" is read 1 KiB at a time, ten times a second (a trickle);
// one whose first bytes are "AMBLE" is read 32 KiB at a time, ten times a second (slow, healthy).
//   qh-unix-echo PATH [--no-accept | --accept-after MS]
// The socket appears at PATH only once it listens. --no-accept listens and never accepts;
// --accept-after waits that many milliseconds before it accepts the first connection.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

struct Connection {
    std::vector<char> out;
    size_t sent = 0;
    size_t seen = 0; // bytes received, to recognise the stall prefix
    bool stalled = false;
    bool input_ended = false;
    size_t slow_read = 0; // bytes per read, ten reads a second; 0 = as fast as it comes
    int64_t paused_until = 0;
};

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

constexpr size_t chunk_size = 65536;
constexpr size_t out_limit = 1 << 20;

int listen_at(const std::string& path, int backlog) {
    std::string temporary = path + ".new";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (temporary.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(temporary.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0 || rename(temporary.c_str(), path.c_str()) != 0)
        return -1;
    return fd;
}

// Reads once and queues the bytes back; false when the connection is over.
bool take_input(int fd, Connection& c) {
    char bytes[chunk_size];
    ssize_t n = read(fd, bytes, c.slow_read ? c.slow_read : sizeof bytes);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
        c.input_ended = true;
        return true;
    }
    static const char prefix[] = "STALL";
    if (c.seen == 0 && n >= 5 && std::memcmp(bytes, prefix, 5) == 0) c.stalled = true;
    if (c.seen == 0 && n >= 5 && std::memcmp(bytes, "PAUSE", 5) == 0)
        c.paused_until = now_ms() + 1000;
    if (c.seen == 0 && n >= 5 && std::memcmp(bytes, "CRAWL", 5) == 0) c.slow_read = 1024;
    if (c.seen == 0 && n >= 5 && std::memcmp(bytes, "AMBLE", 5) == 0) c.slow_read = 32768;
    if (c.slow_read) c.paused_until = now_ms() + 100;
    c.seen += static_cast<size_t>(n);
    if (!c.stalled) c.out.insert(c.out.end(), bytes, bytes + n);
    return true;
}

bool give_output(int fd, Connection& c) {
    while (c.sent < c.out.size()) {
        ssize_t n = send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.sent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.sent = 0;
    return true;
}

short wanted(const Connection& c) {
    short events = 0;
    if (!c.stalled && !c.input_ended && c.out.size() - c.sent < out_limit &&
        now_ms() >= c.paused_until)
        events |= POLLIN;
    if (c.sent < c.out.size()) events |= POLLOUT;
    return events;
}

void serve(int listener, bool accepting, int accept_after_ms) {
    std::map<int, Connection> connections;
    std::vector<pollfd> fds;
    if (accepting && accept_after_ms > 0) usleep(useconds_t(accept_after_ms) * 1000);
    for (;;) {
        fds.clear();
        fds.push_back({accepting ? listener : -1, POLLIN, 0});
        for (auto& [fd, c] : connections)
            fds.push_back({fd, wanted(c), 0});
        if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            int fd;
            while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
                connections[fd] = Connection{};
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents == 0) continue;
            Connection& c = connections[fds[i].fd];
            bool alive = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) alive = take_input(fds[i].fd, c);
            if (alive) alive = give_output(fds[i].fd, c);
            if (!alive || (c.input_ended && c.out.empty())) {
                close(fds[i].fd);
                connections.erase(fds[i].fd);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    bool no_accept = argc == 3 && std::strcmp(argv[2], "--no-accept") == 0;
    bool delayed = argc == 4 && std::strcmp(argv[2], "--accept-after") == 0;
    if (argc != 2 && !no_accept && !delayed) {
        std::fprintf(stderr, "usage: qh-unix-echo PATH [--no-accept | --accept-after MS]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // One descriptor per connection: the bridge tests open 1024 at once.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    int accept_after_ms = delayed ? std::atoi(argv[3]) : 0;
    // A queue of one connection makes the next connects wait.
    int listener = listen_at(argv[1], argc == 2 ? 512 : 0);
    if (listener < 0) {
        std::fprintf(stderr, "qh-unix-echo: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    serve(listener, !no_accept, accept_after_ms);
    return 1;
}
