// The bridge mode of quernhaven-socket-bridge: many byte streams to one Unix socket, carried
// over standard input and output in bridge frames (common/bridge_frame.h).
#pragma once

#include "common/bridge_frame.h"
#include "common/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

// Streams the host knows at once (open, or waiting for their connect).
constexpr size_t bridge_max_streams = 1024;
// Streams the host closed whose sockets still take their last bytes. Beyond this a stream the
// host closes is closed at once and its unwritten bytes are dropped: they hold descriptors and
// memory that no open stream may be refused for.
constexpr size_t bridge_max_draining = 256;
// Descriptors the bridge asks for: the streams and the link's own, with room to spare.
constexpr size_t bridge_descriptor_want = 4096;
// Bytes from the host that one stream holds unwritten before its data counts as waiting.
constexpr size_t bridge_stream_buffer_limit = 1048576;
// Waiting bytes of all streams together (above their own bounds). While there is room here, a
// stream whose socket is slow does not hold up the other streams' input; at this bound the next
// data frame for a full stream waits and standard input is not read until it fits.
constexpr size_t bridge_waiting_limit = 8 * 1048576;
// A stream with waiting bytes whose socket took fewer than this many bytes (and not all it was
// given) in the last stall period is cut: a dead or trickling socket cannot hold the link.
constexpr size_t bridge_min_progress = 65536;
// The stall period; also: a socket that takes no byte for this long while its stream is being
// closed is given up.
constexpr int64_t bridge_stall_limit_ms = 2000;
// One read from a stream's socket: several data frames' worth, sent with one write.
constexpr size_t bridge_read_chunk = 4 * size_t{bridge_frame_max_data};
// Standard input is read in chunks of up to this size (at least the largest frame).
constexpr size_t bridge_input_buffer = 2 * size_t{bridge_frame_max_payload};
// Standard input and output, when they are pipes, are given at least this size.
constexpr int bridge_pipe_size = 1048576;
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
    uint64_t taken = 0; // bytes the socket took in all
    int64_t retry_at = 0;
    int64_t connect_deadline = 0;
    int64_t progress_at = 0; // when the socket last took bytes (or the stream began)
    // Progress watch while data waits for the socket: since when, and `taken` at that time.
    int64_t watch_at = 0; // 0: not watched
    uint64_t watch_taken = 0;
};

// Bytes read from standard input. A frame is dispatched straight from here; a data frame that
// must wait for its stream stays here (and standard input is not read) until it fits.
struct HostInput {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(bridge_input_buffer);
    size_t begin = 0;
    size_t end = 0;
};

// The data frame at the front of the input that waits for its stream.
struct HeldFrame {
    bool active = false;
    uint32_t stream = 0;
    uint32_t length = 0;
};

struct BridgeLink {
    std::string socket_path;
    std::vector<BridgeStream> streams; // in the order they were opened
    int64_t last_frame_ms = 0;         // 0 turns the idle limit off
    bool present = true;
    int64_t missing_since = 0;
    HostInput input;
    HeldFrame held;
};

enum class BridgeTurn { go_on, end_quietly, fail };

// Monotonic clock in milliseconds; 0 when it cannot be read.
int64_t bridge_now_ms();

// Blocks until `fd` reports one of `events` (for a descriptor left non-blocking by the host);
// false when poll failed.
bool bridge_wait_fd(int fd, short events);
// Writes one frame to standard output, whole; false when the write failed.
bool bridge_send(uint16_t type, uint32_t stream, const void* payload = nullptr,
                 uint32_t length = 0);
bool bridge_send_error(uint32_t stream, const std::string& text);
// Sends `n` bytes (1 or more) of a stream as data frames, all in one write.
bool bridge_send_data(uint32_t stream, const uint8_t* bytes, size_t n);
// One line on standard error, only when it can be written without waiting.
void bridge_report(uint32_t stream, const char* text);

// Host input: reads and dispatches one frame, and hands over the held frame once it fits.
BridgeTurn bridge_host_frame(BridgeLink& link);
void bridge_held_release(BridgeLink& link);
bool bridge_input_buffered(const BridgeLink& link);

// Stream table.
size_t bridge_stream_pending(const BridgeStream& stream);
// The first stream with that identifier that the host still knows; nullptr when none.
BridgeStream* bridge_stream_find(BridgeLink& link, uint32_t id);
size_t bridge_stream_index(const BridgeLink& link, const BridgeStream& stream);
// Whether `length` more bytes may be given to the stream now.
bool bridge_stream_has_room(const BridgeLink& link, const BridgeStream& stream, size_t length);
// Handles an open frame: connects (without blocking) and answers opened or error.
void bridge_stream_open(BridgeLink& link, uint32_t id);
// Adds host bytes to a stream and writes what the socket takes now; false when the socket
// failed (the caller then closes the stream).
bool bridge_stream_write(BridgeStream& stream, const uint8_t* bytes, size_t n);
// Writes buffered bytes; false when the socket failed.
bool bridge_stream_flush(BridgeStream& stream);
// Starts watching the socket's progress, unless it is watched already.
void bridge_stream_watch(BridgeStream& stream, int64_t now);
// The host ended its side: shut down writing now or once the buffer is written.
void bridge_stream_end(BridgeStream& stream);
// Removes the entry at `index`; with `linger` and unwritten bytes it stays as closing until
// they are written (while fewer than bridge_max_draining streams are closing).
void bridge_stream_retire(BridgeLink& link, size_t index, bool linger);
// Gives a stream up: close (an open stream, the reason on standard error) or error (a stream
// that was never opened), and removes it.
void bridge_stream_cut(BridgeLink& link, size_t index, const char* reason);
// Serves one stream after the poll; `revents` of its poll entry.
void bridge_stream_ready(BridgeLink& link, size_t index, short revents, bool& link_failed);
// Connect retries, progress watches and stall limits; the earliest time something is due
// (0 when nothing).
int64_t bridge_streams_timers(BridgeLink& link, int64_t now);
// Poll events wanted for a stream; -1 when the stream waits only on a timer.
short bridge_stream_events(const BridgeStream& stream);

// Runs bridge mode on `socket_path`; returns the exit status.
int bridge_run(const std::string& socket_path);
