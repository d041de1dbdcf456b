// The container routes of the HTTP pipe: the table in its order, the snapshot, the container
// message body and the in-process call of the API pipe.
#include "windows/containers/winctr_http_routes_win32.h"
#include "windows/containers/winctr_http_routes.h"

#include "common/api_messages.h"
#include "containers/container_transfers.h"
#include "windows/containers/winctr_container_request.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/host/http_reply.h"
#include "windows/host/http_request.h"

#include <cstdlib>
#include <cstring>

namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool method_is(const HttpRequest& request, const char* method) {
    return request.method && std::strcmp(request.method, method) == 0;
}

// Discovery is requested first, but the answer is whatever snapshot the context holds when it is
// copied. Before the first one exists that is the default document, so 503 means that even this
// could not be built.
void snapshot_route(ContainerHostContext* context, PipeStream& stream, const HttpRequest& request) {
    ctrhost_request_discovery(context);
    ByteBuffer snapshot;
    if (ctrhost_snapshot_copy(context, snapshot))
        http_send_bytes(stream, &request, 200, "application/octet-stream", snapshot.data,
                        snapshot.length);
    else
        http_send_text(stream, &request, 503, "Container discovery failed. Retrying\xE2\x80\xA6");
    bytebuf_free(snapshot);
}

void transfer_message(ContainerHostContext* context, PipeStream& stream,
                      const HttpRequest& request) {
    ByteBuffer reply;
    if (transfer_handle_message(context->host, nullptr, request.body.data, request.body.length,
                                reply))
        http_send_bytes(stream, &request, 200, "application/vnd.quernhaven.container-transfer",
                        reply.data, reply.length);
    else
        http_send_text(stream, &request, 500, "Out of memory.");
    bytebuf_free(reply);
}

void container_message(ContainerHostContext* context, PipeStream& stream,
                       const HttpRequest& request) {
    const ByteBuffer& body = request.body;
    // Two bytes are the least that the type read below needs, and ctrhost_record_message relies on
    // this test as well.
    if (!method_is(request, "POST") || body.length < 2) {
        http_send_text(stream, &request, 400, "Send a container message.");
        return;
    }
    // The four-byte mark is tested before the type, because its first two bytes would otherwise be
    // read as a message number.
    if (body.length >= 4 && std::memcmp(body.data, "QHCT", 4) == 0) {
        transfer_message(context, stream, request);
        return;
    }
    uint16_t type = bytebuf_load_u16(body.data);
    // The range takes the registry's record messages; other types, message 35 among them, go on to
    // ctrhost_container_request.
    if (type >= API_CONTAINER_REGISTRATION && type <= API_CONTAINER_LIST) {
        ctrhost_record_message(context, stream, request);
        return;
    }
    ctrhost_container_request(context, stream, request);
}

} // namespace

// A null context is answered before any route can use it. The last branch takes whatever is left,
// so it relies on the router passing only paths that ctrhost_http_route_matches accepts; a null
// path also ends there and is handled by its body.
void ctrhost_http_route(ContainerHostContext* context, PipeStream& stream,
                        const HttpRequest& request) {
    const char* path = request.path ? request.path : "";
    if (!context) {
        http_send_text(stream, &request, 503, "WSL discovery is unavailable.");
    } else if (starts_with(path, ctrhost_downloads_prefix)) {
        ctrhost_download_route(context, stream, request);
    } else if (starts_with(path, ctrhost_transfers_prefix)) {
        ctrhost_upload_route(context, stream, request);
    } else if (starts_with(path, ctrhost_wsl_prefix)) {
        ctrhost_wsl_route(context, stream, request);
    } else if (std::strcmp(path, ctrhost_snapshot_path) == 0) {
        snapshot_route(context, stream, request);
    } else {
        container_message(context, stream, request);
    }
}

void ctrhost_record_message(ContainerHostContext* context, PipeStream& stream,
                            const HttpRequest& request) {
    const ByteBuffer& body = request.body;
    uint8_t* answer = nullptr;
    uint64_t answer_length = 0;
    // The callee may keep nothing of the request, and the body is the request's: a copy goes.
    ByteBuffer copy;
    // The chain stops at the first failure, so the registry is called only with a complete copy of
    // a body under 4 GiB.
    bool called = body.length < (uint64_t(1) << 32) &&
                  bytebuf_append(copy, body.data, body.length) &&
                  ctrhost_registry_call(copy.data, copy.length, &answer, &answer_length);
    bytebuf_free(copy);
    if (!called) {
        // The answer is released on both paths, as the call may have set it before failing;
        // freeing null does nothing.
        std::free(answer);
        http_send_text(stream, &request, 503, "The Quern Haven registry is unavailable.");
        return;
    }
    http_send_bytes(stream, &request, 200, "application/octet-stream", answer, answer_length);
    // The type comes from the request's own body, since the copy has been freed by now.
    uint16_t type = bytebuf_load_u16(body.data);
    bool change = type == API_CONTAINER_REGISTRATION || type == API_CONTAINER_UNREGISTRATION;
    // The length test comes first and covers both reads, which end at byte 6. Discovery is woken
    // only when a registration or unregistration is answered with a command answer whose 32-bit
    // value at offset 2 is zero; a list request changes nothing and wakes nothing.
    if (change && answer_length >= 22 && bytebuf_load_u16(answer) == API_ANSWER_COMMAND &&
        bytebuf_load_u32(answer + 2) == 0)
        ctrhost_wake_discovery(context);
    std::free(answer);
}

bool ctrhost_pipe_request(ContainerHostContext* context, const uint8_t* message, uint64_t length,
                          ByteBuffer& reply) {
    if (!context || !message) return false;
    HttpRequest request{};
    // The request points at these local arrays, so they must outlive the route call; only the body
    // is heap memory and needs freeing.
    char method[] = "POST";
    char path[] = "/api/containers";
    char query[] = "";
    request.method = method;
    request.path = path;
    request.query = query;
    // A copy: the request owns its body, which a read request always holds NUL-terminated.
    if (!bytebuf_append(request.body, message, length)) return false;
    // Zeroed memory leaves the stream's other fields empty; `capture` then names the buffer for
    // the answer in place of a pipe.
    PipeStream* stream = static_cast<PipeStream*>(std::calloc(1, sizeof(PipeStream)));
    if (!stream) {
        bytebuf_free(request.body);
        return false;
    }
    bytebuf_free(reply);
    stream->capture = &reply;
    ctrhost_http_route(context, *stream, request);
    std::free(stream);
    bytebuf_free(request.body);
    // The length is tested before the type is read. On false `reply` may still hold bytes, such as
    // a failure text, so callers must go by the result.
    return reply.length >= 30 && bytebuf_load_u16(reply.data) == API_ANSWER_CONTAINER;
}

bool ctrhost_snapshot_copy(ContainerHostContext* context, ByteBuffer& out) {
    bytebuf_free(out);
    bool copied = false;
    if (context) {
        // The lock is held just for the copy, so callers can send the bytes slowly without
        // blocking whoever needs the lock.
        EnterCriticalSection(&context->workspace_lock);
        copied = context->snapshot.length > 0 &&
                 bytebuf_append(out, context->snapshot.data, context->snapshot.length);
        LeaveCriticalSection(&context->workspace_lock);
    }
    // A failed or empty copy falls back to the default, which clears `out` first, so no partial
    // snapshot is mixed in.
    return copied || ctrhost_snapshot_default(out);
}
