// Bridge managers: the listening pipe instances of a forwarded socket, their clients as streams
// of one relay link, the bridge child that carries the link, and the workspace's own manager
// that keeps a watch on the daemon inside a container. Every callback holds the manager's SRW
// lock and ends with a pump.
#include "windows/containers/winctr_forward_win32.h"

#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/host_activity_win32.h"
#include "windows/host/http_reply.h"
#include "windows/host/http_request.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/pipe_stream.h"
#include "windows/host/win_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// One pipe instance from listening to closing, guarded by the owner's lock. Pending I/O uses the
// OVERLAPPED structures and buffers in here, so the object must outlive it;
// connection_free_if_done checks the flags that say so.
struct PipeConnection {
    PipeConnection* next = nullptr;
    BridgeManager* owner = nullptr;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    PTP_IO io = nullptr;
    // One structure per operation: pipe_io_done compares addresses to tell which of them has
    // completed.
    OVERLAPPED connect_overlapped{};
    OVERLAPPED read_overlapped{};
    OVERLAPPED write_overlapped{};
    uint8_t read_buffer[bridge_read_piece];
    // A copy of the piece being written, so the channel's own output can grow or move while the
    // write is pending.
    ByteBuffer output;
    ByteBuffer head;
    // Links the connection to its relay channel. Client keys are positive; key 0 is the channel
    // that client_channel_left does not count as a client.
    int key = 0;
    bool connect_pending = false;
    bool read_pending = false;
    bool write_pending = false;
    bool in_callback = false;
    bool intercept = false;
    // Set while this connection holds a host activity mark, so that connection_close takes the
    // mark back exactly once.
    bool counted = false;
    bool has_channel = false;
    bool closing = false;
    bool reading_head = false;
};

