// The relays of the reactor: the request queue that other threads fill, the set of active host
// socket paths, the relays themselves and their poll entries.
#include "daemon/container_relay.h"

#include "common/bridge_frame.h"
#include "daemon/api_reactor.h"
#include "daemon/container_relay_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t read_piece = 65536;

// Meeting point of the reactor and the threads that queue requests. The mutex covers the queue and
// both path sets; the two descriptors are the ends of the pipe that interrupts the reactor's poll.
struct RelayShared {
    std::mutex mutex;
    std::vector<RelayRequest> queue;
    std::set<std::string> active;
    std::set<std::string> pending;
    int wake_read = -1;
    int wake_write = -1;
};

// The state is created on first use and never freed, so a thread still running during process exit
// cannot meet a destroyed mutex.
RelayShared& shared() {
    static RelayShared* state = new RelayShared();
    return *state;
}

// Reactor-only state.
std::vector<std::unique_ptr<RelaySession>> sessions;
// Poll entries name a relay by serial and not by index, because removing one shifts the positions
// of those after it. Serial 0 is left for the wake entry.
uint64_t next_serial = 1;
size_t round_robin = 0;

enum class Role : uint8_t { wake, listener, bridge_out, bridge_in, client };
// Says what the poll entry at the same index stands for. The key is used for clients and holds the
// descriptor plus one.
struct PollRef {
    Role role = Role::wake;
    uint64_t serial = 0;
    int key = 0;
};
// Filled in step with the caller's pollfd array, so refs[i] describes entries[i] until the next
// relay_poll_fill. The extra slot makes room for the wake pipe.
PollRef refs[relay_poll_entry_limit + 1];

// Creates the pipe once and tries again on a later call if that failed. Both ends are
// non-blocking: a writer must not hang on a full pipe, and wake_drain relies on read failing once
// the pipe is empty.
bool wake_pipe_ready(RelayShared& state) {
    if (state.wake_read >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    state.wake_read = fds[0];
    state.wake_write = fds[1];
    return true;
}

void wake_drain() {
    RelayShared& state = shared();
    uint8_t bytes[64];
    while (state.wake_read >= 0 && read(state.wake_read, bytes, sizeof bytes) > 0) {
    }
}

RelaySession* session_of(uint64_t serial) {
    for (auto& session : sessions)
        if (session->serial == serial) return session.get();
    return nullptr;
}

void active_remove(const std::string& path) {
    RelayShared& state = shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.active.erase(path);
}

// Ends the bridge, drops the channels, closes the listener and removes the socket file before the
// path stops being active. The erase destroys the session, so references to it are dead
// afterwards, and later sessions move down by one.
void session_remove(size_t index, int64_t now) {
    RelaySession& session = *sessions[index];
    relay_bridge_stop(session, now);
    RelayLink& link = session.link;
    while (!link.channels.empty())
        relay_channel_drop(link, link.channels.size() - 1, now);
    if (session.listen_fd >= 0) close(session.listen_fd);
    // An empty path means that there is no socket file, or that a newer relay has taken it over,
    // so nothing is unlinked.
    if (!session.host_path.empty()) {
        unlink(session.host_path.c_str());
        active_remove(session.host_path);
    }
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(index));
}

bool is_watch(const RelaySession& session) {
    return session.link.wanted;
}

// Removes the relays of the request's container that the request ends or replaces. A watch with
// the same descriptor and runtime name is kept and reported through watch_kept, so repeating a
// watch request does not restart its bridge.
void remove_matching(const RelayRequest& request, bool& watch_kept, int64_t now) {
    // Walks backwards because session_remove shifts just the entries after i, which have been
    // visited already.
    for (size_t i = sessions.size(); i-- > 0;) {
        RelaySession& session = *sessions[i];
        if (session.container_id != request.container_id) continue;
        bool remove = false;
        switch (request.kind) {
        case relay_request_stop:
            remove = true;
            break;
        case relay_request_end_watch:
            remove = is_watch(session);
            break;
        case relay_request_watch:
            if (!is_watch(session)) break;
            if (session.descriptor == request.descriptor &&
                session.runtime_name == request.runtime_name)
                watch_kept = true;
            else
                remove = true;
            break;
        default:
            if (!is_watch(session) && session.host_path == request.host_path) {
                // The new relay owns the socket file and the active path from now on.
                session.host_path.clear();
                remove = true;
            }
        }
        if (remove) session_remove(i, now);
    }
}

// Returns null when the relay limit is reached or the session cannot be allocated. Copying the
// strings and reserving the channels can still throw bad_alloc, which the open path in
// request_apply catches.
RelaySession* session_create(const RelayRequest& request, int64_t now) {
    if (sessions.size() >= relay_session_limit) return nullptr;
    auto session = std::unique_ptr<RelaySession>(new (std::nothrow) RelaySession());
    if (!session) return nullptr;
    session->serial = next_serial++;
    session->container_id = request.container_id;
    session->descriptor = request.descriptor;
    session->runtime_name = request.runtime_name;
    session->socket_path = request.socket_path;
    // Reserving up front keeps channel addresses stable while the vector grows to this size.
    session->link.channels.reserve(relay_channel_limit + 1);
    session->link.idle_since = now;
    sessions.push_back(std::move(session));
    return sessions.back().get();
}

