/*
 * Connects streams to the Unix socket and carries bytes between each of them and the host. A
 * stream in link.streams starts as connecting or open, and may pass through closing while its last
 * bytes drain. Host bytes go straight to the socket where it takes them; the rest wait in pending
 * until bridge_stream_ready or a later write sends them. bridge_streams_timers drives connection
 * retries, deadlines and stall checks. Erasing a stream shifts the later ones, so an index or
 * reference must not be used after a call that may erase.
 */
#include "bridge/bridge_link.h"

#include "common/str_util.h"

#include "common/socket_allowlist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

// The front pending_sent bytes of the buffer are already written but not yet removed, so the
// buffer's size alone overstates what waits.
size_t bridge_stream_pending(const BridgeStream& stream) {
    return stream.pending.size() - stream.pending_sent;
}

// A closing stream is passed over because the host has already been told it is closed, so its id
// no longer leads to it. The pointer holds only until link.streams changes.
BridgeStream* bridge_stream_find(BridgeLink& link, uint32_t id) {
    for (BridgeStream& stream : link.streams)
        if (stream.id == id && stream.phase != StreamPhase::closing) return &stream;
    return nullptr;
}

// The stream must be the element inside link.streams itself; a copy would give a meaningless
// index.
size_t bridge_stream_index(const BridgeLink& link, const BridgeStream& stream) {
    return static_cast<size_t>(&stream - link.streams.data());
}

static size_t excess(const BridgeStream& stream) {
    size_t pending = bridge_stream_pending(stream);
    return pending > bridge_stream_buffer_limit ? pending - bridge_stream_buffer_limit : 0;
}

// An empty buffer accepts any length, so one large write cannot be refused forever. Otherwise the
// result depends on the stream's own bound first and on the shared room second.
bool bridge_stream_has_room(const BridgeLink& link, const BridgeStream& stream, size_t length) {
    size_t pending = bridge_stream_pending(stream);
    if (pending == 0 || pending + length <= bridge_stream_buffer_limit) return true;
    // Beyond its own bound the bytes wait in the room that all streams share.
    size_t waiting = 0;
    for (const BridgeStream& other : link.streams)
        waiting += excess(other);
    // This is the stream's excess after the write, and it replaces its present excess in the sum.
    // With a bound of 100, 130 pending and 20 more, 30 is taken out and 50 put in. The earlier
    // return guarantees that the subtraction cannot go below zero.
    size_t after = pending + length - bridge_stream_buffer_limit;
    return waiting - excess(stream) + after <= bridge_waiting_limit;
}

// With closing false this counts connecting and open streams together.
static size_t count_phase(const BridgeLink& link, bool closing) {
    size_t count = 0;
    for (const BridgeStream& stream : link.streams)
        count += (stream.phase == StreamPhase::closing) == closing;
    return count;
}

enum class ConnectResult { connected, in_progress, queue_full, failed };

// Copies the path without checking its length; stream_socket refuses a path that is too long
// before the first connect. `error` is set only when the result is not connected.
static ConnectResult connect_socket(int fd, const std::string& path, int& error) {
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0)
        return ConnectResult::connected;
    error = errno;
    // An interrupted connect carries on in the background, so it is awaited like one in progress
    // and not started again.
    if (error == EINPROGRESS || error == EINTR) return ConnectResult::in_progress;
    // For a non-blocking Unix socket this means that the listener's queue is full. Nothing is
    // under way, so connect has to be called again later.
    if (error == EAGAIN) return ConnectResult::queue_full;
    return ConnectResult::failed;
}

// Authorises the path again and makes a non-blocking socket; false with the error text sent.
static bool stream_socket(BridgeLink& link, uint32_t id, UniqueFd& fd) {
    std::string message;
    if (!bridge_authorize_socket(link.socket_path, message)) {
        bridge_send_error(id, message);
        return false;
    }
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        bridge_send_error(id, errno_message("socket failed: ", errno));
        return false;
    }
    // One byte stays free for the terminating zero: with Linux's 108-byte sun_path the longest
    // path is 107 bytes.
    if (link.socket_path.size() > sizeof(sockaddr_un::sun_path) - 1) {
        bridge_send_error(id, "socket path is too long");
        return false;
    }
    return true;
}

