// The operation table, the common flow of every container request and the snapshot that
// follows most of them.
#include "containers/container_operations.h"

#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_error.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Runs one container request from raw bytes to finished reply. The parsed operation code picks a
// row of the table, the row decides whether a container record is looked up first, and the row's
// function then fills the shared call with a result, an error or a document. After the function
// returns, even when it failed, a snapshot of all containers and providers is usually built, and
// the reply takes either the error or the result with a document or snapshot. Ownership moves by
// hand between value trees, so the order of the cleanup steps matters. The helpers at the end
// serve the operation functions.
const char* const kIdentifier = "The container identifier is invalid.";
const char* const kUnsupported = "This container operation is not supported on this server.";
const char* const kOutOfMemory = "Out of memory.";

// Codes index this table; rows without a function are the operations this server does not run.
const ContainerOperationRow kRows[container_operation_count] = {
    {"list", false, true, container_op_list},
    {"checkRuntimes", false, true, container_op_check_runtimes},
    {"containerStorage", false, true, container_op_storage},
    {"cleanContainerStorage", false, true, container_op_storage},
    {"cleanContainerBuildCache", false, true, container_op_storage},
    {"create", false, true, container_op_create},
    {"duplicate", true, true, container_op_duplicate},
    {"changeRuntime", true, true, container_op_change_runtime},
    {"rename", true, true, container_op_rename},
    {"start", true, true, container_op_start},
    {"stop", true, true, container_op_stop},
    {"restart", true, true, container_op_start},
    {"delete", true, true, container_op_delete},
    {"mountFolder", true, true, container_op_mount_folder},
    {"unmountFolder", true, true, container_op_unmount_folder},
    {"chooseFolder", false, true, container_op_choose_folder},
    {"updateDockerfile", true, true, container_op_update_dockerfile},
    {"updateContainerConfiguration", true, true, container_op_update_configuration},
    {"updateResources", true, true, container_op_update_resources},
    {"rebuild", true, true, container_op_rebuild},
    {"startApp", true, true, container_op_start_app},
    {"stopApp", true, true, container_op_stop_app},
    {"restartApp", true, true, container_op_restart_app},
    {"appLogs", true, false, container_op_app_logs},
    {"publishSocket", false, false, container_op_publish_socket}, // does its own lookup
    {"prepareShare", true, true, container_op_prepare_share},
    {"beginImport", false, true, container_op_begin_import},
    {"cancelImport", false, true, container_op_cancel_import},
    {"finishImport", false, true, container_op_finish_import},
    {"supportImage", false, false, container_op_support_image},
    {"configure", true, false, container_op_configure},
};

// Covers a function that returned false without leaving a message. The result may point into
// `error`, so the buffer has to outlive its use.
const char* error_text(const ByteBuffer& error) {
    return error.length ? error.c_str() : container_op_failed;
}

// The plain summary: the record, its state document and the runtime's state.
ValueNode* plain_summary(const ContainerOperations& operations, const ContainerRecord& record) {
    const ContainerHost& host = *operations.host;
    ValuePtr state(host.ctrhost_state_load ? host.ctrhost_state_load(host.context, record.id)
                                           : nullptr);
    const char* runtime_state =
        host.ctrhost_runtime_state ? host.ctrhost_runtime_state(host.context, &record) : nullptr;
    // A copy, because the configured summary source is const and its host pointer must be the same
    // host that the state above was read from.
    ContainerSummarySource source = operations.summary;
    source.host = &host;
    return container_workspace_summary(
        source, record, state.get(), runtime_state ? runtime_state : "unavailable",
        "Quern Haven support will be verified when the container starts.");
}

// Builds one summary per record, in the order the host lists them. An empty array means no
// containers or an unreadable list, while null means that the snapshot as a whole has to fail.
ValueNode* workspaces_build(const ContainerOperations& operations, const ContainerJobs& jobs) {
    const ContainerHost& host = *operations.host;
    ValuePtr workspaces(value_new_array());
    if (!workspaces) return nullptr;
    ContainerRecord* records = nullptr;
    uint64_t count = 0;
    ByteBuffer ignored;
    // A list that cannot be read shows no containers; the operation's own answer stands.
    if (!host.ctrhost_records_list ||
        !host.ctrhost_records_list(host.context, &records, &count, &ignored)) {
        // Both are reset so that whatever the failed call left behind is neither walked nor freed
        // below.
        records = nullptr;
        count = 0;
    }
    for (uint64_t i = 0; i < count; i++) {
        // The detail job goes first; the plain summary stands in when the job is absent or answers
        // null, so one container without details still appears in the list.
        ValueNode* summary = jobs.detail ? jobs.detail(host, records[i]) : nullptr;
        if (!summary) summary = plain_summary(operations, records[i]);
        if (!summary || !value_array_push(workspaces.get(), summary)) {
            container_records_free(records, count);
            return nullptr;
        }
    }
    container_records_free(records, count);
    return workspaces.release();
}

