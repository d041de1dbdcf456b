// The relay's records and the operations its files share. Reactor thread only.
#pragma once

#include "common/byte_buffer.h"
#include "daemon/container_relay.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct RelayChannel {
    int key = 0; // client descriptor + 1; 0 for the watch channel
    uint32_t stream = 0;
    bool opened = false;
    bool open = false;
    bool connected = false;
    bool peer_open = true;
    bool client_input_open = true;
    bool peer_closed = false;
    bool failed = false;
    bool write_shut = false;
    int64_t connect_deadline = 0;
    ByteBuffer output; // to the client
    uint64_t output_sent = 0;
    ByteBuffer early_input;
};

struct RelayLink {
    bool wanted = false;
    bool open = false;
    bool failed = false;
    bool paused = false; // bridge output not read while a client is far behind
    ByteBuffer input;
    ByteBuffer output;
    uint64_t output_sent = 0;
    std::vector<RelayChannel> channels; // reserved to relay_channel_limit + 1 up front
    uint32_t next_stream = 1;
    int64_t keepalive_deadline = 0;
    int64_t idle_since = 0;
    int64_t retry_at = 0;
    ByteBuffer watch_answer;
    uint64_t backends_stamp = 0;
    bool stamp_known = false;
    bool changed = false;
};

struct RelaySession {
    uint64_t serial = 0; // tells a poll entry whether its relay is still the same
    std::string container_id;
    const ProviderDescriptor* descriptor = nullptr;
    std::string runtime_name;
    std::string socket_path;
    std::string host_path; // empty for a watch
    int listen_fd = -1;
    pid_t bridge_pid = -1;
    int bridge_in = -1;  // we write frames here
    int bridge_out = -1; // we read frames here
    RelayLink link;
};

// Frames and channels (container_relay_link.cpp).
bool relay_frame_write(RelayLink& link, uint16_t type, uint32_t stream, const void* payload,
                       uint32_t length);
bool relay_send_data(RelayLink& link, uint32_t stream, const uint8_t* bytes, uint64_t n);
RelayChannel* relay_channel_find(RelayLink& link, int key);
RelayChannel* relay_channel_by_stream(RelayLink& link, uint32_t stream);
void relay_channel_open(RelayLink& link, RelayChannel& channel);
void relay_channel_close(RelayLink& link, RelayChannel& channel);
void relay_channel_remove(RelayLink& link, size_t index);
void relay_channel_drop(RelayLink& link, size_t index, int64_t now);
bool relay_channel_may_send(const RelayLink& link, const RelayChannel& channel);
bool relay_channel_wants_early_input(const RelayLink& link, const RelayChannel& channel);
bool relay_channel_shutdown_due(const RelayChannel& channel);
bool relay_channel_finished(const RelayChannel& channel);
void relay_watch_ensure(RelayLink& link, int64_t now);
void relay_watch_answer(RelayLink& link, int64_t now);
bool relay_bridge_needed(const RelaySession& session, int64_t now);
void relay_frames_parse(RelaySession& session, int64_t now);
int64_t relay_wake_time(const RelaySession& session);
// Output buffers with a sent offset: the prefix is moved out only past 1 MiB.
void relay_output_advance(ByteBuffer& buffer, uint64_t& sent, uint64_t n);
// The watch's long-poll request: one API frame, message 26, route 7.
bool relay_watch_request(uint64_t backends_stamp, ByteBuffer& out);

// Writes pending client output, drops finished channels and sets the pause of the bridge
// output; closes streams whose connect deadline passed and pings when the keep-alive is due.
void relay_clients_pump(RelayLink& link, int64_t now);
void relay_link_deadlines(RelayLink& link, int64_t now);

// The bridge process and the pump that starts and stops it (container_relay_bridge.cpp).
void relay_pump(RelaySession& session, int64_t now);
bool relay_bridge_start(RelaySession& session, int64_t now);
void relay_bridge_stop(RelaySession& session, int64_t now);
void relay_bridge_read(RelaySession& session, int64_t now);
