// One turn after another of the reactor's poll loop.
#include "common/api_messages.h"
#include "daemon/api_answer.h"
#include "daemon/api_dispatch.h"
#include "daemon/api_reactor.h"
#include "daemon/api_worker.h"
#include "daemon/container_host_linux.h"
#include "daemon/container_relay.h"
#include "daemon/daemon_settings.h"
#include "daemon/quernssh_endpoints.h"
#include "daemon/service_manager.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Read { wait, close, answered, deferred };

// One frame through the dispatcher. An allocation that fails while serving it ends this request
// with "Out of memory." in its answer type, never the daemon.
bool dispatch_frame(ApiClient& client, uint64_t frame) {
    try {
        return api_dispatch(client, client.read.data, 4 + frame);
    } catch (const std::bad_alloc&) {
        uint16_t type = api_message_type(client.read.data + 4, frame);
        uint16_t answer = api_request_answer_type(type);
        if (answer == 0) answer = API_ANSWER_COMMAND;
        api_out_of_memory_send(client, answer);
        return false;
    }
}

// Reads what is there; a complete frame goes to the dispatcher.
Read read_frame(ApiClient& client) {
    ByteBuffer& buffer = client.read;
    for (;;) {
        uint64_t frame = 0;
        if (buffer.length >= 4) {
            frame = bytebuf_load_u32(buffer.data);
            if (frame > API_MAX_FRAME) return Read::close;
            if (buffer.capacity < frame + 5 && !api_read_buffer_grow(buffer, frame + 5))
                return Read::close;
            // The connection stays non-blocking: answers never wait for the peer.
            if (buffer.length >= 4 + frame)
                return dispatch_frame(client, frame) ? Read::deferred : Read::answered;
        }
        if (buffer.length >= buffer.capacity - 1) return Read::close;
        ssize_t n =
            read(client.fd.get(), buffer.data + buffer.length, buffer.capacity - 1 - buffer.length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::wait;
        if (n <= 0) return Read::close;
        buffer.length += static_cast<uint64_t>(n);
        buffer.data[buffer.length] = 0;
        client.last_activity = api_now_ms();
    }
}

// A client whose request is there already is served at once: waiting for the next poll would
// cost it a whole turn of the loop.
void serve_new_client(std::vector<ApiClient>& clients) {
    size_t i = clients.size() - 1;
    Read state = read_frame(clients[i]);
    if (state == Read::close) api_client_close(clients, i);
    if (state == Read::answered) api_client_finish(clients, i);
}

void add_client(std::vector<ApiClient>& clients, int fd) {
    UniqueFd connection(fd);
    if (clients.size() >= API_MAX_CLIENTS) return;
    ApiClient client;
    if (!api_read_buffer_take(client.read)) return;
    client.fd = std::move(connection);
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) {
        client.peer_uid = peer.uid;
        client.peer_uid_known = true;
    }
    client.last_activity = api_now_ms();
    // The table holds API_MAX_CLIENTS slots from start-up: this never allocates.
    clients.push_back(std::move(client));
    serve_new_client(clients);
}

// False when accepting failed for another reason than "try again" (the loop then stops).
bool accept_all(int listen_fd, std::vector<ApiClient>& clients) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (fd < 0) {
            std::perror("accept");
            return false;
        }
        add_client(clients, fd);
    }
}

void collect_finished(std::vector<ApiClient>& clients) {
    for (size_t i = clients.size(); i-- > 0;) {
        if (clients[i].worker_pending && clients[i].pipe_end &&
            container_provider_collect(clients[i]))
            api_client_finish(clients, i);
    }
}

struct PollSet {
    pollfd entries[API_POLL_SET_SIZE];
    nfds_t count = 0;
    nfds_t wake = 0;
    nfds_t relay = 0; // the relay's entries follow the wake pipe
    int64_t relay_wake_at = 0;
    void add(int fd, short events = POLLIN) { entries[count++] = {fd, events, 0}; }
};

void build_poll_set(PollSet& set, int listen_fd, const std::vector<ApiClient>& clients,
                    int wake_fd) {
    set.count = 0;
    set.add(listen_fd);
    for (const ApiClient& client : clients) {
        if (client.closing)
            set.add(client.fd.get(), POLLOUT);
        else
            set.add(client.worker_pending ? client.worker_pipe.get() : client.fd.get());
    }
    set.wake = set.count;
    set.add(wake_fd);
    set.relay = set.count;
    set.relay_wake_at = 0;
    set.count += relay_poll_fill(set.entries + set.count, API_POLL_SET_SIZE - set.count,
                                 api_now_ms(), set.relay_wake_at);
}

