// One turn after another of the reactor's poll loop.
#include "common/api_messages.h"
#include "common/fd_util.h"
#include "daemon/api_dispatch.h"
#include "daemon/api_reactor.h"
#include "daemon/api_worker.h"
#include "daemon/daemon_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Read { wait, close, deferred };

bool grow_to(ApiClient& client, uint64_t capacity) {
    auto* bigger = static_cast<uint8_t*>(std::realloc(client.read_data, capacity));
    if (!bigger) return false;
    client.read_data = bigger;
    client.read_capacity = capacity;
    return true;
}

// Reads what is there; a complete frame goes to the dispatcher.
Read read_frame(ApiClient& client) {
    for (;;) {
        uint64_t frame = 0;
        if (client.read_length >= 4) {
            frame = bytebuf_load_u32(client.read_data);
            if (frame > API_MAX_FRAME) return Read::close;
            if (client.read_capacity < frame + 5 && !grow_to(client, frame + 5)) return Read::close;
            if (client.read_length >= 4 + frame) {
                fd_set_nonblocking(client.fd, false);
                return api_dispatch(client, client.read_data, 4 + frame) ? Read::deferred
                                                                         : Read::close;
            }
        }
        if (client.read_length >= client.read_capacity - 1) return Read::close;
        ssize_t n = read(client.fd, client.read_data + client.read_length,
                         client.read_capacity - 1 - client.read_length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::wait;
        if (n <= 0) return Read::close;
        client.read_length += static_cast<uint64_t>(n);
        client.read_data[client.read_length] = 0;
        client.last_activity = api_now_ms();
    }
}

void add_client(std::vector<ApiClient>& clients, int fd) {
    if (clients.size() >= API_MAX_CLIENTS) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_set_nonblocking(fd, true);
    ApiClient client;
    client.fd = fd;
    client.read_data = static_cast<uint8_t*>(std::malloc(API_READ_BUFFER_FIRST));
    if (!client.read_data) {
        close(fd);
        return;
    }
    client.read_capacity = API_READ_BUFFER_FIRST;
    client.read_data[0] = 0;
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) {
        client.peer_uid = peer.uid;
        client.peer_uid_known = true;
    }
    client.last_activity = api_now_ms();
    clients.push_back(std::move(client));
}

// False when accepting failed for another reason than "try again" (the loop then stops).
bool accept_all(int listen_fd, std::vector<ApiClient>& clients) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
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
            api_client_close(clients, i);
    }
}

struct PollSet {
    pollfd entries[API_POLL_SET_SIZE];
    nfds_t count = 0;
    nfds_t wake = 0;
    void add(int fd) { entries[count++] = {fd, POLLIN, 0}; }
};

void build_poll_set(PollSet& set, int listen_fd, const std::vector<ApiClient>& clients,
                    int wake_fd) {
    set.count = 0;
    set.add(listen_fd);
    for (const ApiClient& client : clients)
        set.add(client.worker_pending ? client.worker_pipe : client.fd);
    set.wake = set.count;
    set.add(wake_fd);
    // The container socket relay adds its listening sockets, bridge streams and channels here
    // (at most API_RELAY_POLL_ENTRIES) once it is part of the daemon.
}

void serve_client(std::vector<ApiClient>& clients, size_t i, short events) {
    ApiClient& client = clients[i];
    if (client.worker_pending) {
        if (container_provider_collect(client)) api_client_close(clients, i);
        return;
    }
    if (client.longpoll_waiting || client.wants_snapshot) {
        // A waiting client must not send anything more; hang-up ends it too.
        api_client_close(clients, i);
        return;
    }
    if (events & POLLIN) {
        if (read_frame(client) == Read::close) api_client_close(clients, i);
        return;
    }
    if (events & (POLLERR | POLLHUP | POLLNVAL)) api_client_close(clients, i);
}

// Closes silent clients on every turn, time-outs included, so none holds a slot forever.
void close_idle(std::vector<ApiClient>& clients) {
    int64_t now = api_now_ms();
    for (size_t i = clients.size(); i-- > 0;) {
        if (clients[i].fd >= 0 && api_client_idle(clients[i], now)) api_client_close(clients, i);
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
    for (const ApiClient& client : clients)
        in.uncollected_worker |= client.pipe_end;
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
        if (settings.stop.load()) return true;
        api_longpoll_recheck(clients);
        if (settings.endpoints_changed.exchange(false)) {
            // The endpoint names for QuernSSH are republished here.
        }
        api_discovery_tick(clients);
        collect_finished(clients);
        api_discovery_tick(clients);
        build_poll_set(set, listen_fd, clients, api_wake_fd_for_poll());
        ApiTimeoutInput in = timeout_input(clients);
        int timeout = api_reactor_poll_timeout(in);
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
        }
        close_idle(clients);
    }
}
