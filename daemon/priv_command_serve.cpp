// Serving the API while a privileged command runs: the reactor's thread is inside the runner,
// so each arriving connection is read and dispatched here, one at a time. A request that would
// wait (a long-poll, a snapshot, a worker's result) moves into a free reactor slot and the
// reactor finishes it after the wait; with no free slot it is answered at once.
#include "common/api_messages.h"
#include "common/byte_buffer.h"
#include "daemon/api_answer.h"
#include "daemon/api_dispatch.h"
#include "daemon/api_reactor.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"

#include <cerrno>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReadWaitMs = 5000;
constexpr uint64_t kMaxWaitFrame = 65532;
const char* const kBusy = "The daemon is busy with an administrator command; try again.";

// Reads exactly n bytes, waiting at most kReadWaitMs per poll; false on an error, a hang-up
// without data or end of file.
bool read_exact_timeout(int fd, uint8_t* bytes, uint64_t n) {
    uint64_t got = 0;
    while (got < n) {
        pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, kReadWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        if (!(entry.revents & POLLIN)) return false;
        ssize_t r = read(fd, bytes + got, n - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return false;
        got += static_cast<uint64_t>(r);
    }
    return true;
}

bool read_request(ApiClient& client, uint64_t& frame) {
    uint8_t head[4];
    if (!read_exact_timeout(client.fd.get(), head, 4)) return false;
    frame = bytebuf_load_u32(head);
    if (frame > kMaxWaitFrame) return false; // dropped unanswered
    if (!api_read_buffer_take(client.read)) return false;
    if (client.read.capacity < frame + 5 && !api_read_buffer_grow(client.read, frame + 5))
        return false;
    bytebuf_store_u32(client.read.data, static_cast<uint32_t>(frame));
    if (!read_exact_timeout(client.fd.get(), client.read.data + 4, frame)) return false;
    client.read.length = 4 + frame;
    client.read.data[client.read.length] = 0;
    return true;
}

bool dispatch(ApiClient& client) {
    uint64_t frame = client.read.length - 4;
    try {
        return api_dispatch(client, client.read.data, client.read.length);
    } catch (const std::bad_alloc&) {
        uint16_t answer = api_request_answer_type(api_message_type(client.read.data + 4, frame));
        api_out_of_memory_send(client, answer ? answer : uint16_t{API_ANSWER_COMMAND});
        return false;
    }
}

// A slot can be taken without moving the table: it was reserved whole at start-up, so every
// reference the interrupted reactor turn holds stays valid.
bool slot_free(const std::vector<ApiClient>& clients) {
    return clients.capacity() >= API_MAX_CLIENTS && clients.size() < API_MAX_CLIENTS;
}

// No slot is left to finish a waiting request later: answer it now. A long-poll gets the
// current stamps, everything else the busy message in its answer type; a worker's pipe closes
// with the record (the worker's late write then fails and its result is dropped).
void answer_now(ApiClient& client) {
    const ApiLongPollHooks* hooks = api_longpoll_hooks;
    if (client.longpoll_waiting && hooks) {
        uint64_t backends = hooks->backends_stamp();
        uint64_t home_view = hooks->home_view_stamp();
        uint64_t log = client.log_stamp;
        if (!client.log_path.empty())
            log = hooks->log_stamp_of_path(client.log_path.c_str());
        else if (!client.service_id.empty())
            log = hooks->log_stamp_of_service(client.service_id.c_str(), client.log_index);
        bool watches_log = !client.log_path.empty() || !client.service_id.empty();
        hooks->change_answer_send(client, false, backends != client.backends_stamp,
                                  watches_log && log != client.log_stamp,
                                  client.watch_home_view && home_view != client.home_view_stamp,
                                  backends, log, home_view);
        return;
    }
    if (client.wants_snapshot && api_snapshot_cached()) {
        api_snapshot_answer_send(client);
        return;
    }
    switch (api_client_answer_type(client)) {
    case API_ANSWER_CONTAINER:
        api_container_error_send(client.fd.get(), kBusy);
        break;
    case API_ANSWER_COMMAND:
        api_command_answer_send_text(client.fd.get(), 1, "", std::string(kBusy) + "\n");
        break;
    default:
        api_ui_text_send(client.fd.get(), 503, (std::string(kBusy) + "\n").c_str());
        break;
    }
}

void serve_in_slot(std::vector<ApiClient>& clients, ApiClient&& connection) {
    clients.push_back(std::move(connection));
    size_t index = clients.size() - 1;
    bool waits = dispatch(clients[index]);
    // A nested wait may have added slots after this one; the index still names it.
    if (!waits) api_client_finish(clients, index);
}

void serve_without_slot(ApiClient& connection) {
    bool waits = false;
    try {
        waits = dispatch(connection);
        if (waits) answer_now(connection);
    } catch (const std::bad_alloc&) {
        // Nothing could be answered; the connection closes below.
    }
    api_read_buffer_give(connection.read);
}

} // namespace

void api_serve_one_during_wait() {
    int listen_fd = daemon_settings().listen_fd;
    if (listen_fd < 0) return;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ApiClient connection;
    connection.fd.reset(fd);
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) {
        connection.peer_uid = peer.uid;
        connection.peer_uid_known = true;
    }
    uint64_t frame = 0;
    if (!read_request(connection, frame)) {
        api_read_buffer_give(connection.read);
        return;
    }
    connection.last_activity = api_now_ms();
    std::vector<ApiClient>& clients = api_reactor().clients;
    if (slot_free(clients))
        serve_in_slot(clients, std::move(connection));
    else
        serve_without_slot(connection);
}