// Relay changes and, while relays exist, one interest every 30 s keep the snapshot fresh and
// the daemon alive.
void relay_interest(bool changed) {
    static int64_t last_tick = 0;
    ApiReactor& reactor = api_reactor();
    int64_t now = api_now_ms();
    reactor.relay_count = relay_session_count();
    bool tick = reactor.relay_count > 0 && now - last_tick >= 30000;
    if (!changed && !tick) return;
    if (tick) last_tick = now;
    api_container_activity();
    reactor.last_interest = now;
}

// A closing client: more of its answer when the socket is writable, closed once it is all out
// or the connection failed.
void serve_closing(std::vector<ApiClient>& clients, size_t i, short events) {
    ApiFlush state = (events & POLLOUT) ? api_client_flush(clients[i]) : ApiFlush::pending;
    if (state == ApiFlush::pending && !(events & (POLLERR | POLLHUP | POLLNVAL))) return;
    api_client_close(clients, i);
}

void serve_client(std::vector<ApiClient>& clients, size_t i, short events) {
    ApiClient& client = clients[i];
    if (client.closing) {
        serve_closing(clients, i, events);
        return;
    }
    if (client.worker_pending) {
        if (container_provider_collect(client)) api_client_finish(clients, i);
        return;
    }
    if (client.longpoll_waiting || client.wants_snapshot) {
        // A waiting client must not send anything more; hang-up ends it too.
        api_client_close(clients, i);
        return;
    }
    if (events & POLLIN) {
        Read state = read_frame(client);
        if (state == Read::close) api_client_close(clients, i);
        if (state == Read::answered) api_client_finish(clients, i);
        return;
    }
    if (events & (POLLERR | POLLHUP | POLLNVAL)) api_client_close(clients, i);
}

// Closes silent clients on every turn, time-outs included, so none holds a slot forever.
void close_idle(std::vector<ApiClient>& clients) {
    int64_t now = api_now_ms();
    for (size_t i = clients.size(); i-- > 0;) {
        if (clients[i].fd && api_client_idle(clients[i], now)) api_client_close(clients, i);
    }
}

ApiTimeoutInput timeout_input(const std::vector<ApiClient>& clients) {
    const DaemonSettings& settings = daemon_settings();
    ApiTimeoutInput in;
    in.socket_activated = settings.socket_activated;
    in.stay_alive = settings.stay_alive;
    in.clients = clients.size();
    in.relays = api_reactor().relay_count;
    in.now = api_now_ms();
    in.last_interest = api_reactor().last_interest;
    in.jobs = container_jobs_running();
    for (const ApiClient& client : clients)
        in.uncollected_worker |= client.worker_pending && client.pipe_end;
    return in;
}

} // namespace

bool api_reactor_run(int listen_fd) {
    DaemonSettings& settings = daemon_settings();
    std::vector<ApiClient>& clients = api_reactor().clients;
    if (!api_wake_pipe_create()) {
        std::perror("pipe");
        return false;
    }
    static PollSet set;
    for (;;) {
        if (settings.stop.load() || svcmgr_essential_failed(settings.service_manager)) return true;
        api_longpoll_recheck(clients);
        if (settings.endpoints_changed.exchange(false)) sshpub_endpoints_publish_host();
        api_discovery_tick(clients);
        collect_finished(clients);
        api_discovery_tick(clients);
        relay_requests_apply();
        build_poll_set(set, listen_fd, clients, api_wake_fd_for_poll());
        ApiTimeoutInput in = timeout_input(clients);
        int timeout = api_reactor_poll_timeout(in);
        if (set.relay_wake_at > 0) {
            int64_t until = set.relay_wake_at - in.now;
            if (until < timeout) timeout = until < 0 ? 0 : static_cast<int>(until);
        }
        int ready = poll(set.entries, set.count, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            std::perror("poll");
            return false;
        }
        if (ready == 0 && api_reactor_idle_exit(in, timeout)) return true;
        if (ready > 0) {
            if (set.entries[set.wake].revents) api_wake_drain();
            short listen_events = set.entries[0].revents;
            if ((listen_events & POLLIN) && !accept_all(listen_fd, clients)) {
                settings.stop.store(true);
                return false;
            }
            if (!(listen_events & POLLIN) && (listen_events & (POLLERR | POLLHUP | POLLNVAL)))
                return settings.stop.load();
            // The slots polled this turn are the first set.wake - 1 clients; new ones come after.
            size_t polled = set.wake - 1;
            for (size_t i = polled; i-- > 0;) {
                short events = set.entries[1 + i].revents;
                if (events && i < clients.size()) serve_client(clients, i, events);
            }
            relay_poll_serve(set.entries + set.relay, set.count - set.relay, api_now_ms());
        }
        relay_interest(relay_turn_end(api_now_ms()));
        close_idle(clients);
    }
}