namespace {

constexpr uint64_t write_piece = 1048576;
// Bounds one call of bridge_manager_listen, which holds the lock, when clients keep connecting as
// fast as instances are made.
constexpr int listen_batch = 64;
constexpr int64_t listen_retry_ms = 15000;

int64_t now_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

// live counts connections and bridge processes. Inside a callback the event is set only when the
// callback returns, so bridge_manager_destroy cannot free the manager while that callback still
// has to release its lock.
void live_release(BridgeManager* m) {
    if (--m->live > 0 || !m->closing) return;
    if (m->instance)
        SetEventWhenCallbackReturns(m->instance, m->done_event);
    else
        SetEvent(m->done_event);
}

// Gives an index rather than a pointer, because removing a channel can shift the others. SIZE_MAX
// means that the link has no such channel.
size_t channel_index(BridgeManager* m, int key) {
    for (size_t i = 0; i < m->link.channels.size(); i++)
        if (m->link.channels[i].key == key) return i;
    return SIZE_MAX;
}

void connection_free_if_done(PipeConnection* c) {
    if (!c->closing || c->connect_pending || c->read_pending || c->write_pending ||
        c->in_callback || c->intercept)
        return;
    // The owner is read before the connection is deleted, and live_release comes last because it
    // may let the manager be freed.
    BridgeManager* m = c->owner;
    for (PipeConnection** at = &m->connections; *at; at = &(*at)->next) {
        if (*at == c) {
            *at = c->next;
            break;
        }
    }
    if (c->io) CloseThreadpoolIo(c->io);
    if (c->pipe != INVALID_HANDLE_VALUE) CloseHandle(c->pipe);
    delete c;
    live_release(m);
}

bool client_channel_left(const RelayLink& link) {
    for (const RelayChannel& channel : link.channels)
        if (channel.key != 0) return true;
    return false;
}

// Closing twice does nothing. With no I/O pending and no callback or intercept holding it, the
// connection is freed before this returns, so a caller must not touch it afterwards.
void connection_close(PipeConnection* c) {
    if (c->closing) return;
    c->closing = true;
    BridgeManager* m = c->owner;
    if (m->waiting == c) m->waiting = nullptr;
    if (c->has_channel) {
        size_t index = channel_index(m, c->key);
        if (index != SIZE_MAX) relay_channel_discard(m->link, index, now_ms());
        c->has_channel = false;
        // The idle period starts when the last client leaves; timer_schedule adds the idle time to
        // this moment.
        if (!client_channel_left(m->link)) m->link.idle_since = now_ms();
    }
    if (c->counted) host_activity_mark(false);
    c->counted = false;
    // Cancelled operations still complete through pipe_io_done, which clears their flags and then
    // frees the connection.
    if (c->connect_pending || c->read_pending || c->write_pending) CancelIoEx(c->pipe, nullptr);
    connection_free_if_done(c);
}

// A call that succeeds at once still delivers its completion to the pool, so it counts as pending
// too. For a real failure no completion comes, and CancelThreadpoolIo must balance the
// StartThreadpoolIo made before the call.
bool overlapped_start(PipeConnection* c, OVERLAPPED* overlapped, BOOL started) {
    if (started || GetLastError() == ERROR_IO_PENDING) return true;
    CancelThreadpoolIo(c->io);
    (void)overlapped;
    return false;
}

// One read at a time, since there is a single buffer. A read that cannot start closes the
// connection.
void connection_read(PipeConnection* c, DWORD want) {
    if (c->read_pending || c->closing) return;
    c->read_overlapped = OVERLAPPED{};
    StartThreadpoolIo(c->io);
    BOOL started = ReadFile(c->pipe, c->read_buffer, want, nullptr, &c->read_overlapped);
    if (overlapped_start(c, &c->read_overlapped, started))
        c->read_pending = true;
    else
        connection_close(c);
}

// The caller makes sure that no write is pending and that something is unsent. With 2621440 bytes
// waiting, three writes go out: 1048576, 1048576 and 524288. output_sent moves on only when a
// write completes.
void connection_write(PipeConnection* c, RelayChannel& channel) {
    uint64_t n = channel.output.length - channel.output_sent;
    if (n > write_piece) n = write_piece;
    c->output.length = 0;
    win_append(c->output, channel.output.data + channel.output_sent, n);
    c->write_overlapped = OVERLAPPED{};
    StartThreadpoolIo(c->io);
    BOOL started =
        WriteFile(c->pipe, c->output.data, static_cast<DWORD>(n), nullptr, &c->write_overlapped);
    if (overlapped_start(c, &c->write_overlapped, started))
        c->write_pending = true;
    else
        connection_close(c);
}

// Gives the connection its place on the link, or closes it when the link has failed or is full.
// Reading from the pipe is then up to channels_pump.
void channel_make(PipeConnection* c, const uint8_t* first, uint64_t length) {
    BridgeManager* m = c->owner;
    if (m->link.failed || m->link.channels.size() >= relay_channel_limit) {
        connection_close(c);
        return;
    }
    if (++m->next_key <= 0) m->next_key = 1;
    c->key = m->next_key;
    RelayChannel* channel = relay_client_add(m->link, c->key, now_ms());
    if (!channel) {
        connection_close(c);
        return;
    }
    c->has_channel = true;
    // Bytes already read while looking for the request head go in first, so the app still receives
    // the complete request.
    if (length > 0) relay_client_input(m->link, *channel, first, length);
}

void CALLBACK intercept_run(PTP_CALLBACK_INSTANCE, void* context);

void head_taken(PipeConnection* c) {
    BridgeManager* m = c->owner;
    c->reading_head = false;
    if (forward_head_intercepted(c->head.data, c->head.length)) {
        // Set before the work is submitted, because the flag keeps the connection alive while the
        // pool uses it without the lock. If submitting fails it must be cleared again, or the
        // connection could not be freed.
        c->intercept = true;
        if (!TrySubmitThreadpoolCallback(intercept_run, c, &m->environment)) {
            c->intercept = false;
            connection_close(c);
        }
        return;
    }
    channel_make(c, c->head.data, c->head.length);
}

// Takes workspace_lock while the manager's lock is held. Keep that order: code that holds
// workspace_lock must not wait for a manager's lock. A distribution need not be marked as running,
// a container must be.
bool workspace_admits(BridgeManager* m) {
    WorkspaceRecord* w = m->workspace;
    EnterCriticalSection(&m->context->workspace_lock);
    bool ok = m->node && m->node->seen && w->present &&
              (w->kind == WORKSPACE_WSL_DISTRIBUTION || w->running);
    // Keeps the scope current for the next process_begin, which passes it to the bridge child.
    if (m->node) m->as_root = m->node->as_root;
    LeaveCriticalSection(&m->context->workspace_lock);
    return ok;
}

void client_connected(PipeConnection* c) {
    host_activity_mark(true);
    // Set before the admission check, so that closing a refused client also takes its activity
    // mark back.
    c->counted = true;
    if (!workspace_admits(c->owner)) {
        connection_close(c);
        return;
    }
    // An app manager's client gets no channel yet: its request head decides between the intercept
    // and the relay.
    if (c->owner->app_manager) {
        c->reading_head = true;
        connection_read(c, static_cast<DWORD>(forward_head_limit));
        return;
    }
    channel_make(c, nullptr, 0);
}

void read_done(PipeConnection* c, DWORD n) {
    BridgeManager* m = c->owner;
    if (c->reading_head) {
        win_append(c->head, c->read_buffer, n);
        // A head can arrive in several reads. It counts as complete at 8191 bytes, so an
        // unfinished one has at most 8190 and the next read asks for at least 8192 - 8190 = 2
        // bytes, not zero.
        if (forward_head_complete(c->head.data, c->head.length))
            head_taken(c);
        else
            connection_read(c, static_cast<DWORD>(forward_head_limit - c->head.length));
        return;
    }
    // The link may have dropped the channel while the read was pending; its bytes then have
    // nowhere to go and the connection ends.
    size_t index = channel_index(m, c->key);
    if (index == SIZE_MAX) {
        connection_close(c);
        return;
    }
    relay_client_input(m->link, m->link.channels[index], c->read_buffer, n);
}

void CALLBACK pipe_io_done(PTP_CALLBACK_INSTANCE instance, void* context, void* overlapped,
                           ULONG result, ULONG_PTR bytes, PTP_IO) {
    auto* c = static_cast<PipeConnection*>(context);
    BridgeManager* m = c->owner;
    AcquireSRWLockExclusive(&m->lock);
    // live_release needs the instance to delay the done event. It is valid only during this
    // callback and is cleared before the lock is released.
    m->instance = instance;
    // Keeps the connection alive through the closes below and in the pump; the last step of the
    // callback frees it if it is done.
    c->in_callback = true;
    DWORD n = static_cast<DWORD>(bytes);
    if (overlapped == &c->connect_overlapped) {
        c->connect_pending = false;
        if (m->waiting == c) m->waiting = nullptr;
        // The next instance is put up before this client is served, so another client finds a pipe
        // to connect to. The waiting slot must be empty by then, or nothing would be created.
        if (!m->closing) bridge_manager_listen(m);
        if (result == NO_ERROR && !c->closing)
            client_connected(c);
        else
            connection_close(c);
    } else if (overlapped == &c->read_overlapped) {
        c->read_pending = false;
        if (result != NO_ERROR || n == 0)
            connection_close(c);
        else if (!c->closing)
            read_done(c, n);
    } else if (overlapped == &c->write_overlapped) {
        c->write_pending = false;
        size_t index = channel_index(m, c->key);
        // A short write counts as a failure, because the client would be missing part of the
        // stream.
        if (result != NO_ERROR || n != c->output.length) {
            connection_close(c);
        } else if (c->has_channel && index != SIZE_MAX) {
            // Only bytes that the pipe has accepted are taken off the channel's output.
            RelayChannel& channel = m->link.channels[index];
            relay_output_advance(channel.output, channel.output_sent, n);
        }
        c->output.length = 0;
    }
    bridge_manager_pump(m);
    // The pump may still walk over this connection, so the hold is dropped after it. From the next
    // call on the connection may be gone.
    c->in_callback = false;
    connection_free_if_done(c);
    m->instance = nullptr;
    ReleaseSRWLockExclusive(&m->lock);
}

// The app registry of a distribution, answered by the host with pipe names in place of the
// socket paths. Runs on the pool without the manager's lock; the connection is held by its
// intercept flag.
struct InterceptLookup {
    WorkspaceRecord* workspace;
};

// The caller holds workspace_lock while the list is walked. Path, scope and the seen mark must all
// match; an empty result makes the rewrite leave the endpoint out.
std::string intercept_pipe(void* context, const std::string& path, bool system) {
    auto* lookup = static_cast<InterceptLookup*>(context);
    auto* node = static_cast<ForwardedSocket*>(lookup->workspace->owner->forwarded_sockets);
    for (; node; node = node->next) {
        if (node->workspace == lookup->workspace && path == node->socket_path && node->seen &&
            static_cast<bool>(node->as_root) == system)
            return node->pipe_name;
    }
    return "";
}

void intercept_answer(PipeConnection* c, PipeStream& stream) {
    BridgeManager* m = c->owner;
    HttpRequest request{};
    if (!http_request_read(stream, request)) return;
    if (http_request_check(stream, request)) {
        ByteBuffer real, rebuilt;
        // The length check must come before the load: the app count fills bytes 8 to 11, so fewer
        // than 12 bytes hold none.
        bool ok = wsl_backends_fetch(m->workspace, &real) && real.length >= 12 &&
                  bytebuf_load_u32(real.data + 8) <= forward_app_limit;
        if (ok) {
            InterceptLookup lookup{m->workspace};
            // The lock covers just the rewrite, whose lookup reads the nodes; the slow fetch is
            // over by then.
            EnterCriticalSection(&m->context->workspace_lock);
            ok = forward_overview_rewrite(real.data, real.length, intercept_pipe, &lookup, rebuilt);
            LeaveCriticalSection(&m->context->workspace_lock);
        }
        if (ok)
            http_send_bytes(stream, &request, 200, "application/octet-stream", rebuilt.data,
                            rebuilt.length);
        else
            http_send_text(stream, &request, 502, "The WSL app registry is unavailable.");
    }
    http_request_free(request);
}

void CALLBACK intercept_run(PTP_CALLBACK_INSTANCE instance, void* context) {
    auto* c = static_cast<PipeConnection*>(context);
    BridgeManager* m = c->owner;
    auto* stream = new (std::nothrow) PipeStream{};
    if (stream) {
        stream->pipe = c->pipe;
        stream->cancel_event = m->context->stop_event;
        // The head has already left the pipe, so it is placed in the stream's buffer for
        // http_request_read to find, cut to what that buffer holds.
        uint64_t n =
            c->head.length < PIPE_STREAM_BUFFER_SIZE ? c->head.length : PIPE_STREAM_BUFFER_SIZE;
        std::memcpy(stream->read_buffer, c->head.data, n);
        stream->read_end = n;
        intercept_answer(c, *stream);
        delete stream;
    }
    AcquireSRWLockExclusive(&m->lock);
    m->instance = instance;
    c->intercept = false;
    connection_close(c); // frees it once nothing is pending
    bridge_manager_pump(m);
    m->instance = nullptr;
    ReleaseSRWLockExclusive(&m->lock);
}

// Bridge processes.

void process_read(BridgeProcess* p) {
    // There is one buffer, so a second read must not start while one is pending.
    if (p->read_pending || p->stopping) return;
    p->read_overlapped = OVERLAPPED{};
    StartThreadpoolIo(p->output_io);
    BOOL started = ReadFile(p->child.output, p->read_buffer, static_cast<DWORD>(bridge_read_piece),
                            nullptr, &p->read_overlapped);
    if (started || GetLastError() == ERROR_IO_PENDING) {
        p->read_pending = 1;
        return;
    }
    CancelThreadpoolIo(p->output_io);
    bridge_process_stop(p, false);
}

// Sends at most 1048576 bytes at a time from a copy, since the link can add frames while the write
// is pending. The link gives the bytes up only in bridge_io_done.
void process_write(BridgeProcess* p) {
    RelayLink& link = p->owner->link;
    if (p->write_pending || p->stopping || link.output.length <= link.output_sent) return;
    uint64_t n = link.output.length - link.output_sent;
    if (n > write_piece) n = write_piece;
    p->output.length = 0;
    win_append(p->output, link.output.data + link.output_sent, n);
    p->write_overlapped = OVERLAPPED{};
    StartThreadpoolIo(p->input_io);
    BOOL started = WriteFile(p->child.input, p->output.data, static_cast<DWORD>(n), nullptr,
                             &p->write_overlapped);
    if (started || GetLastError() == ERROR_IO_PENDING) {
        p->write_pending = 1;
        return;
    }
    CancelThreadpoolIo(p->input_io);
    bridge_process_stop(p, false);
}

// Ends the child's input, which is how a graceful stop asks it to finish. Clearing the handle
// makes a second call harmless.
void input_close(BridgeProcess* p) {
    if (p->child.input) CloseHandle(p->child.input);
    p->child.input = nullptr;
}

void CALLBACK bridge_io_done(PTP_CALLBACK_INSTANCE instance, void* context, void* overlapped,
                             ULONG result, ULONG_PTR bytes, PTP_IO) {
    auto* p = static_cast<BridgeProcess*>(context);
    BridgeManager* m = p->owner;
    AcquireSRWLockExclusive(&m->lock);
    m->instance = instance;
    p->in_callback = 1;
    DWORD n = static_cast<DWORD>(bytes);
    if (overlapped == &p->write_overlapped) {
        p->write_pending = 0;
        if (result != NO_ERROR || n != p->output.length) {
            bridge_process_stop(p, false);
        } else if (p->stopping) {
            // A graceful stop that found this write pending left the input open; now it can be
            // closed.
            if (p->stop_gracefully) input_close(p);
        } else {
            relay_output_consumed(m->link, n);
        }
        p->output.length = 0;
    } else if (overlapped == &p->read_overlapped) {
        p->read_pending = 0;
        if (result != NO_ERROR || n == 0) {
            bridge_process_stop(p, false);
        } else if (!p->stopping && m->current == p) {
            // Only the current process feeds the link. Late output of a stopped one is dropped, so
            // its frames cannot mix with those of its successor.
            win_append(m->link.input, p->read_buffer, n);
            relay_frames_parse(m->link, now_ms());
            process_read(p);
        }
    }
    bridge_manager_pump(m);
    p->in_callback = 0;
    bridge_process_release(p);
    m->instance = nullptr;
    ReleaseSRWLockExclusive(&m->lock);
}

// A container without a runtime id (or not running, or gone) has no bridge.
bool bridge_possible(BridgeManager* m) {
    // Called with the manager's lock held, so workspace_lock is the inner one here as well. For a
    // distribution it is enough to be present.
    WorkspaceRecord* w = m->workspace;
    EnterCriticalSection(&m->context->workspace_lock);
    bool ok = w->present;
    if (w->kind != WORKSPACE_WSL_DISTRIBUTION)
        ok = ok && w->running && w->runtime_id && *w->runtime_id;
    if (ok && w->runtime_id && (!m->runtime_id || std::strcmp(m->runtime_id, w->runtime_id))) {
        std::free(m->runtime_id);
        m->runtime_id = win_xstrdup(w->runtime_id);
    }
    LeaveCriticalSection(&m->context->workspace_lock);
    return ok;
}

void process_begin(BridgeManager* m, int64_t now) {
    auto* p = new (std::nothrow) BridgeProcess{};
    // Nothing has changed yet, so a later pump simply tries again.
    if (!p) return;
    p->owner = m;
    p->read_buffer = static_cast<uint8_t*>(win_xmalloc(bridge_read_piece));
    bool ok = bridge_child_start(m->workspace, m->socket_path, m->as_root, &p->child);
    if (ok) {
        p->output_io = CreateThreadpoolIo(p->child.output, bridge_io_done, p, &m->io_environment);
        p->input_io = CreateThreadpoolIo(p->child.input, bridge_io_done, p, &m->io_environment);
        ok = p->output_io && p->input_io;
    }
    // Undoes whatever part was made. The process is not on the list or in live yet, so it is
    // deleted here directly and not through bridge_process_release.
    if (!ok) {
        if (p->output_io) CloseThreadpoolIo(p->output_io);
        if (p->input_io) CloseThreadpoolIo(p->input_io);
        process_close(&p->child);
        std::free(p->read_buffer);
        delete p;
        relay_link_closed(m->link, now);
        return;
    }
    p->next = m->processes;
    m->processes = p;
    m->current = p;
    m->live++;
    // The manager's single wait object follows the current child; bridge_process_stop disarms it
    // before the process handle is closed.
    SetThreadpoolWait(m->wait, p->child.process, nullptr);
    // Must come before the first read: if that read cannot start, bridge_process_stop reports the
    // link as closed, and opening it afterwards would leave it open without a process.
    relay_link_opened(m->link, now);
    process_read(p);
}

// Applies to a workspace's own manager. Once active is 0 the pump no longer sees a need for a
// bridge, so this manager starts no further child.
void manager_inactive(BridgeManager* m) {
    if (m->node || !m->active) return;
    m->active = 0;
    m->workspace->bridge_active.store(0);
    host_activity_mark(false);
}

// bridge_process_stop already reports the closed link for a current process, so the direct call is
// for the case without one.
void link_reset(BridgeManager* m, int64_t now) {
    if (m->current)
        bridge_process_stop(m->current, false);
    else
        relay_link_closed(m->link, now);
}

void channels_pump(BridgeManager* m) {
    RelayLink& link = m->link;
    PipeConnection* next = nullptr;
    for (PipeConnection* c = m->connections; c; c = next) {
        // Read first, because closing the connection may free it.
        next = c->next;
        if (!c->has_channel || c->closing) continue;
        size_t index = channel_index(m, c->key);
        if (index == SIZE_MAX) {
            connection_close(c);
            continue;
        }
        RelayChannel& channel = link.channels[index];
        // A pipe has no half-close: once the app's side ended and all of it is written, the
        // client's connection ends.
        if (relay_channel_finished(channel) || relay_channel_shutdown_due(channel)) {
            connection_close(c);
            continue;
        }
        if (!c->write_pending && channel.output.length > channel.output_sent)
            connection_write(c, channel);
        if (c->closing) continue;
        RelayChannel& again = link.channels[channel_index(m, c->key)];
        if (relay_channel_may_send(link, again) || relay_channel_wants_early_input(link, again))
            connection_read(c, static_cast<DWORD>(bridge_read_piece));
    }
}

void timer_schedule(BridgeManager* m, int64_t now) {
    const RelayLink& link = m->link;
    int64_t due = 0;
    // Keeps the earliest time, with 0 meaning that nothing is due: deadlines of 50000 and then
    // 42000 leave 42000.
    auto lower = [&due](int64_t t) {
        if (due == 0 || t < due) due = t;
    };
    bool clients = client_channel_left(link);
    if (link.open && !link.failed) {
        lower(link.keepalive_deadline);
        for (const RelayChannel& channel : link.channels)
            if (channel.open && !channel.connected) lower(channel.connect_deadline);
        // Only a socket's manager goes idle, and only with no clients; the workspace's own manager
        // keeps its link up.
        if (m->node && !clients) lower(link.idle_since + relay_timing.idle);
    }
    bool watching = link.open && relay_channel_find(const_cast<RelayLink&>(link), 0);
    if (link.wanted && !watching) lower(link.retry_at);
    // No instance is listening, so the timer must bring bridge_manager_listen back after 15
    // seconds.
    if (m->node && !m->waiting) lower(now + listen_retry_ms);
    if (due == 0) {
        SetThreadpoolTimer(m->timer, nullptr, 0, 0);
        return;
    }
    // Never sooner than 10 ms, so that a due time just missed cannot spin the pool.
    int64_t wait = due > now + 10 ? due - now : 10;
    ULARGE_INTEGER relative;
    // A negative due time is relative to now and counts in units of 100 ns, so a wait of 25 ms
    // becomes -250000.
    relative.QuadPart = static_cast<ULONGLONG>(-(wait * 10000));
    FILETIME when{relative.LowPart, relative.HighPart};
    SetThreadpoolTimer(m->timer, &when, 0, 0);
}

void CALLBACK timer_fired(PTP_CALLBACK_INSTANCE instance, void* context, PTP_TIMER) {
    auto* m = static_cast<BridgeManager*>(context);
    AcquireSRWLockExclusive(&m->lock);
    m->instance = instance;
    // Tries to put up a missing pipe instance before the pump, which then sets the timer according
    // to the result.
    bridge_manager_listen(m);
    bridge_manager_pump(m);
    m->instance = nullptr;
    ReleaseSRWLockExclusive(&m->lock);
}

void CALLBACK child_exited(PTP_CALLBACK_INSTANCE instance, void* context, PTP_WAIT,
                           TP_WAIT_RESULT) {
    auto* m = static_cast<BridgeManager*>(context);
    AcquireSRWLockExclusive(&m->lock);
    m->instance = instance;
    // The exit may belong to an earlier child whose callback was already on its way, so the
    // current process is asked itself before it is stopped.
    if (m->current && WaitForSingleObject(m->current->child.process, 0) == WAIT_OBJECT_0)
        bridge_process_stop(m->current, false);
    bridge_manager_pump(m);
    m->instance = nullptr;
    ReleaseSRWLockExclusive(&m->lock);
}

// Also clears up a manager that bridge_manager_create could only half build, hence the checks.
// Call it without the manager's lock, since it waits for callbacks that take that lock.
void manager_free(BridgeManager* m) {
    if (m->cleanup) {
        // Cancels callbacks that have not begun and waits for running ones; they use the manager,
        // so this must come before anything is freed.
        CloseThreadpoolCleanupGroupMembers(m->cleanup, TRUE, nullptr);
        CloseThreadpoolCleanupGroup(m->cleanup);
    }
    DestroyThreadpoolEnvironment(&m->environment);
    DestroyThreadpoolEnvironment(&m->io_environment);
    if (m->done_event) CloseHandle(m->done_event);
    relay_link_reset(m->link);
    std::free(m->socket_path);
    std::free(m->runtime_id);
    delete m;
}

} // namespace

