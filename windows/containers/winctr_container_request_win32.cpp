// The container request endpoint: parse, the WSL-distribution operations, the shared
// dispatcher for everything else, and one container reply.
#include "windows/containers/winctr_container_request_win32.h"
#include "windows/containers/winctr_container_request.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_jobs.h"
#include "containers/container_operations.h"
#include "containers/container_request.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_engine_win32.h"
#include "windows/containers/winctr_http_routes.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/containers/winctr_snapshot_win32.h"
#include "windows/host/http_reply.h"

#include <cstring>

namespace {

const char* const kUnsupported = "This container operation is not supported.";
const char* const kEncode = "Quern Haven could not encode the container response.";
const char* const kMissing = "The selected container no longer exists.";
const char* const kIdentifier = "The container identifier is invalid.";

bool is(const char* operation, const char* name) {
    return std::strcmp(operation, name) == 0;
}

// Filled anew for each call and returned by value. The caller must keep it alive while a
// ContainerOperationCall points at it.
ContainerOperations operations_of(ContainerHostContext* context) {
    ContainerOperations operations;
    ctrhost_operations_fill(context, operations);
    return operations;
}

bool argument_true(const ValueNode* arguments, const char* key) {
    const ValueNode* member = value_object_get(arguments, key);
    // Only a real boolean counts: a missing member, the number 1 or the text "true" all give
    // false.
    return member && member->kind == ValueKind::Bool && member->flag;
}

// The distribution's name when the identifier names a present WSL distribution.
bool distribution_find(ContainerHostContext* context, const char* id, std::string& name) {
    bool found = false;
    EnterCriticalSection(&context->workspace_lock);
    for (WorkspaceRecord* w = context->workspaces; w && !found; w = w->next) {
        if (w->kind != WORKSPACE_WSL_DISTRIBUTION || !w->present || !w->id) continue;
        if (_stricmp(w->id, id) != 0) continue;
        // Copied while the lock is held, since the record belongs to the shared list. A
        // distribution without a name is still found, with an empty one.
        name = w->name ? w->name : "";
        found = true;
    }
    LeaveCriticalSection(&context->workspace_lock);
    return found;
}

// Operations the dispatcher leaves to this host, and those it runs.
bool run_dispatched(ContainerHostContext* context, EndpointCall& call) {
    const ContainerRequest& request = *call.request;
    const char* op = request.operation;
    if (is(op, "list")) {
        // A plain list has no work to do here: its answer is the snapshot that reply_of attaches.
        if (!argument_true(request.arguments, "configurationOnly")) return true;
        call.configuration_only = true;
        ContainerOperations operations = operations_of(context);
        ContainerOperationCall inner{&operations, &context->host, &container_jobs_linked(),
                                     &request,    nullptr,        call.result,
                                     call.error,  nullptr,        false};
        bool ok = container_op_list(inner);
        // Handed over even when the list failed; ctrhost_container_reply frees it after the reply
        // is written.
        call.document = inner.document;
        return ok;
    }
    if (is(op, "checkRuntimes")) {
        ctrhost_wake_discovery(context);
        return true;
    }
    // These need the host's own image inventory, so they are taken out before the shared table is
    // consulted.
    if (is(op, "containerStorage") || is(op, "cleanContainerStorage") ||
        is(op, "cleanContainerBuildCache"))
        return ctrhost_storage_operation(context, request, call.result, call.error);
    const ContainerOperationRow& row = container_operation_row(request.operation_code);
    // A row without a function marks an operation that the dispatcher does not run.
    if (!row.run) {
        bytebuf_set_error(call.error, "%s", kUnsupported);
        return false;
    }
    ContainerOperations operations = operations_of(context);
    ContainerOperationCall inner{&operations, &context->host, &container_jobs_linked(),
                                 &request,    nullptr,        call.result,
                                 call.error,  nullptr,        false};
    ContainerRecord record{};
    // The record is looked up at the time of the call, so an operation never runs on a container
    // that has since gone. Operations without this flag get a null record.
    if (row.needs_container) {
        if (!request.has_identifier) {
            bytebuf_set_error(call.error, "%s", kIdentifier);
            return false;
        }
        if (!container_find(context->host, request.identifier, record, call.error)) {
            bytebuf_set_error(call.error, "%s", kMissing);
            return false;
        }
        inner.record = &record;
    }
    bool ok = row.run(inner);
    // Only a successful operation on a container tells the host that something changed.
    if (ok && row.needs_container) ctrhost_notify_changed(context->host);
    // Unlike the configuration list, no document is passed on from here, so it is freed at once.
    // The record is cleared only after the run, because inner points at it.
    value_free(inner.document);
    container_record_clear(record);
    return ok;
}

bool run_request(ContainerHostContext* context, EndpointCall& call) {
    const ContainerRequest& request = *call.request;
    // A list changes nothing and its snapshot shows distributions too, so it is answered for a
    // distribution's identifier as for any other.
    bool read_only = is(request.operation, "list") || is(request.operation, "checkRuntimes");
    std::string distribution;
    // The identifier decides the path: "stop" with a present distribution's identifier goes to
    // ctrhost_distribution_operation, with a container's to run_dispatched. Without an identifier
    // the dispatcher is used too.
    bool wsl = !read_only && request.has_identifier &&
               distribution_find(context, request.identifier, distribution);
    if (!wsl) return run_dispatched(context, call);
    return ctrhost_distribution_operation(context, request, distribution.c_str(), call.error);
}

// The reply bytes of a finished call; false only when they cannot be encoded.
bool reply_of(ContainerHostContext* context, const EndpointCall& call, bool ok, ByteBuffer& out) {
    // An empty error becomes null, and ctrhost_reply_write then puts in its general failure text.
    const char* message = call.error->length ? call.error->c_str() : nullptr;
    if (!ok) return ctrhost_reply_write(false, message, nullptr, nullptr, 0, out);
    // Tested before the snapshot rule, as "list" would otherwise attach the full snapshot in place
    // of the configuration document.
    if (call.configuration_only) {
        ByteBuffer document;
        bool encoded =
            ctrhost_snapshot_bytes_of(call.document, document) &&
            ctrhost_reply_write(true, nullptr, call.result, document.data, document.length, out);
        bytebuf_free(document);
        return encoded;
    }
    if (!ctrhost_operation_attaches_snapshot(call.request->operation))
        return ctrhost_reply_write(true, nullptr, call.result, nullptr, 0, out);
    // Works on its own copy, which is freed whether or not the reply could be written.
    ByteBuffer snapshot;
    bool encoded =
        ctrhost_snapshot_copy(context, snapshot) &&
        ctrhost_reply_write(true, nullptr, call.result, snapshot.data, snapshot.length, out);
    bytebuf_free(snapshot);
    return encoded;
}

} // namespace