// The host gets an error frame on each early return and an opened frame on an immediate
// connection. Otherwise the answer is put off until the connection attempt finishes or times out.
// Connecting streams count towards the limit too.
void bridge_stream_open(BridgeLink& link, uint32_t id) {
    // Streams being closed are bounded on their own (bridge_stream_retire).
    if (count_phase(link, false) >= bridge_max_streams) {
        bridge_send_error(id, "too many streams");
        return;
    }
    UniqueFd fd;
    if (!stream_socket(link, id, fd)) return;
    int error = 0;
    ConnectResult result = connect_socket(fd.get(), link.socket_path, error);
    if (result == ConnectResult::failed) {
        bridge_send_error(id, errno_message("connect failed: ", error));
        return;
    }
    int64_t now = bridge_now_ms();
    BridgeStream stream;
    stream.id = id;
    stream.fd = std::move(fd);
    stream.progress_at = now;
    if (result != ConnectResult::connected) {
        stream.phase = StreamPhase::connecting;
        // This flag decides what the stream waits for: its descriptor when the connect is under
        // way, or retry_at when the queue was full. The deadline covers both cases.
        stream.connect_in_progress = result == ConnectResult::in_progress;
        stream.retry_at = now + bridge_connect_retry_ms;
        stream.connect_deadline = now + bridge_connect_limit_ms;
    }
    // Adding an element may move the whole vector, so pointers from bridge_stream_find do not
    // outlive this line.
    link.streams.push_back(std::move(stream));
    if (result == ConnectResult::connected) bridge_send(bridge_frame_opened, id);
}