void bridge_process_stop(BridgeProcess* p, bool graceful) {
    // A repeated stop changes only how the process ends, so a graceful one can be turned into a
    // forced one.
    if (p->stopping) {
        p->stop_gracefully = graceful;
        return;
    }
    p->stopping = 1;
    p->stop_gracefully = graceful;
    BridgeManager* m = p->owner;
    // Detaching the process at once lets the pump start a successor while this one still waits for
    // its I/O.
    if (m->current == p) {
        m->current = nullptr;
        SetThreadpoolWait(m->wait, nullptr, nullptr);
        relay_link_closed(m->link, now_ms());
    }
    if (p->write_pending)
        CancelIoEx(p->child.input, &p->write_overlapped);
    else if (graceful)
        input_close(p);
    // A graceful stop leaves the read pending, and that keeps the process object until the child
    // closes its output or sends more.
    if (!graceful && p->read_pending) CancelIoEx(p->child.output, &p->read_overlapped);
    bridge_process_release(p);
}

void bridge_process_release(BridgeProcess* p) {
    // The pending operations use this object's buffers, so the last completion or stop to get past
    // this line does the freeing.
    if (!p->stopping || p->read_pending || p->write_pending || p->in_callback) return;
    BridgeManager* m = p->owner;
    for (BridgeProcess** at = &m->processes; *at; at = &(*at)->next) {
        if (*at == p) {
            *at = p->next;
            break;
        }
    }
    if (p->output_io) CloseThreadpoolIo(p->output_io);
    if (p->input_io) CloseThreadpoolIo(p->input_io);
    // The zero timeout only asks whether the child has ended; one that still runs is terminated.
    if (p->child.process && WaitForSingleObject(p->child.process, 0) != WAIT_OBJECT_0)
        TerminateProcess(p->child.process, 1);
    input_close(p);
    if (p->child.output) CloseHandle(p->child.output);
    if (p->child.process) CloseHandle(p->child.process);
    if (p->child.io_event) CloseHandle(p->child.io_event);
    std::free(p->read_buffer);
    delete p;
    // Last, because the manager may be freed once live reaches zero.
    live_release(m);
}

