/*
 * Keeps the state behind the poll loop: the client table, the wake pipe, the read-buffer pool and
 * the cached container snapshot. A connection takes a read buffer, and closing or finishing the
 * client gives it back. Snapshot requests wait in the table until api_discovery_tick answers them;
 * the same tick starts the next refresh as an extra client without a connection. The shared state
 * has no lock, so apart from api_wake this code belongs on the reactor thread.
 */
#include "daemon/api_reactor.h"

#include "common/api_messages.h"
#include "common/clock.h"
#include "common/fd_util.h"
#include "daemon/api_answer.h"
#include "daemon/api_dispatch.h"
#include "daemon/api_worker.h"
#include "daemon/container_relay.h"
#include "daemon/daemon_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ApiReactorTiming api_reactor_timing;

namespace {

int wake_read_fd = -1;
// Volatile because a signal handler may read it through api_wake; -1 until the pipe exists.
volatile int wake_write_fd = -1;

const char* const kDiscoveryFailed = "Container discovery failed. Retrying…";

} // namespace

int api_wake_fd_for_poll() {
    return wake_read_fd;
}

void api_wake_drain() {
    char sink[256];
    // Many wakes may have piled up; the non-blocking read end fails once it is empty, which ends
    // the loop.
    while (wake_read_fd >= 0 && read(wake_read_fd, sink, sizeof sink) > 0) {
    }
}

ApiReactor& api_reactor() {
    static ApiReactor reactor;
    return reactor;
}

int64_t api_now_ms() {
    return static_cast<int64_t>(time_monotonic_ms_unchecked());
}

bool api_wake_pipe_create() {
    if (wake_read_fd >= 0) return true;
    int fds[2];
    // Non-blocking on both ends: a writer facing a full pipe drops its byte, and the bytes already
    // there still wake the loop.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake_read_fd = fds[0];
    wake_write_fd = fds[1];
    return true;
}

void api_wake() {
    int fd = wake_write_fd;
    if (fd < 0) return;
    // A signal handler may land between a failed call and the check of its errno, so write must
    // not change it.
    int saved = errno;
    ssize_t ignored = write(fd, "x", 1);
    (void)ignored;
    errno = saved;
}

void api_container_activity() {
    ApiReactor& reactor = api_reactor();
    ++reactor.container_activity;
    reactor.last_refresh = 0;
}

namespace {

// First-size read buffers of closed connections, so that a new connection allocates nothing.
struct ReadBufferPool {
    ByteBuffer buffers[API_READ_BUFFER_POOL];
    size_t count = 0;
};

ReadBufferPool& read_buffer_pool() {
    static ReadBufferPool pool;
    return pool;
}

} // namespace

bool api_read_buffer_take(ByteBuffer& buffer) {
    ReadBufferPool& pool = read_buffer_pool();
    if (pool.count > 0) {
        buffer = std::move(pool.buffers[--pool.count]);
    } else {
        bytebuf_free(buffer);
        buffer.data = static_cast<uint8_t*>(std::malloc(API_READ_BUFFER_FIRST));
        if (!buffer.data) return false;
        buffer.capacity = API_READ_BUFFER_FIRST;
    }
    buffer.length = 0;
    buffer.data[0] = 0;
    return true;
}

void api_read_buffer_give(ByteBuffer& buffer) {
    ReadBufferPool& pool = read_buffer_pool();
    // A grown buffer is not pooled, so one 16 MB frame does not keep its memory for later
    // connections.
    if (buffer.data && buffer.capacity == API_READ_BUFFER_FIRST &&
        pool.count < API_READ_BUFFER_POOL) {
        buffer.length = 0;
        pool.buffers[pool.count++] = std::move(buffer);
        return;
    }
    bytebuf_free(buffer);
}

bool api_read_buffer_grow(ByteBuffer& buffer, uint64_t capacity) {
    if (capacity > SIZE_MAX) return false;
    // realloc leaves the old block valid on failure, so the buffer is changed only after success.
    auto* bigger = static_cast<uint8_t*>(std::realloc(buffer.data, capacity));
    if (!bigger) return false;
    buffer.data = bigger;
    buffer.capacity = capacity;
    return true;
}

// Later indexes shift down by one, so loops that close clients walk from the end.
void api_client_close(std::vector<ApiClient>& clients, size_t index) {
    // A running worker is never cancelled: its write to the closed pipe fails harmlessly. The
    // slot's owners close the pipe and the connection as the slot goes away.
    api_read_buffer_give(clients[index].read);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
}

void api_client_finish(std::vector<ApiClient>& clients, size_t index) {
    ApiClient& client = clients[index];
    if (client.output_failed || !api_client_output_pending(client)) {
        api_client_close(clients, index);
        return;
    }
    // Only the output is left: nothing else may answer or wake this slot again.
    client.closing = true;
    client.wants_snapshot = false;
    client.longpoll_waiting = false;
    // Also stops api_discovery_tick from taking this slot for a running worker.
    client.worker_pending = 0;
    client.worker_pipe.reset();
    client.pipe_end = false;
    bytebuf_free(client.worker_output);
    api_read_buffer_give(client.read);
}

ApiClient* api_client_of_fd(int fd) {
    if (fd < 0) return nullptr;
    for (ApiClient& client : api_reactor().clients) {
        if (client.fd.get() == fd) return &client;
    }
    return nullptr;
}

void api_reactor_close_all() {
    relay_shutdown_all();
    std::vector<ApiClient>& clients = api_reactor().clients;
    while (!clients.empty())
        api_client_close(clients, clients.size() - 1);
}