// One send of the buffered bytes followed by `bytes`, without waiting: a short send means the
// socket is full for now. The bytes taken, or -1 when the socket failed.
static ssize_t send_now(BridgeStream& stream, const uint8_t* bytes, size_t n) {
    size_t buffered = bridge_stream_pending(stream);
    struct iovec parts[2] = {{stream.pending.data() + stream.pending_sent, buffered},
                             {const_cast<uint8_t*>(bytes), n}};
    struct msghdr message = {};
    // An empty buffer is skipped by starting at the second part. Callers make sure that at least
    // one of the two parts has bytes.
    message.msg_iov = buffered > 0 ? parts : parts + 1;
    message.msg_iovlen = buffered > 0 && n > 0 ? 2 : 1;
    for (;;) {
        ssize_t written = sendmsg(stream.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written >= 0) {
            // The two records serve different timers: the running total feeds the stall watch, and
            // the time of the last accepted byte feeds the closing timer.
            stream.taken += static_cast<uint64_t>(written);
            if (written > 0) stream.progress_at = bridge_now_ms();
            return written;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

// Keeps bytes the socket did not take. The written part at the front is dropped only when it is
// at least as long as the rest, so that every byte is moved at most once on average.
static void pending_append(BridgeStream& stream, const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    std::vector<uint8_t>& pending = stream.pending;
    // With 10 bytes of which 6 are written, the 4 left are moved to the front. With only 4
    // written, the 6 left stay where they are and the buffer grows instead.
    if (stream.pending_sent > 0 && stream.pending_sent >= bridge_stream_pending(stream)) {
        pending.erase(pending.begin(),
                      pending.begin() + static_cast<ptrdiff_t>(stream.pending_sent));
        stream.pending_sent = 0;
    }
    pending.insert(pending.end(), bytes, bytes + n);
}

// n must not exceed the unwritten bytes. Once the buffer is empty, its storage is reset and a
// postponed end of writing is carried out.
static void pending_written(BridgeStream& stream, size_t n) {
    stream.pending_sent += n;
    if (bridge_stream_pending(stream) > 0) return;
    stream.pending.clear();
    stream.pending_sent = 0;
    // Kept for the next burst, unless the stream used the shared waiting room.
    if (stream.pending.capacity() > 2 * bridge_stream_buffer_limit) stream.pending.shrink_to_fit();
    // Shutting down earlier would have cut off the bytes still buffered. write_shut keeps the
    // shutdown from being repeated.
    if (stream.end_pending && !stream.write_shut) {
        shutdown(stream.fd.get(), SHUT_WR);
        stream.write_shut = true;
    }
}

// True means that the socket has not failed, not that everything was written; what is left stays
// buffered. Nothing is sent while connecting.
bool bridge_stream_flush(BridgeStream& stream) {
    if (stream.phase == StreamPhase::connecting || bridge_stream_pending(stream) == 0) return true;
    ssize_t written = send_now(stream, nullptr, 0);
    if (written < 0) return false;
    pending_written(stream, static_cast<size_t>(written));
    return true;
}

// Returns false only when the socket failed. Bytes that arrive after the end was requested are
// dropped and still count as success; while connecting, all bytes are buffered.
bool bridge_stream_write(BridgeStream& stream, const uint8_t* bytes, size_t n) {
    if (n == 0 || stream.write_shut || stream.end_pending) return true;
    size_t taken = 0;
    if (stream.phase == StreamPhase::open) {
        // Buffered bytes and the new ones in one send: the new ones are copied only when the
        // socket does not take them.
        size_t buffered = bridge_stream_pending(stream);
        ssize_t written = send_now(stream, bytes, n);
        if (written < 0) return false;
        // The socket takes buffered bytes first. With 30 buffered, 50 new and 45 written, 30 come
        // from the buffer and 15 from the new bytes, so 35 are appended. With 20 written, all 50
        // are appended behind the 10 left, which keeps the order.
        size_t from_buffer = std::min(buffered, static_cast<size_t>(written));
        taken = static_cast<size_t>(written) - from_buffer;
        if (from_buffer > 0) pending_written(stream, from_buffer);
    }
    pending_append(stream, bytes + taken, n - taken);
    return true;
}

// Ends only the direction towards the socket; reading from it goes on. If an open stream still has
// buffered bytes, pending_written shuts the direction after the last of them.
void bridge_stream_end(BridgeStream& stream) {
    stream.end_pending = true;
    if (stream.phase == StreamPhase::open && bridge_stream_pending(stream) == 0 &&
        !stream.write_shut) {
        shutdown(stream.fd.get(), SHUT_WR);
        stream.write_shut = true;
    }
}

// With linger, an open stream that has unwritten bytes stays as closing until they drain or stall.
// In the other cases it is erased at once. No frame is sent here, so callers tell the host first.
void bridge_stream_retire(BridgeLink& link, size_t index, bool linger) {
    BridgeStream& stream = link.streams[index];
    if (linger && stream.phase == StreamPhase::open && bridge_stream_pending(stream) > 0) {
        if (count_phase(link, true) < bridge_max_draining) {
            stream.phase = StreamPhase::closing;
            // Restarts the clock so that draining gets a whole stall period, however long ago the
            // socket last took bytes.
            stream.progress_at = bridge_now_ms();
            return;
        }
        bridge_report(stream.id, "too many streams being closed; its unwritten bytes are dropped");
    }
    link.streams.erase(link.streams.begin() + static_cast<ptrdiff_t>(index));
}

// Erases at once, without lingering. What the host hears depends on the phase: an error for a
// stream it never saw opened, a close frame for an open one, and no frame for one it was already
// told is closed.
void bridge_stream_cut(BridgeLink& link, size_t index, const char* reason) {
    BridgeStream& stream = link.streams[index];
    if (stream.phase == StreamPhase::connecting) {
        bridge_send_error(stream.id, reason);
    } else if (stream.phase == StreamPhase::closing) {
        bridge_report(stream.id, reason); // the host forgot it already
    } else {
        bridge_report(stream.id, reason);
        bridge_send(bridge_frame_close, stream.id);
    }
    link.streams.erase(link.streams.begin() + static_cast<ptrdiff_t>(index));
}

// Starts a stall period unless one is running, so repeated calls do not extend it. Zero means no
// watch, which is why a clock value of zero is stored as 1.
void bridge_stream_watch(BridgeStream& stream, int64_t now) {
    if (stream.watch_at != 0) return;
    stream.watch_at = now ? now : 1;
    stream.watch_taken = stream.taken;
}

static void erase_stream(BridgeLink& link, size_t index) {
    bridge_stream_retire(link, index, false);
}

// The stream became connected: tell the host and write what it sent meanwhile.
static void stream_connected(BridgeLink& link, size_t index) {
    BridgeStream& stream = link.streams[index];
    // The phase has to change before the flush below, which does nothing for a connecting stream.
    // The opened frame also goes first, so that a failing flush sends its close after it.
    stream.phase = StreamPhase::open;
    stream.connect_in_progress = false;
    stream.progress_at = bridge_now_ms();
    bridge_send(bridge_frame_opened, stream.id);
    if (!bridge_stream_flush(stream)) {
        bridge_send(bridge_frame_close, stream.id);
        erase_stream(link, index);
    }
}

static void stream_connect_failed(BridgeLink& link, size_t index, int error) {
    bridge_send_error(link.streams[index].id, errno_message("connect failed: ", error));
    erase_stream(link, index);
}

// Readiness alone does not tell whether the connect succeeded; SO_ERROR holds its outcome, with
// zero meaning connected.
static void finish_connect(BridgeLink& link, size_t index) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(link.streams[index].fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error == 0)
        stream_connected(link, index);
    else
        stream_connect_failed(link, index, error);
}

// Calls connect again on the same descriptor. The deadline is looked at only when the queue is
// still full, so a stream past its deadline gets one last attempt.
static void retry_connect(BridgeLink& link, size_t index, int64_t now) {
    BridgeStream& stream = link.streams[index];
    int error = 0;
    switch (connect_socket(stream.fd.get(), link.socket_path, error)) {
    case ConnectResult::connected:
        stream_connected(link, index);
        return;
    case ConnectResult::in_progress:
        stream.connect_in_progress = true;
        return;
    case ConnectResult::failed:
        stream_connect_failed(link, index, error);
        return;
    case ConnectResult::queue_full:
        if (now >= stream.connect_deadline) {
            stream_connect_failed(link, index, error);
        } else {
            stream.retry_at = now + bridge_connect_retry_ms;
        }
        return;
    }
}

// One read of at most a few data frames' worth; end of file or an error ends the stream.
static void read_once(BridgeLink& link, size_t index, bool& link_failed) {
    // One buffer serves all streams, because its bytes are sent on before the function returns.
    static uint8_t bytes[bridge_read_chunk];
    BridgeStream& stream = link.streams[index];
    ssize_t n = recv(stream.fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) {
        if (!bridge_send_data(stream.id, bytes, static_cast<size_t>(n))) link_failed = true;
        return;
    }
    // Nothing could be read just now; the stream stays as it is and is tried again when poll next
    // reports it.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    bridge_send(bridge_frame_end, stream.id);
    bridge_send(bridge_frame_close, stream.id);
    // After a plain end of file the socket may still take the buffered bytes, so the stream
    // lingers; after a read error they are dropped. The host has been sent the close frame either
    // way.
    bridge_stream_retire(link, index, n == 0);
}

// Handles one stream's poll result: first the connection outcome, then buffered writes, then at
// most one read, so a busy stream cannot hold up the others. The stream may be gone afterwards.
void bridge_stream_ready(BridgeLink& link, size_t index, short revents, bool& link_failed) {
    BridgeStream& stream = link.streams[index];
    if (stream.phase == StreamPhase::connecting) {
        if (stream.connect_in_progress && revents != 0) finish_connect(link, index);
        return;
    }
    // Errors and hang-ups lead to a send as well, so that a broken socket shows itself as a failed
    // flush.
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) && bridge_stream_pending(stream) > 0) {
        if (!bridge_stream_flush(stream)) {
            // A closing stream had its close frame before it entered that phase, so a second one
            // is not sent.
            if (stream.phase == StreamPhase::open) bridge_send(bridge_frame_close, stream.id);
            erase_stream(link, index);
            return;
        }
    }
    if (stream.phase == StreamPhase::closing) {
        if (bridge_stream_pending(stream) == 0) erase_stream(link, index);
        return;
    }
    // A hang-up is handled by reading, because received bytes may still be queued ahead of the end
    // of file.
    if (revents & (POLLIN | POLLERR | POLLHUP)) read_once(link, index, link_failed);
}

