// The container socket relay: host-side listening sockets whose connections travel as streams
// over one `quernhaven-socket-bridge` inside the container, and the watch long-poll that tells
// the host when a container's apps change. Only the reactor thread touches the relays; other
// threads queue requests and ask whether a host socket is active.
#pragma once

#include "common/byte_buffer.h"
#include "containers/relay_link.h"
#include "daemon/runtime_command.h"

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>

enum RelayRequestKind : int {
    relay_request_open = 0,
    relay_request_watch = 1,
    relay_request_end_watch = 2,
    relay_request_stop = 3,
};

constexpr size_t relay_session_limit = 256;
constexpr size_t relay_poll_entry_limit = 2048;

struct RelayRequest {
    int kind = relay_request_open;
    const ProviderDescriptor* descriptor = nullptr;
    std::string container_id;
    std::string runtime_name;
    std::string socket_path; // inside the container
    std::string host_path;
    int listen_fd = -1; // owned by the request until applied
};

// Queues a request and wakes whoever polls the relay (the reactor). False when memory ran out;
// the caller still owns the listening descriptor then. Kind 0 marks its host path pending so
// that the path is not handed out twice.
bool relay_request_queue(RelayRequest&& request);
// The host path is among the active relays and exists (links not followed).
bool relay_path_active(const char* host_path);

// Reactor side, in the order of one turn.
void relay_requests_apply();
// Pumps every relay, then adds the wake pipe and the relays' descriptors to `entries`
// (at most `room`), starting with a different relay each turn. `wake_at` is lowered to the
// next time the relay needs a turn (0: none).
size_t relay_poll_fill(pollfd* entries, size_t room, int64_t now, int64_t& wake_at);
// Serves the entries that relay_poll_fill added (and poll filled in).
void relay_poll_serve(const pollfd* entries, size_t count, int64_t now);
// Pumps every relay again; true when a watch saw the container's apps change.
bool relay_turn_end(int64_t now);
size_t relay_session_count();
// Removes every relay (daemon shutdown).
void relay_shutdown_all();
