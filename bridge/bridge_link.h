// The bridge mode of quernhaven-socket-bridge: many byte streams to one Unix socket, carried
// over standard input and output in bridge frames (common/bridge_frame.h).
#pragma once

#include "common/bridge_frame.h"
#include "common/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

// Entries of the stream table at once, streams being closed included.
constexpr size_t bridge_max_streams = 1024;
// Descriptors the bridge asks for: the streams and the link's own, with room to spare.
constexpr size_t bridge_descriptor_want = 4096;
// Bytes from the host that one stream may hold unwritten; at this bound the next data frame
// for it waits and standard input is not read until the stream drains.
constexpr size_t bridge_stream_buffer_limit = 1048576;
// A stream whose next data frame has waited this long for room (holding up standard input), or
// whose socket takes no byte for this long while it is being closed, is given up.
constexpr int64_t bridge_stall_limit_ms = 2000;
// A socket whose listen queue is full is connected again after this pause, up to the limit.
constexpr int64_t bridge_connect_retry_ms = 10;
constexpr int64_t bridge_connect_limit_ms = 10000;
// The link ends after this long without a frame from the host.
constexpr int64_t bridge_idle_limit_ms = 60000;
// A socket missing for longer than this is reported as missing.
constexpr int64_t bridge_missing_report_ms = 3000;

enum class StreamPhase : uint8_t {
    connecting, // the socket's listen queue was full: connect again at retry_at
    open,
    closing, // forgotten by the host; only its unwritten bytes still go out
};

struct BridgeStream {
    uint32_t id = 0;
    UniqueFd fd;
    StreamPhase phase = StreamPhase::open;
    bool connect_in_progress = false; // waiting for the socket to report the connect's result
    bool end_pending = false;         // the host ended its side: shut down writing once drained
    bool write_shut = false;
    std::vector<uint8_t> pending; // bytes from the host not yet written to the socket
    size_t pending_sent = 0;
    int64_t retry_at = 0;
    int64_t connect_deadline = 0;
    int64_t progress_at = 0; // when the socket last took bytes (or the stream began)
};

// A data frame taken from standard input whose stream had no room for it yet.
struct HeldFrame {
    bool active = false;
    uint32_t stream = 0;
    std::vector<uint8_t> payload;
    int64_t since = 0;
};

struct BridgeLink {
    std::string socket_path;
    std::vector<BridgeStream> streams; // in the order they were opened
    int64_t last_frame_ms = 0;         // 0 turns the idle limit off
    bool present = true;
    int64_t missing_since = 0;
    HeldFrame held;
};

// Monotonic clock in milliseconds; 0 when it cannot be read.
int64_t bridge_now_ms();

// Blocks until `fd` reports one of `events` (for a descriptor left non-blocking by the host);
// false when poll failed.
bool bridge_wait_fd(int fd, short events);
// Writes one frame to standard output, whole; false when the write failed.
bool bridge_send(uint16_t type, uint32_t stream, const void* payload = nullptr,
                 uint32_t length = 0);
bool bridge_send_error(uint32_t stream, const std::string& text);

// Stream table.
size_t bridge_stream_pending(const BridgeStream& stream);
// The first stream with that identifier that the host still knows; nullptr when none.
BridgeStream* bridge_stream_find(BridgeLink& link, uint32_t id);
// Handles an open frame: connects (without blocking) and answers opened or error.
void bridge_stream_open(BridgeLink& link, uint32_t id);
// Adds host bytes to a stream and writes what the socket takes now; false when the socket
// failed (the caller then closes the stream).
bool bridge_stream_write(BridgeStream& stream, const uint8_t* bytes, size_t n);
// Writes buffered bytes; false when the socket failed.
bool bridge_stream_flush(BridgeStream& stream);
// The host ended its side: shut down writing now or once the buffer is written.
void bridge_stream_end(BridgeStream& stream);
// Removes the entry at `index`; with `linger` and unwritten bytes it stays as closing until
// they are written.
void bridge_stream_retire(BridgeLink& link, size_t index, bool linger);
// Serves one stream after the poll; `revents` of its poll entry.
void bridge_stream_ready(BridgeLink& link, size_t index, short revents, bool& link_failed);
// Connect retries and stall limits; the earliest time something is due (0 when nothing).
int64_t bridge_streams_timers(BridgeLink& link, int64_t now);
// Poll events wanted for a stream; -1 when the stream waits only on a timer.
short bridge_stream_events(const BridgeStream& stream);

// Runs bridge mode on `socket_path`; returns the exit status.
int bridge_run(const std::string& socket_path);