// The hook's array is used as it is. Otherwise the array holds a single object for the configured
// provider, marked "ready" or "failed" by the host's availability check.
ValueNode* providers_build(const ContainerOperations& operations) {
    if (operations.provider_objects)
        if (ValueNode* given = operations.provider_objects(operations.context)) return given;
    const ContainerHost& host = *operations.host;
    const char* id = operations.summary.provider.id;
    ValuePtr providers(value_new_array());
    // Two outcomes share this return: null when the array could not be made, which fails the
    // snapshot, and an empty array when no provider is configured, which does not.
    if (!providers || !id) return providers.release();
    ByteBuffer detail;
    // A host without this slot counts as "failed", with an empty detail text.
    bool ready = host.ctrhost_provider_available &&
                 host.ctrhost_provider_available(host.context, id, 0, &detail);
    ValueNode* object =
        container_provider_object(host, operations.summary.provider, ready ? "ready" : "failed",
                                  detail.c_str(), operations.setup_url);
    if (!value_array_push(providers.get(), object)) return nullptr;
    return providers.release();
}

const ContainerJobs& jobs_of(const ContainerOperations& operations) {
    return operations.jobs ? *operations.jobs : container_jobs_linked();
}

// Needs a parsed request. Both ways to fail return false, and the function of the row is then not
// run.
bool look_up(ContainerOperationCall& call, ContainerRecord& record) {
    if (!call.request->has_identifier) {
        bytebuf_set_error(call.error, "%s", kIdentifier);
        return false;
    }
    return container_find(*call.host, call.request->identifier, record, call.error);
}

// Lends the record to the operation through `call.record` for the length of the run. The record
// lives on this stack frame, so an operation must not keep the pointer.
bool run_row(const ContainerOperationRow& row, ContainerOperationCall& call) {
    if (!row.run) {
        bytebuf_set_error(call.error, "%s", kUnsupported);
        return false;
    }
    ContainerRecord record{};
    if (row.needs_container) {
        if (!look_up(call, record)) return false;
        call.record = &record;
    }
    // The call does not carry the row, so a function that serves several rows, such as
    // container_op_start for "start" and "restart", has to look at the request to tell them apart.
    bool ok = row.run(call);
    // Sent after success, and just for rows that had their container looked up here. A row such as
    // "create" gets no notice from this place.
    if (ok && row.needs_container) ctrhost_notify_changed(*call.host);
    // Reset before the record is cleared, since the caller goes on using `call` afterwards.
    call.record = nullptr;
    container_record_clear(record);
    return ok;
}

bool reply_parse_failure(const ByteBuffer& error, ByteBuffer& reply) {
    return container_reply_build(error.length ? error.c_str() : "The container request is invalid.",
                                 nullptr, nullptr, reply);
}

} // namespace

// A code past the end of the table gives row 0, "list", instead of a read outside the array.
const ContainerOperationRow& container_operation_row(uint16_t code) {
    return kRows[code < container_operation_count ? code : 0];
}

// The order is fixed: workspaces are built, shown to the endpoint hook in their plain form, and
// only then changed into the web form. Until the last step `workspaces` is a bare pointer that the
// snapshot does not own, so the failures in between free it by hand.
ValueNode* container_snapshot_build(const ContainerOperations& operations, bool web_form) {
    ValuePtr snapshot(value_new_object());
    if (!snapshot) return nullptr;
    ValueNode* workspaces = workspaces_build(operations, jobs_of(operations));
    if (!workspaces) return nullptr;
    if (operations.publish_endpoints) operations.publish_endpoints(operations.context, workspaces);
    ValueNode* providers = providers_build(operations);
    if (!value_object_set(snapshot.get(), "providers", providers) || !providers) {
        value_free(workspaces);
        return nullptr;
    }
    if (web_form) {
        // The folder may be null and is passed on as such; it is released here whether or not the
        // conversion succeeds.
        char* folder =
            operations.web_icon_folder ? operations.web_icon_folder(operations.context) : nullptr;
        bool complete = container_snapshot_web_form(*operations.host, folder, workspaces);
        std::free(folder);
        if (!complete) {
            value_free(workspaces);
            return nullptr;
        }
    }
    // No value_free on failure here: once handed to value_object_set, the node is no longer this
    // function's to release.
    if (!value_object_set(snapshot.get(), "workspaces", workspaces)) return nullptr;
    return snapshot.release();
}

