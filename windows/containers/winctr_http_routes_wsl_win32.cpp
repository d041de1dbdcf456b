// The relay of "/api/wsl/<id>/<api>" to the app manager inside a WSL distribution, through a
// one-shot bridge exchange; the answer goes to the client byte for byte.
#include "windows/containers/winctr_http_routes.h"
#include "windows/containers/winctr_http_routes_win32.h"

#include "windows/containers/winctr_bridge_win32.h"
#include "windows/containers/winctr_container_request_win32.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/http_reply.h"
#include "windows/host/http_request.h"

#include <cstring>
#include <string>

namespace {

struct RelayTarget {
    WorkspaceRecord* workspace = nullptr;
    std::string id;
    std::string name;
    uint32_t uid = 0;
    bool running = false;
};

// Only a WSL distribution is relayed to: a container's id must never start wsl.exe with its
// display name, nor reach a root socket inside the container. The found workspace is marked
// busy with a bridge until the relay ends.
bool target_find(ContainerHostContext* context, const char* prefix, RelayTarget& out) {
    EnterCriticalSection(&context->workspace_lock);
    for (WorkspaceRecord* w = context->workspaces; w && !out.workspace; w = w->next) {
        if (!w->present || w->kind != WORKSPACE_WSL_DISTRIBUTION || !w->id) continue;
        if (_strnicmp(w->id, prefix, 36) != 0) continue;
        out.workspace = w;
        out.id = w->id;
        out.name = w->name ? w->name : "";
        out.uid = w->uid;
        out.running = w->running != 0;
        w->bridge_active.fetch_add(1);
    }
    LeaveCriticalSection(&context->workspace_lock);
    return out.workspace != nullptr;
}

struct ClientSink {
    PipeStream* stream;
    bool written = false;
};

bool client_sink(void* context, const uint8_t* bytes, uint64_t length) {
    auto* sink = static_cast<ClientSink*>(context);
    if (length == 0) return true;
    sink->written = true;
    return pipe_stream_write_raw(*sink->stream, bytes, length);
}

void relay(ContainerHostContext* context, PipeStream& stream, const HttpRequest& request,
           RelayTarget& target, const char* api_part) {
    if (!target.running) {
        EnterCriticalSection(&context->operation_lock);
        bool started = ctrhost_distribution_start(context, target.id.c_str(), target.name.c_str());
        LeaveCriticalSection(&context->operation_lock);
        if (!started) {
            http_send_text(stream, &request, 502, "Could not start the Linux distribution.");
            return;
        }
        ctrhost_wake_discovery(context);
    }
    ByteBuffer message;
    if (!ctrhost_wsl_request_build(request.method, api_part, request.query, request.body.data,
                                   request.body.length, message)) {
        bytebuf_free(message);
        http_send_text(stream, &request, 500, "Out of memory.");
        return;
    }
    char socket[96];
    ctrhost_wsl_socket_path(target.uid, socket, sizeof socket);
    ClientSink sink{&stream};
    bool ok = bridge_exchange(target.workspace, socket, target.uid == 0, message.data,
                              message.length, client_sink, &sink);
    bytebuf_free(message);
    if (!ok && !sink.written)
        http_send_text(stream, &request, 502, "Could not connect to the Linux app manager.");
}

} // namespace

void ctrhost_wsl_route(ContainerHostContext* context, PipeStream& stream,
                       const HttpRequest& request) {
    char prefix[37];
    const char* api_part = nullptr;
    int refusal = ctrhost_wsl_path_parse(request.path + std::strlen(ctrhost_wsl_prefix),
                                         request.method, prefix, &api_part);
    if (refusal == 405) {
        http_send_text(stream, &request, 405, "Unsupported method.");
        return;
    }
    if (refusal != 0) {
        http_send_text(stream, &request, 404, "Unknown Linux API.");
        return;
    }
    // The raw query goes into the request line inside the distribution: no control byte or
    // space may split or end that line.
    if (!ctrhost_wsl_query_allowed(request.query)) {
        http_send_text(stream, &request, 400, HTTP_BAD_REQUEST_TEXT);
        return;
    }
    RelayTarget target;
    if (!target_find(context, prefix, target)) {
        http_send_text(stream, &request, 409, "The Linux distribution is no longer registered.");
        return;
    }
    relay(context, stream, request, target, api_part);
    target.workspace->bridge_active.fetch_sub(1);
    if (std::strcmp(request.method, "POST") == 0) ctrhost_wake_discovery(context);
}