// Zero stands for no time set, so the first candidate always replaces it.
static void keep_earliest(int64_t& due, int64_t at) {
    if (due == 0 || at < due) due = at;
}

// Data waits for this stream (beyond its bound, or a held frame).
static bool stream_congested(const BridgeLink& link, const BridgeStream& stream) {
    return bridge_stream_pending(stream) > bridge_stream_buffer_limit ||
           (link.held.active && link.held.stream == stream.id);
}

// At the end of each stall period while data waits: a socket that took too little is cut.
static void stream_watch_timer(BridgeLink& link, size_t index, int64_t now, int64_t& due) {
    BridgeStream& stream = link.streams[index];
    if (stream.watch_at == 0) return;
    if (now - stream.watch_at < bridge_stall_limit_ms) {
        keep_earliest(due, stream.watch_at + bridge_stall_limit_ms);
        return;
    }
    // Being uncongested at the end of a period ends the watch, whatever amount was taken.
    // bridge_stream_watch must be called to start another.
    if (!stream_congested(link, stream)) {
        stream.watch_at = 0;
        return;
    }
    // Compares what the socket took in this period alone: a total of 5000 at the start and 5400
    // now counts as 400.
    if (stream.taken - stream.watch_taken < bridge_min_progress) {
        bridge_stream_cut(link, index, "socket is not reading");
        return;
    }
    stream.watch_at = now ? now : 1;
    stream.watch_taken = stream.taken;
    keep_earliest(due, stream.watch_at + bridge_stall_limit_ms);
}