// Builds a manager that does not listen or connect yet. Without a node it is the workspace's own
// manager and speaks to the daemon socket as root.
BridgeManager* bridge_manager_create(WorkspaceRecord* workspace, ForwardedSocket* node) {
    auto* m = new (std::nothrow) BridgeManager{};
    if (!m) return nullptr;
    m->node = node;
    m->workspace = workspace;
    m->context = workspace->owner;
    m->socket_path = win_xstrdup(node ? node->socket_path : relay_daemon_socket);
    m->as_root = node ? node->as_root : 1;
    // The workspace's own manager wants its link at all times, a socket's manager only as its
    // clients require.
    m->link.wanted = node == nullptr;
    // Reserved up front so that adding channels within this number does not move those that code
    // holds references to.
    m->link.channels.reserve(relay_channel_limit + 1);
    InitializeSRWLock(&m->lock);
    // A distribution's app-manager socket is recognised by its path for the workspace's uid; only
    // its manager inspects request heads.
    if (node && workspace->kind == WORKSPACE_WSL_DISTRIBUTION) {
        char socket[64];
        bridge_app_manager_socket(workspace->uid, socket, sizeof socket);
        m->app_manager = std::strcmp(socket, node->socket_path) == 0;
    }
    // Timer, wait and intercept callbacks use the first environment, which belongs to the cleanup
    // group. The I/O objects use the second and are closed one by one with their connection or
    // process.
    InitializeThreadpoolEnvironment(&m->environment);
    InitializeThreadpoolEnvironment(&m->io_environment);
    // Manual reset: once set it stays set, so it does not matter whether the last release or the
    // wait comes first.
    m->done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m->cleanup = CreateThreadpoolCleanupGroup();
    if (m->cleanup) SetThreadpoolCallbackCleanupGroup(&m->environment, m->cleanup, nullptr);
    if (m->cleanup) m->timer = CreateThreadpoolTimer(timer_fired, m, &m->environment);
    if (m->cleanup) m->wait = CreateThreadpoolWait(child_exited, m, &m->environment);
    if (!m->done_event || !m->cleanup || !m->timer || !m->wait) {
        manager_free(m);
        return nullptr;
    }
    return m;
}

