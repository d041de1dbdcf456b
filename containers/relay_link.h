// The bridge link of a socket relay, free of any system call: the frames written to a
// `quernhaven-socket-bridge`, the streams (channels) carried over it and their states, the
// parser of the frames that come back, and the watch long-poll on the daemon inside a
// container. The Linux daemon drives it from its reactor, the Windows host from its thread
// pool and its one-shot exchanges; each keeps the link to one thread or one lock at a time.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t relay_channel_limit = 256;
constexpr uint64_t relay_link_unsent_limit = 67108864;   // frames to the bridge
constexpr uint64_t relay_client_unsent_limit = 67108864; // output to one client
constexpr uint64_t relay_backpressure = 4194304;         // client reading stops at this
constexpr uint64_t relay_early_input_limit = 4194304;
// Reading the bridge pauses while a client has more than this unsent and resumes below
// relay_backpressure, so that a slow client slows its stream instead of being cut.
constexpr uint64_t relay_bridge_pause = 16777216;
constexpr uint64_t relay_watch_answer_limit = 4194304;
// Sent prefixes of output buffers are moved out only past this many bytes.
constexpr uint64_t relay_compact_after = 1048575;

// The relay's clocks (milliseconds). In-process tests shorten them; the programs always run
// with these defaults.
struct RelayTiming {
    int64_t connect = 10000;   // a stream not connected by then is closed
    int64_t keepalive = 15000; // ping interval on an open link
    int64_t retry = 5000;      // a failed watch tries again after this
    int64_t idle = 30000;      // a bridge without clients stops after this
};
extern RelayTiming relay_timing;
constexpr const char* relay_daemon_socket = "/run/user/0/quernhavend-api";

struct RelayChannel {
    int key = 0; // the client's key (never 0); 0 for the watch channel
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
    std::vector<RelayChannel> channels;
    uint32_t next_stream = 1;
    int64_t keepalive_deadline = 0;
    int64_t idle_since = 0;
    int64_t retry_at = 0;
    ByteBuffer watch_answer;
    uint64_t backends_stamp = 0;
    bool stamp_known = false;
    bool changed = false;
};

bool relay_frame_write(RelayLink& link, uint16_t type, uint32_t stream, const void* payload,
                       uint32_t length);
// Data frames of at most 65536 bytes each.
bool relay_send_data(RelayLink& link, uint32_t stream, const uint8_t* bytes, uint64_t n);
RelayChannel* relay_channel_find(RelayLink& link, int key);
RelayChannel* relay_channel_by_stream(RelayLink& link, uint32_t stream);
void relay_channel_open(RelayLink& link, RelayChannel& channel);
void relay_channel_close(RelayLink& link, RelayChannel& channel);
void relay_channel_remove(RelayLink& link, size_t index);
// Closes and removes a client's channel (its client is the caller's to close); with no client
// channel left the link becomes idle from now.
void relay_channel_discard(RelayLink& link, size_t index, int64_t now);
// Adds a client channel (peer-open and client-input-open, connect deadline now + 10 s), opened
// at once when the link is open; null with relay_channel_limit channels already there.
RelayChannel* relay_client_add(RelayLink& link, int key, int64_t now);
// Client bytes: data frames on an open stream, else early input (more than 4 MiB fails the
// channel). False when the channel failed.
bool relay_client_input(RelayLink& link, RelayChannel& channel, const uint8_t* bytes, uint64_t n);
bool relay_channel_may_send(const RelayLink& link, const RelayChannel& channel);
bool relay_channel_wants_early_input(const RelayLink& link, const RelayChannel& channel);
bool relay_channel_shutdown_due(const RelayChannel& channel);
bool relay_channel_finished(const RelayChannel& channel);
void relay_watch_ensure(RelayLink& link, int64_t now);
void relay_watch_answer(RelayLink& link, int64_t now);
// The watch's long-poll request: one API frame, message 26, route 7.
bool relay_watch_request(uint64_t backends_stamp, ByteBuffer& out);
// Parses the whole frames of the link's input and removes them from it.
void relay_frames_parse(RelayLink& link, int64_t now);
// Pings when the keep-alive is due and closes streams whose connect deadline passed.
void relay_link_deadlines(RelayLink& link, int64_t now);
bool relay_bridge_needed(const RelayLink& link, int64_t now);
// The next time the link needs a turn (0: none).
int64_t relay_wake_time(const RelayLink& link);

// A bridge was started: the link is open with empty buffers, every live channel is opened
// again with a new connect deadline, and the watch is ensured.
void relay_link_opened(RelayLink& link, int64_t now);
// The bridge is gone: the link is closed and not failed with empty buffers, client channels
// are peer-closed, the watch channel is removed, and a wanted link retries later.
void relay_link_closed(RelayLink& link, int64_t now);
// Output buffers with a sent offset: the prefix is moved out only past 1 MiB.
void relay_output_advance(ByteBuffer& buffer, uint64_t& sent, uint64_t n);
// n more bytes of the link's output were written to the bridge.
void relay_output_consumed(RelayLink& link, uint64_t n);
// Frees the link's buffers and channels and leaves it as new.
void relay_link_reset(RelayLink& link);