bool ctrhost_container_reply(ContainerHostContext* context, const uint8_t* message, uint64_t length,
                             ByteBuffer& reply) {
    ContainerRequest request;
    ByteBuffer error;
    // A message that cannot be parsed still gets a proper failure reply, so the caller sees true
    // and sends status 200.
    if (!container_request_parse(message, length, request, &error))
        return ctrhost_reply_write(false, error.c_str(), nullptr, nullptr, 0, reply);
    ValuePtr result(value_new_object());
    // Borrows the request, result and error of this function, so the call must not outlive it.
    EndpointCall call{&request, result.get(), &error, nullptr, false};
    const char* op = request.operation;
    // The two read-only operations skip the lock and so do not wait behind a long start, stop or
    // cleanup.
    bool locked = !is(op, "list") && !is(op, "checkRuntimes");
    if (locked) EnterCriticalSection(&context->operation_lock);
    // With no result object the operation is not started at all, so running out of memory here
    // leaves the containers as they were.
    bool ok = result && run_request(context, call);
    if (!result) bytebuf_set_error(&error, "Out of memory.");
    if (locked) LeaveCriticalSection(&context->operation_lock);
    // Every change is followed by a discovery pass; a list changes nothing. The snapshot that
    // the reply carries already shows the change.
    if (ok && !is(op, "list")) {
        // Must come before reply_of, which copies the snapshot; in the other order the client
        // would get the state from before its change. A failed operation skips all three steps, as
        // its reply carries no snapshot.
        ctrhost_snapshot_rebuild(context);
        ctrhost_wake_discovery(context);
        ctrhost_request_discovery(context);
    }
    bool encoded = reply_of(context, call, ok, reply);
    // Freed only after reply_of has encoded it. The request is cleared last for the same reason:
    // reply_of still reads its operation name.
    value_free(call.document);
    container_request_clear(request);
    return encoded;
}

bool ctrhost_snapshot_bytes_of(const ValueNode* document, ByteBuffer& out) {
    // Any earlier content goes first, so a null document leaves the buffer empty and returns
    // false.
    bytebuf_free(out);
    return document && qrwv_encode(document, out);
}

void ctrhost_container_request(ContainerHostContext* context, PipeStream& stream,
                               const HttpRequest& request) {
    ByteBuffer reply;
    // A failed operation is a normal reply with status 200 and its message inside; status 500 is
    // left for a reply whose bytes could not be made.
    if (ctrhost_container_reply(context, request.body.data, request.body.length, reply))
        http_send_bytes(stream, &request, 200, "application/octet-stream", reply.data,
                        reply.length);
    else
        http_send_text(stream, &request, 500, kEncode);
    bytebuf_free(reply);
}