BridgeManager* bridge_manager_for_node(ForwardedSocket* node) {
    BridgeManager* m = bridge_manager_create(node->workspace, node);
    if (!m) return nullptr;
    AcquireSRWLockExclusive(&m->lock);
    bridge_manager_listen(m);
    // Set once a pipe instance has been created. If even the first could not be, the caller gets
    // null rather than a node that no client can reach.
    bool listening = m->listening;
    if (listening) bridge_manager_pump(m);
    ReleaseSRWLockExclusive(&m->lock);
    if (listening) return m;
    bridge_manager_destroy(m);
    return nullptr;
}

BridgeManager* bridge_manager_for_workspace(WorkspaceRecord* workspace) {
    BridgeManager* m = bridge_manager_create(workspace, nullptr);
    if (!m) return nullptr;
    AcquireSRWLockExclusive(&m->lock);
    // Set before the pump, which would see no need for a bridge otherwise. The activity mark made
    // here is taken back by manager_inactive or bridge_manager_destroy, whichever clears active
    // first.
    m->active = 1;
    workspace->bridge_active.store(1);
    host_activity_mark(true);
    bridge_manager_pump(m);
    ReleaseSRWLockExclusive(&m->lock);
    return m;
}

// Keeps one instance waiting for a client; call it with the lock held. The loop goes round again
// only when an instance was used up at once.
void bridge_manager_listen(BridgeManager* m) {
    for (int i = 0; i < listen_batch && m->node && !m->waiting && !m->closing; i++) {
        HANDLE pipe = pipe_instance_create(m->node->pipe_name, !m->listening);
        // Not an error for the clients already connected: with nothing waiting, timer_schedule has
        // this tried again later.
        if (pipe == INVALID_HANDLE_VALUE) return;
        m->listening = 1;
        auto* c = new (std::nothrow) PipeConnection{};
        PTP_IO io = c ? CreateThreadpoolIo(pipe, pipe_io_done, c, &m->io_environment) : nullptr;
        if (!io) {
            delete c;
            CloseHandle(pipe);
            return;
        }
        c->owner = m;
        c->pipe = pipe;
        c->io = io;
        c->next = m->connections;
        m->connections = c;
        m->live++;
        StartThreadpoolIo(io);
        if (ConnectNamedPipe(pipe, &c->connect_overlapped) || GetLastError() == ERROR_IO_PENDING) {
            c->connect_pending = true;
            m->waiting = c;
            return;
        }
        // Read before CancelThreadpoolIo, which could overwrite it.
        DWORD code = GetLastError();
        CancelThreadpoolIo(io);
        // The client came between creating the instance and waiting on it. No completion follows
        // in that case, so it is served here and the loop makes the next instance.
        if (code == ERROR_PIPE_CONNECTED)
            client_connected(c);
        else
            connection_close(c);
    }
}