// Later rules override earlier ones. With the defaults, an unused socket-activated daemon waits
// 60000 ms, but 1000 ms while the last interest is at most 60000 ms old, and 10 ms whenever a
// finished worker is uncollected.
int api_reactor_poll_timeout(const ApiTimeoutInput& in) {
    const ApiReactorTiming& t = api_reactor_timing;
    int64_t timeout = t.tick;
    if (in.socket_activated && !in.stay_alive && in.clients == 0 && in.relays == 0)
        timeout = t.idle_wait;
    if (in.now - in.last_interest <= t.interest) timeout = t.tick;
    if (in.uncollected_worker) timeout = 10;
    return static_cast<int>(timeout < 0 ? 0 : timeout);
}

bool api_reactor_idle_exit(const ApiTimeoutInput& in, int timeout) {
    // With the defaults, equality with idle_wait tells that neither recent interest nor an earlier
    // relay wake-up shortened the wait.
    return timeout == api_reactor_timing.idle_wait && in.socket_activated && !in.stay_alive &&
           in.clients == 0 && in.relays == 0 && in.jobs == 0;
}

bool api_client_idle(const ApiClient& client, int64_t now) {
    const ApiReactorTiming& t = api_reactor_timing;
    // Both limits are needed: with the defaults, a peer that takes one byte every 4 seconds never
    // stalls, but is dropped after 60 seconds.
    if (client.closing)
        return now - client.output_progress > t.send_stall ||
               now - client.output_began > t.send_total;
    // These wait on the daemon, not the peer, so silence is no reason to close.
    if (client.longpoll_waiting || client.wants_snapshot || client.worker_pending) return false;
    return now - client.last_activity > t.idle_close;
}

uint16_t api_client_answer_type(const ApiClient& client) {
    if (client.wants_snapshot) return client.wants_109 ? API_ANSWER_CONTAINER : API_ANSWER_UI;
    if (client.worker_answer != 0) return client.worker_answer;
    if (client.container_operation) return API_ANSWER_CONTAINER;
    if (client.environment_directory || !client.deferred_command.empty()) return API_ANSWER_COMMAND;
    return API_ANSWER_UI; // long-polls and route-9 bodies
}

bool api_snapshot_cached() {
    const ApiReactor& reactor = api_reactor();
    return reactor.snapshot_stamp != 0 && reactor.snapshot.length != 0;
}

void api_snapshot_answer_send(const ApiClient& client) {
    const ApiReactor& reactor = api_reactor();
    bool have = api_snapshot_cached();
    if (client.wants_109) {
        ByteBuffer buffer;
        bool built = have ? api_container_answer_build(buffer, 0, nullptr, reactor.snapshot.data,
                                                       reactor.snapshot.length)
                          : api_container_answer_build(buffer, 1, kDiscoveryFailed, nullptr, 0);
        if (built) api_message_send(client.fd.get(), buffer.data, buffer.length);
        return;
    }
    UiResponse response;
    if (have) {
        response.status = 200;
        response.body_kind = UI_BODY_BINARY;
        bytebuf_append(response.body, reactor.snapshot.data, reactor.snapshot.length);
    } else {
        api_ui_response_set_text(response, 503, "Container discovery failed. Retrying…\n");
    }
    api_ui_response_send(client.fd.get(), &response);
}

namespace {

void start_internal_discovery(std::vector<ApiClient>& clients, ApiReactor& reactor) {
    uint8_t request[24] = {};
    bytebuf_store_u16(request, API_CONTAINER_REQUEST);
    bytebuf_store_u32(request + 4, 1); // the web form of the snapshot
    bytebuf_store_u32(request + 8, 24);
    bytebuf_store_u32(request + 16, 24);
    ApiClient client;
    client.internal_discovery = true;
    // Taken before the worker starts, so a change counted while it runs makes the two differ.
    client.activity_at_request = reactor.container_activity;
    if (!api_worker_start(client, request, sizeof request)) {
        // Moves the next try a full refresh interval away, while the failed flag lets waiters get
        // the failure instead of waiting on.
        reactor.last_refresh = api_now_ms();
        reactor.snapshot_failed = true;
        return;
    }
    clients.push_back(std::move(client));
}

} // namespace

// Waiters are answered before a refresh is considered, so a cached snapshot goes out even if it is
// old. The loop calls this before and after collecting workers, so a result collected in between
// can reach its waiters in the same turn.
void api_discovery_tick(std::vector<ApiClient>& clients) {
    if (daemon_settings().container_guest) return;
    ApiReactor& reactor = api_reactor();
    bool worker_running = false;
    // A worker waiting for a service to stop carries a deferred command and does not hold back
    // discovery.
    for (const ApiClient& client : clients)
        worker_running |= client.worker_pending != 0 && client.deferred_command.empty();
    bool answerable = reactor.snapshot_stamp != 0 || reactor.snapshot_failed;
    for (size_t i = clients.size(); i-- > 0;) {
        if (!clients[i].wants_snapshot || !answerable) continue;
        try {
            api_snapshot_answer_send(clients[i]);
        } catch (const std::bad_alloc&) {
            api_out_of_memory_send(clients[i], api_client_answer_type(clients[i]));
        }
        api_client_finish(clients, i);
    }
    int64_t now = api_now_ms();
    const ApiReactorTiming& t = api_reactor_timing;
    // 0 counts as interest, so the first discovery after start needs no client.
    bool interested = reactor.last_interest == 0 || now - reactor.last_interest <= t.interest;
    bool due = reactor.last_refresh == 0 || now - reactor.last_refresh >= t.refresh;
    if (worker_running || clients.size() >= API_MAX_CLIENTS || !interested || !due) return;
    if (!container_request_hook) {
        reactor.snapshot_failed = true;
        return;
    }
    start_internal_discovery(clients, reactor);
}
