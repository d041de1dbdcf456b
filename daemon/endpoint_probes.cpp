/*
 * Finds out whether local endpoints answer and folds the results into hashes that change when an
 * endpoint comes up or goes down. probe_endpoint_available chooses the route: a file check, a
 * direct connect, or a row of the shared table that one detached thread, started on first need,
 * refreshes in rounds. The table's mutex guards the rows, their count and the running flag, and is
 * not held during network work. Each question through table_answer renews its row, while rows no
 * longer asked about expire, so callers that repeat a hash keep their ports in the table.
 */
#include "daemon/endpoint_probes.h"

#include "common/clock.h"
#include "common/registry_store.h"
#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kHashSeed = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kTextSeed = 0x14650fb0739d0383ull;

// The first `count` rows are in use, one for each port. table_answer adds rows and probe_round
// removes them, both under the mutex.
struct ProbeTable {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    ProbeEntry rows[PROBE_TABLE_SIZE] = {};
    uint32_t count = 0;
    bool thread_running = false;
};

// Created on the first call, whichever thread makes it. The table has only a trivial destructor,
// so nothing is torn down at exit under the detached thread.
ProbeTable& table() {
    static ProbeTable instance;
    return instance;
}

pthread_once_t start_once = PTHREAD_ONCE_INIT;

// Holds the table's mutex for a scope.
struct TableLock {
    explicit TableLock(ProbeTable& t) : t_(t) { pthread_mutex_lock(&t_.mutex); }
    ~TableLock() { pthread_mutex_unlock(&t_.mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

  private:
    ProbeTable& t_;
};

// Waits up to `ms` for the events; false on timeout or error. Interruptions retry with the
// time that is left.
bool wait_for(int fd, short events, uint64_t deadline_ms) {
    for (;;) {
        uint64_t now = time_monotonic_ms();
        // Tested before the subtraction below, which is unsigned and would wrap to a huge timeout
        // once the deadline has passed. With a deadline of 1250, a call at 1000 waits 250 ms, and
        // after an interruption at 1100 it waits 150 ms.
        if (now >= deadline_ms) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(deadline_ms - now));
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & events);
    }
}

// A connected (or failed: -1) non-blocking socket to 127.0.0.1:port.
int probe_connect(int32_t port) {
    // Checked before the cast to 16 bits, which would otherwise turn 65537 into port 1.
    if (port < 1 || port > 65535) return -1;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect can finish at once. Here and at the end release() hands the descriptor to the
    // caller; every other return closes it.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd.release();
    if (errno != EINPROGRESS) return -1;
    if (!wait_for(fd.get(), POLLOUT, time_monotonic_ms() + PROBE_CONNECT_MS)) return -1;
    // Becoming writable only says that the attempt has ended; SO_ERROR tells how, for example with
    // a refused connection.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return -1;
    return fd.release();
}

// Works in three steps: drop expired rows and copy the ports under the lock, probe without it,
// then take it again briefly for each result. Holding it throughout would make table_answer wait
// for the slowest endpoint.
void probe_round() {
    ProbeTable& t = table();
    int32_t ports[PROBE_TABLE_SIZE];
    uint32_t count = 0;
    {
        TableLock lock(t);
        uint64_t now = time_monotonic_ms();
        uint32_t kept = 0;
        for (uint32_t i = 0; i < t.count; i++) {
            // Query times are set under this same lock from the same monotonic clock, so the
            // difference cannot wrap. A row last asked about exactly 30000 ms ago stays; at 30001
            // ms it goes.
            if (now - t.rows[i].last_query_ms > PROBE_EXPIRY_MS) continue;
            // Compacts in place: `kept` never runs ahead of `i`, so no row is overwritten before
            // it has been read.
            t.rows[kept++] = t.rows[i];
        }
        t.count = kept;
        for (uint32_t i = 0; i < kept; i++)
            ports[count++] = t.rows[i].port;
    }
    for (uint32_t i = 0; i < count; i++) {
        bool available = probe_http_head(ports[i]);
        TableLock lock(t);
        for (uint32_t r = 0; r < t.count; r++) {
            // Results are matched by port, not by position. Ports added since the copy was made
            // wait for the next round.
            if (t.rows[r].port != ports[i]) continue;
            t.rows[r].probed = 1;
            t.rows[r].available = available ? 1 : 0;
        }
    }
}

void* probe_thread(void*) {
    ProbeTable& t = table();
    for (;;) {
        probe_round();
        TableLock lock(t);
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        // Carries into the seconds: 700000000 + 500000000 ns becomes one second more and 200000000
        // ns. One carry is enough because the pause is shorter than a second.
        until.tv_nsec += static_cast<long>(PROBE_ROUND_MS) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        // Ends on the timeout or on a signal from table_answer; an early wake-up merely starts a
        // round sooner. A signal sent while a round is running finds no waiter, and the new port
        // is then probed after the pause.
        pthread_cond_timedwait(&t.wake, &t.mutex, &until);
    }
    return nullptr;
}

// Run through pthread_once, so a failure is not retried: thread_running stays false and callers
// use direct probes from then on.
void start_thread() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, probe_thread, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    TableLock lock(table());
    table().thread_running = started;
}