// Any accepted byte moves progress_at, so this timer drops a closing stream only after a whole
// period in which nothing was taken.
static void closing_timer(BridgeLink& link, size_t index, int64_t now, int64_t& due) {
    BridgeStream& stream = link.streams[index];
    if (now - stream.progress_at >= bridge_stall_limit_ms)
        erase_stream(link, index);
    else
        keep_earliest(due, stream.progress_at + bridge_stall_limit_ms);
}

static void connecting_timer(BridgeLink& link, size_t index, int64_t now, int64_t& due) {
    BridgeStream& stream = link.streams[index];
    size_t count = link.streams.size();
    if (stream.connect_in_progress && now >= stream.connect_deadline)
        stream_connect_failed(link, index, ETIMEDOUT);
    else if (!stream.connect_in_progress && now >= stream.retry_at)
        retry_connect(link, index, now);
    // The size is compared first: after an erase, `stream` would refer to another element or none.
    // The phase may also have become open, and a retry may have switched the wait from retry_at to
    // the deadline.
    if (link.streams.size() == count && stream.phase == StreamPhase::connecting)
        keep_earliest(due, stream.connect_in_progress ? stream.connect_deadline : stream.retry_at);
}

// Returns the earliest time at which a timer needs to run again, or 0 if none does. Going
// backwards lets a stream be erased without skipping another, since only streams already handled
// move.
int64_t bridge_streams_timers(BridgeLink& link, int64_t now) {
    int64_t due = 0;
    for (size_t i = link.streams.size(); i-- > 0;) {
        size_t count = link.streams.size();
        stream_watch_timer(link, i, now, due);
        // The watch may have cut this stream, in which case index i no longer belongs to it.
        if (link.streams.size() != count) continue;
        if (link.streams[i].phase == StreamPhase::closing)
            closing_timer(link, i, now, due);
        else if (link.streams[i].phase == StreamPhase::connecting)
            connecting_timer(link, i, now, due);
    }
    return due;
}

// The value -1 marks a stream that waits for its retry time and not for its descriptor.
short bridge_stream_events(const BridgeStream& stream) {
    switch (stream.phase) {
    case StreamPhase::connecting:
        return stream.connect_in_progress ? POLLOUT : -1;
    case StreamPhase::closing:
        return POLLOUT;
    case StreamPhase::open:
        break;
    }
    // POLLOUT is asked for only while bytes wait; an idle socket is nearly always writable and
    // would wake poll continually.
    return static_cast<short>(POLLIN | (bridge_stream_pending(stream) > 0 ? POLLOUT : 0));
}
