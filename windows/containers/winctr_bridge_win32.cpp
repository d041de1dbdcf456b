/*
 * Starts the bridge program inside a distribution or container and drives one exchange over its
 * standard input and output. The thread that calls bridge_exchange does all the work: it writes
 * queued frames, lets the sink see new answer bytes, then waits for the next read. The two public
 * calls on top differ in socket, user and sink, and both judge the collected bytes after the
 * exchange has ended. Sinks use their return value to end the exchange, which counts as success
 * there, so the later check decides.
 */
#include "windows/containers/winctr_bridge_win32.h"

#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/pipe_stream.h"
#include "windows/host/win_memory.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* bridge_program = "/usr/local/bin/quernhaven-socket-bridge";

// Counts milliseconds since system start, so a change of the wall clock does not disturb the
// link's timing.
int64_t now_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

// The runtime id under the workspace lock; empty when the container has none yet.
std::string runtime_id_of(WorkspaceRecord* workspace) {
    // The id is copied while the lock is held, so the caller can use it after another thread has
    // changed the record.
    std::string id;
    ContainerHostContext* context = workspace->owner;
    if (context) EnterCriticalSection(&context->workspace_lock);
    if (workspace->runtime_id) id = workspace->runtime_id;
    if (context) LeaveCriticalSection(&context->workspace_lock);
    return id;
}

struct Pipes {
    PipeStream to_child{};
    PipeStream from_child{};
};

void pipes_make(Pipes& pipes, const ProcessRunner& child, ContainerHostContext* context) {
    // Both directions watch the host's stop event, which lets a shutdown interrupt a blocked
    // exchange; without a context there is no such event.
    for (PipeStream* stream : {&pipes.to_child, &pipes.from_child}) {
        stream->cancel_event = context ? context->stop_event : nullptr;
        stream->extra_event = child.io_event;
    }
    pipes.to_child.pipe = child.input;
    pipes.from_child.pipe = child.output;
}

bool output_write(BridgeExchange& exchange, PipeStream& to_child) {
    RelayLink& link = exchange.link;
    while (link.output.length > link.output_sent) {
        uint64_t n = link.output.length - link.output_sent;
        // A single write is capped at PIPE_TRANSFER_MAX. Bytes are reported as consumed after
        // their write has succeeded.
        if (n > PIPE_TRANSFER_MAX) n = PIPE_TRANSFER_MAX;
        if (!pipe_stream_write_all(to_child, link.output.data + link.output_sent, n)) return false;
        relay_output_consumed(link, n);
    }
    return true;
}

bool exchange_loop(BridgeExchange& exchange, Pipes& pipes, BridgeSink sink, void* context) {
    // Keeps 64 KiB off the stack, and gives each thread its own buffer so that exchanges on
    // different threads do not mix.
    static thread_local uint8_t piece[bridge_read_piece];
    for (;;) {
        // Writing comes before reading: the first round has to send the request, and later rounds
        // send whatever parsing has queued. Reading first could leave both sides waiting for each
        // other.
        if (!output_write(exchange, pipes.to_child)) return false;
        BridgeStep step = bridge_exchange_deliver(exchange, sink, context);
        if (step == BridgeStep::done) return true;
        if (step == BridgeStep::failed) return false;
        uint64_t got = 0;
        // Zero bytes mean that the child's output ended before the exchange was done, which is a
        // failure.
        if (!pipe_stream_read_some(pipes.from_child, piece, sizeof piece, &got) || got == 0)
            return false;
        bridge_exchange_input(exchange, piece, got, now_ms());
    }
}

struct DaemonAnswer {
    ByteBuffer bytes;
};

// Returns false when the frame is whole, but also when its size is impossible or too much has
// arrived. Those cases look alike to the exchange, and bridge_daemon_answer tells them apart.
bool daemon_sink(void* context, const uint8_t* bytes, uint64_t length) {
    auto* answer = static_cast<DaemonAnswer*>(context);
    // Never more than one frame of the largest size is kept.
    if (answer->bytes.length + length > static_cast<uint64_t>(bridge_daemon_frame_max) + 4)
        return false;
    win_append(answer->bytes, bytes, length);
    return bridge_daemon_answer_wanted(answer->bytes.data, answer->bytes.length);
}

struct BackendsAnswer {
    ByteBuffer bytes;
    bool too_long = false;
};