// Old relays go first, so a replacement does not count against the session limit together with the
// one it replaces.
void request_apply(RelayRequest& request, int64_t now) {
    bool watch_kept = false;
    remove_matching(request, watch_kept, now);
    if (request.kind == relay_request_open) {
        RelaySession* session = nullptr;
        try {
            session = session_create(request, now);
            if (session) {
                session->host_path = request.host_path;
                session->listen_fd = request.listen_fd;
                // The session now owns the descriptor; clearing it here keeps the close at the end
                // of this function from shutting the new listener.
                request.listen_fd = -1;
            }
        } catch (const std::bad_alloc&) {
            session = nullptr;
        }
        RelayShared& state = shared();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.pending.erase(request.host_path);
        if (session) {
            state.active.insert(request.host_path);
        } else {
            // Without a session nobody would accept on this socket, so both the descriptor and its
            // file are removed.
            if (request.listen_fd >= 0) close(request.listen_fd);
            request.listen_fd = -1;
            unlink(request.host_path.c_str());
        }
    }
    if (request.kind == relay_request_watch && !watch_kept) {
        // The copy also carries listen_fd, but session_create does not take it over, so the
        // original request stays its one owner. The watch has no host socket and talks to the
        // daemon's own socket path.
        RelayRequest watch = request;
        watch.socket_path = relay_daemon_socket;
        RelaySession* session = session_create(watch, now);
        if (session) session->link.wanted = true;
    }
    if (request.listen_fd >= 0) close(request.listen_fd);
}

// Accepts until accept4 fails, so the listening socket has to be non-blocking or the reactor would
// hang here once the backlog is empty.
void client_accept(RelaySession& session, int64_t now) {
    for (;;) {
        int fd = accept4(session.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return;
        RelayLink& link = session.link;
        if (is_watch(session) || link.channels.size() >= relay_channel_limit) {
            // Surplus clients are accepted and closed at once; left in the backlog they would keep
            // the listener readable and wake every poll.
            close(fd);
            continue;
        }
        RelayChannel channel;
        // Descriptor 7 gets key 8. The shift leaves key 0 for channels without a client
        // descriptor, which session_entries skips.
        channel.key = fd + 1;
        channel.connect_deadline = now + relay_timing.connect;
        link.channels.push_back(std::move(channel));
        if (link.open && !link.failed) relay_channel_open(link, link.channels.back());
    }
}

void client_read(RelaySession& session, RelayChannel& channel, short events, int64_t now) {
    RelayLink& link = session.link;
    size_t index = static_cast<size_t>(&channel - link.channels.data());
    // Input is looked at before hang-up, so bytes that a client sent just before closing are still
    // read. POLLOUT alone needs nothing here, as relay_turn_end pumps the output.
    if (!(events & POLLIN)) {
        if (events & (POLLERR | POLLHUP | POLLNVAL)) relay_channel_drop(link, index, now);
        return;
    }
    static uint8_t piece[read_piece];
    ssize_t n = read(channel.key - 1, piece, sizeof piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
        relay_channel_drop(link, index, now);
        return;
    }
    if (n == 0) {
        // End of input closes one direction only. The channel stays, so the answer can still reach
        // the client.
        channel.client_input_open = false;
        if (channel.open) relay_frame_write(link, bridge_frame_end, channel.stream, nullptr, 0);
        return;
    }
    if (channel.open) {
        // Input that comes before the stream is open is collected in early_input instead; going
        // over its limit or running out of memory marks the channel failed.
        relay_send_data(link, channel.stream, piece, static_cast<uint64_t>(n));
    } else if (channel.early_input.length + static_cast<uint64_t>(n) > relay_early_input_limit ||
               !bytebuf_append(channel.early_input, piece, static_cast<uint64_t>(n))) {
        channel.failed = true;
    }
}

// Here room is an absolute index into entries, not a number of free slots, and base is where this
// relay's entries begin. Entries that do not fit are left out for this turn.
size_t session_entries(RelaySession& session, pollfd* entries, size_t base, size_t room) {
    size_t count = base;
    auto add = [&](int fd, short events, Role role, int key) {
        if (count >= room) return;
        entries[count] = {fd, events, 0};
        refs[count] = {role, session.serial, key};
        count++;
    };
    RelayLink& link = session.link;
    if (session.listen_fd >= 0) add(session.listen_fd, POLLIN, Role::listener, 0);
    // A paused link is not polled, so the bridge's output waits in the pipe until the link can
    // take more.
    if (session.bridge_out >= 0 && !link.paused)
        add(session.bridge_out, POLLIN, Role::bridge_out, 0);
    // An idle pipe is nearly always writable, so asking for POLLOUT with nothing to send would
    // make poll return at once, again and again.
    if (session.bridge_in >= 0 && link.output.length > link.output_sent)
        add(session.bridge_in, POLLOUT, Role::bridge_in, 0);
    for (const RelayChannel& channel : link.channels) {
        if (channel.key == 0) continue;
        short events = 0;
        if (relay_channel_may_send(link, channel) || relay_channel_wants_early_input(link, channel))
            events |= POLLIN;
        if (channel.output.length > channel.output_sent) events |= POLLOUT;
        // A client with no wanted events is left out entirely, because poll reports hang-ups even
        // for an empty event mask and would spin.
        if (events) add(channel.key - 1, events, Role::client, channel.key);
    }
    return count - base;
}

} // namespace