bool socket_exists(const char* path) {
    struct stat status {};
    return path && *path && lstat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

// The cached answer; false in `listed` when the table is full of other ports.
bool table_answer(int32_t port, bool& listed) {
    ProbeTable& t = table();
    TableLock lock(t);
    listed = true;
    uint64_t now = time_monotonic_ms();
    for (uint32_t i = 0; i < t.count; i++) {
        if (t.rows[i].port != port) continue;
        // Being asked about is what keeps a row alive; the probe itself does not renew it.
        t.rows[i].last_query_ms = now;
        return t.rows[i].probed && t.rows[i].available;
    }
    // Reached only by a port without a row: known ports still get their cached answer from a full
    // table, and expiry makes room again.
    if (t.count >= PROBE_TABLE_SIZE) {
        listed = false;
        return false;
    }
    t.rows[t.count++] = ProbeEntry{port, 0, 0, now};
    // Cuts the thread's pause short so that a new port gets its first probe soon.
    pthread_cond_signal(&t.wake);
    return false;
}

uint64_t text_hash(const std::string& text) {
    uint64_t h = kTextSeed;
    // Read as unsigned char, so bytes from 0x80 up are not sign-extended into the upper half of
    // the hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h ? h : 1;
}

// The shifts of the running hash make the result depend on order, so swapping two values gives a
// different chain.
uint64_t combine(uint64_t h, uint64_t v) {
    uint64_t t = v + kHashSeed + (h << 6) + (h >> 2);
    uint64_t next = h ^ t;
    return next ? next : 1;
}

} // namespace

bool probe_direct(int32_t port) {
    UniqueFd fd(probe_connect(port));
    return static_cast<bool>(fd);
}

bool probe_http_head(int32_t port) {
    UniqueFd fd(probe_connect(port));
    if (!fd) return false;
    char request[128];
    int length = std::snprintf(request, sizeof request,
                               "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
                               static_cast<int>(port));
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
    // could end the process. A partial send counts as failure.
    ssize_t sent = send(fd.get(), request, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent != length) return false;
    // Fixed once for the whole answer, so bytes that trickle in do not extend the wait.
    uint64_t deadline = time_monotonic_ms() + PROBE_ANSWER_MS;
    char answer[5];
    size_t got = 0;
    while (got < sizeof answer) {
        // Reads first and waits only when nothing is there yet. Five bytes decide the matter, so
        // an answer of "HTTP/1.1 404" also counts as available.
        ssize_t n = recv(fd.get(), answer + got, sizeof answer - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!wait_for(fd.get(), POLLIN, deadline)) break;
    }
    return got == sizeof answer && std::memcmp(answer, "HTTP/", 5) == 0;
}

bool probe_endpoint_available(int32_t port, const char* socket_path, const char* url) {
    if (port <= 0) return socket_exists(socket_path);
    if (url && strncasecmp(url, "https://", 8) == 0) return probe_direct(port);
    pthread_once(&start_once, start_thread);
    bool running;
    {
        TableLock lock(table());
        running = table().thread_running;
    }
    // Without the thread no row would ever be marked as probed, so the table is bypassed.
    if (!running) return probe_direct(port);
    bool listed = true;
    bool available = table_answer(port, listed);
    return listed ? available : probe_direct(port);
}

// Leaves last_query_ms alone, so inspecting a port does not keep its row from expiring.
bool probe_table_lookup(int32_t port, ProbeEntry& out) {
    ProbeTable& t = table();
    TableLock lock(t);
    for (uint32_t i = 0; i < t.count; i++) {
        if (t.rows[i].port != port) continue;
        out = t.rows[i];
        return true;
    }
    return false;
}

// Asking about each row also enters its port in the table. A new port therefore counts as down in
// the first hash, and the hash changes once a round has found it up.
uint64_t probe_frontends_hash(const RegistryModel* model) {
    uint64_t h = kHashSeed;
    if (!model) return h;
    for (const FrontendRow& row : model->frontends) {
        if (row.socket_path.empty() && row.port < 1) continue;
        h = combine(h, text_hash(row.socket_path));
        h = combine(h, text_hash(row.service_id));
        h = combine(h, text_hash(row.frontend_id));
        h = combine(h, static_cast<uint64_t>(static_cast<int64_t>(row.port)));
        bool up = probe_endpoint_available(row.port, row.socket_path.c_str(), row.url.c_str());
        h = combine(h, up ? 1 : 0);
    }
    return h;
}

uint64_t probe_registry_hash(const char* registry_path) {
    struct Cached {
        std::string path;
        uint64_t stamp = 0;
        bool loaded = false;
        RegistryModel model;
    };
    // Shared without a lock, which is why only one thread may call this. Entries are told apart by
    // the exact path text.
    static std::vector<Cached> cache; // the user and the system registry
    if (!registry_path || !*registry_path) return probe_frontends_hash(nullptr);
    Cached* entry = nullptr;
    for (Cached& candidate : cache) {
        if (candidate.path == registry_path) entry = &candidate;
    }
    if (!entry) {
        entry = &cache.emplace_back();
        entry->path = registry_path;
    }
    // Stamped before the read: a change in between only makes the next look-up read again.
    uint64_t stamp = registry_stamp(registry_path);
    // A stamp of 0 never matches, so such a file is read on every call, and a failed load is tried
    // again next time.
    if (!entry->loaded || stamp == 0 || stamp != entry->stamp) {
        std::string error;
        // Starts from an empty model so that rows of the earlier read cannot mix with the new
        // ones.
        entry->model = RegistryModel{};
        entry->loaded = registry_load(entry->model, registry_path, false, error);
        entry->stamp = stamp;
    }
    return probe_frontends_hash(entry->loaded ? &entry->model : nullptr);
}