// Brings processes, connections and the timer in line with the link's state. Call it with the
// manager's lock held after a change; it does nothing once closing is set.
void bridge_manager_pump(BridgeManager* m) {
    if (m->closing) return;
    int64_t now = now_ms();
    RelayLink& link = m->link;
    // Expired deadlines are dealt with before the link is asked whether it needs a bridge, so the
    // answer already reflects them.
    if (link.open && !link.failed) {
        relay_link_deadlines(link, now);
        relay_watch_ensure(link, now);
    }
    bool possible = bridge_possible(m);
    bool needed = relay_bridge_needed(link, now) && (m->node || m->active);
    if (!possible) {
        link_reset(m, now);
        manager_inactive(m);
    } else if (!m->current && needed) {
        process_begin(m, now);
    } else if (m->current && !needed) {
        // Nobody needs the link any longer, so the child may finish by itself after its input
        // ends.
        bridge_process_stop(m->current, true);
    }
    channels_pump(m);
    // Follows channels_pump, so output that it may have added leaves in the same pass. current is
    // read again because the steps above can change it.
    if (m->current) process_write(m->current);
    // The workspace's own manager passes on what it has noticed as a request for discovery; the
    // flag is set before the event, so the woken thread finds it.
    if (!m->node && link.changed) {
        link.changed = false;
        m->context->discovery_pending.store(1);
        SetEvent(m->context->wake_event);
    }
    // Last, because the due times depend on what the steps above have left.
    timer_schedule(m, now);
}