bool backends_sink(void* context, const uint8_t* bytes, uint64_t length) {
    auto* answer = static_cast<BackendsAnswer*>(context);
    // Stopping the sink alone would look like success, so the overflow is remembered in too_long.
    // Exactly 4194304 bytes get through here and are refused by bridge_backends_answer, whose
    // limit is exclusive.
    if (answer->bytes.length + length > bridge_backends_limit) {
        answer->too_long = true;
        return false;
    }
    win_append(answer->bytes, bytes, length);
    return true;
}

} // namespace

bool bridge_child_start(WorkspaceRecord* workspace, const char* socket_path, bool as_root,
                        ProcessRunner* out) {
    *out = ProcessRunner{};
    if (!workspace || !socket_path) return false;
    ContainerHostContext* context = workspace->owner;
    if (workspace->kind == WORKSPACE_WSL_DISTRIBUTION) {
        // The longest command uses ten of the twelve slots: two for the distribution, two for the
        // user, four fixed words, the socket and the closing null.
        const char* arguments[12];
        size_t n = 0;
        arguments[n++] = "--distribution";
        arguments[n++] = workspace->name;
        if (as_root) {
            arguments[n++] = "--user";
            arguments[n++] = "root";
        }
        for (const char* word : {"--exec", bridge_program, "bridge", "--socket"})
            arguments[n++] = word;
        arguments[n++] = socket_path;
        arguments[n] = nullptr;
        // The name is tested before the start, because a null in the middle of the list would end
        // the arguments early.
        return workspace->name && process_start(context, arguments, PROGRAM_WSL, out);
    }
    std::string id = runtime_id_of(workspace);
    if (id.empty()) return false;
    int program = workspace->kind == WORKSPACE_WSL_CONTAINER ? PROGRAM_WSLC : PROGRAM_DOCKER;
    // In a container the bridge runs as user 0 whatever as_root says. The list points into id,
    // which therefore has to outlive process_start.
    const char* arguments[] = {
        "exec",      "--interactive", "--user", "0",
        "--env",     "HOME=/root",    "--env",  "XDG_RUNTIME_DIR=/run/user/0",
        id.c_str(),  bridge_program,  "bridge", "--socket",
        socket_path, nullptr};
    return process_start(context, arguments, program, out);
}

bool bridge_exchange(WorkspaceRecord* workspace, const char* socket_path, bool as_root,
                     const uint8_t* request, uint64_t length, BridgeSink sink, void* sink_context) {
    ProcessRunner child;
    if (!bridge_child_start(workspace, socket_path, as_root, &child)) return false;
    BridgeExchange exchange;
    bool ok = bridge_exchange_begin(exchange, request, length, now_ms());
    if (ok) {
        Pipes pipes;
        pipes_make(pipes, child, workspace->owner);
        ok = exchange_loop(exchange, pipes, sink, sink_context);
    }
    // The link and the child are released on success and failure alike, also when the exchange
    // could not begin.
    bridge_exchange_end(exchange);
    process_close(&child);
    return ok;
}

bool container_daemon_call(WorkspaceRecord* workspace, uint16_t route, const char* query,
                           const uint8_t* body, uint64_t body_length, uint32_t* status,
                           ByteBuffer* out_body) {
    ByteBuffer request;
    if (!bridge_daemon_request(route, query, body, body_length, request)) return false;
    DaemonAnswer answer;
    // The answer is decoded after a successful exchange alone; if the exchange fails, status and
    // out_body stay untouched.
    bool ok = bridge_exchange(workspace, bridge_daemon_socket, true, request.data, request.length,
                              daemon_sink, &answer) &&
              bridge_daemon_answer(answer.bytes.data, answer.bytes.length, status, out_body);
    bytebuf_free(request);
    bytebuf_free(answer.bytes);
    return ok;
}

bool wsl_backends_fetch(WorkspaceRecord* workspace, ByteBuffer* out_body) {
    if (!workspace) return false;
    // The longest path, with the uid 4294967295, takes 46 characters and the terminator, so 64
    // bytes are enough.
    char socket[64];
    bridge_app_manager_socket(workspace->uid, socket, sizeof socket);
    const char* request = bridge_backends_request();
    BackendsAnswer answer;
    // For a uid other than 0 no user is named, and WSL then starts the bridge as the
    // distribution's default user.
    bool ok = bridge_exchange(workspace, socket, workspace->uid == 0,
                              reinterpret_cast<const uint8_t*>(request), std::strlen(request),
                              backends_sink, &answer) &&
              !answer.too_long &&
              bridge_backends_answer(answer.bytes.data, answer.bytes.length, out_body);
    bytebuf_free(answer.bytes);
    return ok;
}