bool container_operation_run(const ContainerOperations& operations, const uint8_t* message,
                             uint64_t length, ByteBuffer& reply) {
    ContainerRequest request;
    ByteBuffer error;
    if (!container_request_parse(message, length, request, &error))
        return reply_parse_failure(error, reply);
    const ContainerOperationRow& row = container_operation_row(request.operation_code);
    // Made before dispatch so that an operation can write to `call.result` without testing it for
    // null.
    ValuePtr result(value_new_object());
    if (!result) {
        container_request_clear(request);
        return container_reply_build(kOutOfMemory, nullptr, nullptr, reply);
    }
    // Filled by position, so it must follow the field order of ContainerOperationCall.
    // `no_snapshot` is left out and therefore starts as false.
    ContainerOperationCall call{&operations, operations.host, &jobs_of(operations),
                                &request,    nullptr,         result.get(),
                                &error,      nullptr};
    bool ok = run_row(row, call);
    // Taken over at once, so a document set by an operation that then failed is released too.
    ValuePtr document(call.document);
    ValuePtr snapshot;
    // The snapshot is made whatever the outcome: it also republishes the containers' endpoints.
    bool wanted = row.run && row.snapshot && !call.no_snapshot;
    // The web form needs option bit 0 and a successful operation. The options are read here,
    // before the request is cleared.
    if (wanted) snapshot.reset(container_snapshot_build(operations, ok && (request.options & 1u)));
    bool web_failed = wanted && !snapshot;
    container_request_clear(request);
    // The operation's own error comes before a failed snapshot: when both went wrong, the reply
    // carries the operation's message.
    if (!ok) return container_reply_build(error_text(error), nullptr, nullptr, reply);
    if (web_failed) return container_reply_build(kOutOfMemory, nullptr, nullptr, reply);
    // A document wins over the snapshot. For a row without a snapshot, such as "appLogs", both can
    // be null and the reply holds just the result.
    return container_reply_build(nullptr, result.get(), document ? document.get() : snapshot.get(),
                                 reply);
}

// A call without a record is refused like an unmanaged container.
bool container_op_require_managed(ContainerOperationCall& call) {
    if (call.record && (call.record->flags & container_record_managed)) return true;
    bytebuf_set_error(call.error, "%s", container_op_unmanaged);
    return false;
}

// Trims spaces and the bytes from tab to carriage return at both ends. For "\n  no space left\n"
// start becomes 3 and end 16, so 13 characters are kept.
void container_op_output_error(ByteBuffer* error, const ByteBuffer& output) {
    const char* text = output.c_str();
    uint64_t start = 0, end = output.length;
    while (start < end && (text[start] == ' ' || (text[start] >= '\t' && text[start] <= '\r')))
        start++;
    while (end > start &&
           (text[end - 1] == ' ' || (text[end - 1] >= '\t' && text[end - 1] <= '\r')))
        end--;
    if (start == end) {
        bytebuf_set_error(error, "%s", container_op_failed);
        return;
    }
    // The precision cuts off the trailing whitespace, which is still present in the buffer.
    bytebuf_set_error(error, "%.*s", static_cast<int>(end - start), text + start);
}

// Reads the state anew on every call. A missing loader, a missing state, or a member that is
// absent, empty or not a string all count as not transient.
bool container_op_is_transient(const ContainerHost& host, const ContainerRecord& record) {
    if (!host.ctrhost_state_load) return false;
    ValuePtr state(host.ctrhost_state_load(host.context, record.id));
    const ValueNode* member = state ? value_object_get(state.get(), "transientState") : nullptr;
    return member && member->kind == ValueKind::String && member->data.length > 0;
}