// Call it without the manager's lock or workspace_lock, because it waits for callbacks that take
// them. Null is accepted for list-only nodes.
void bridge_manager_destroy(BridgeManager* m) {
    if (!m) return;
    SetThreadpoolTimer(m->timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(m->timer, TRUE);
    AcquireSRWLockExclusive(&m->lock);
    // From here on the pump and bridge_manager_listen return at once, so no new connection or
    // process appears while the existing ones are closed.
    m->closing = 1;
    PipeConnection* next = nullptr;
    for (PipeConnection* c = m->connections; c; c = next) {
        next = c->next;
        connection_close(c);
    }
    while (m->current)
        bridge_process_stop(m->current, false);
    for (BridgeProcess* p = m->processes; p;) {
        // Read before the stop, which may free the process.
        BridgeProcess* following = p->next;
        // Graceful stops still under way end now too.
        if (p->read_pending) CancelIoEx(p->child.output, &p->read_overlapped);
        if (p->write_pending) CancelIoEx(p->child.input, &p->write_overlapped);
        bridge_process_stop(p, false);
        p = following;
    }
    if (m->active && !m->node) {
        m->active = 0;
        m->workspace->bridge_active.store(0);
        host_activity_mark(false);
    }
    // Read under the lock. With nothing live the event may not have been set, so waiting for it
    // could last forever.
    bool wait = m->live > 0;
    ReleaseSRWLockExclusive(&m->lock);
    if (wait) WaitForSingleObject(m->done_event, INFINITE);
    // Done without the lock, which child_exited needs in order to finish.
    SetThreadpoolWait(m->wait, nullptr, nullptr);
    WaitForThreadpoolWaitCallbacks(m->wait, TRUE);
    manager_free(m);
}