bool relay_request_queue(RelayRequest&& request) {
    RelayShared& state = shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    try {
        if (!wake_pipe_ready(state)) return false;
        if (request.kind == relay_request_open) state.pending.insert(request.host_path);
        state.queue.push_back(std::move(request));
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint8_t byte = 1;
    ssize_t n = write(state.wake_write, &byte, 1);
    (void)n; // a full pipe already wakes the reactor
    return true;
}

bool relay_path_active(const char* host_path) {
    if (!host_path) return false;
    RelayShared& state = shared();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.active.count(host_path)) return false;
    }
    // The mutex is released first, so a slow file system does not hold up the threads that queue
    // requests.
    struct stat info {};
    return lstat(host_path, &info) == 0;
}

void relay_requests_apply() {
    std::vector<RelayRequest> taken;
    {
        RelayShared& state = shared();
        std::lock_guard<std::mutex> lock(state.mutex);
        // The queue is taken in one swap because request_apply locks the same mutex itself and
        // would deadlock if it were still held.
        taken.swap(state.queue);
        // Creates the pipe even before the first request, so relay_poll_fill has something to
        // watch for one.
        wake_pipe_ready(state);
    }
    wake_drain();
    int64_t now = api_now_ms();
    for (RelayRequest& request : taken)
        request_apply(request, now);
}

size_t relay_poll_fill(pollfd* entries, size_t room, int64_t now, int64_t& wake_at) {
    for (auto& session : sessions)
        relay_pump(*session, now);
    size_t count = 0;
    RelayShared& state = shared();
    if (room > 0 && state.wake_read >= 0) {
        entries[count] = {state.wake_read, POLLIN, 0};
        refs[count] = {Role::wake, 0, 0};
        count++;
    }
    size_t limit = room < relay_poll_entry_limit + 1 ? room : relay_poll_entry_limit + 1;
    size_t total = sessions.size();
    // Rotating the start shares a short array fairly: with 3 relays and a counter of 4 the order
    // is 1, 2, 0.
    size_t first = total ? round_robin++ % total : 0;
    for (size_t k = 0; k < total; k++) {
        RelaySession& session = *sessions[(first + k) % total];
        count += session_entries(session, entries, count, limit);
        int64_t at = relay_wake_time(session.link);
        // Zero means no time is set. Times of 500, 300 and 400 starting from 0 leave wake_at at
        // 300.
        if (at > 0 && (wake_at == 0 || at < wake_at)) wake_at = at;
    }
    return count;
}

// The entries must be passed from the same start and in the same order as relay_poll_fill left
// them, since their meaning comes from refs.
void relay_poll_serve(const pollfd* entries, size_t count, int64_t now) {
    for (size_t i = 0; i < count && i <= relay_poll_entry_limit; i++) {
        short events = entries[i].revents;
        if (!events) continue;
        const PollRef& ref = refs[i];
        if (ref.role == Role::wake) {
            wake_drain();
            continue;
        }
        RelaySession* session = session_of(ref.serial);
        if (!session) continue;
        switch (ref.role) {
        case Role::listener:
            client_accept(*session, now);
            break;
        case Role::bridge_out:
            relay_bridge_read(*session, now);
            break;
        case Role::bridge_in:
            // Plain writability needs no work here, because the pump in relay_turn_end does the
            // writing.
            if (events & (POLLERR | POLLNVAL)) relay_bridge_stop(*session, now);
            break;
        case Role::client:
            // Looked up by key at this moment, since an entry served earlier may have dropped the
            // channel.
            if (RelayChannel* channel = relay_channel_find(session->link, ref.key))
                client_read(*session, *channel, events, now);
            break;
        default:
            break;
        }
    }
}

bool relay_turn_end(int64_t now) {
    bool changed = false;
    for (auto& session : sessions) {
        relay_pump(*session, now);
        changed |= session->link.changed;
        // Cleared once read, so one change is reported by one turn.
        session->link.changed = false;
    }
    return changed;
}

size_t relay_session_count() {
    return sessions.size();
}

void relay_shutdown_all() {
    int64_t now = api_now_ms();
    while (!sessions.empty())
        session_remove(sessions.size() - 1, now);
}
