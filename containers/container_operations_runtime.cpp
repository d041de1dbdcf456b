// The operations on the environment as a whole: list (and its configuration-only form), the
// runtime check, the storage hand-offs and the support image.
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_operations.h"

#include <cstdlib>

namespace {

// Only a real boolean true counts. A missing member, the number 1 or the text "true" all read as
// false.
bool argument_true(const ValueNode* arguments, const char* key) {
    const ValueNode* member = value_object_get(arguments, key);
    return member && member->kind == ValueKind::Bool && member->flag;
}

// The runtime descriptor of the definition's base image (the default one when it has none).
bool set_runtime(const ContainerHost& host, const ContainerRecord& record, ValueNode* workspace) {
    const ValueNode* definition = value_object_get(workspace, "definition");
    ValueText base(definition ? value_object_get_string(definition, "baseImage") : nullptr);
    // A null descriptor makes the function return false, so the caller drops the whole workspace
    // instead of listing it without "runtime".
    ValueNode* runtime = ctrhost_runtime_descriptor(host, record.provider, base.get());
    return runtime && value_object_set(workspace, "runtime", runtime);
}

// {"workspaces": [W]} with the record's values and its definition members.
bool configuration_only(ContainerOperationCall& call) {
    // Describes one managed container without opening its runtime provider here. The record is
    // local, and every path after a successful lookup passes the one place that clears it.
    const ContainerHost& host = *call.host;
    if (!call.request->has_identifier) {
        bytebuf_set_error(call.error, "The container identifier is invalid.");
        return false;
    }
    // Zeroed because container_find clears the target before moving the match into it, and
    // clearing frees its pointers. A failed lookup leaves it empty, so the early return has
    // nothing to release.
    ContainerRecord record{};
    if (!container_find(host, call.request->identifier, record, call.error)) return false;
    // The managed check reads the record through the call. The pointer is taken back right after,
    // since it would otherwise outlive this local variable.
    call.record = &record;
    bool ok = container_op_require_managed(call);
    call.record = nullptr;
    ValuePtr workspace(ok ? value_new_object() : nullptr);
    if (ok && !workspace) bytebuf_set_error(call.error, "Out of memory.");
    if (workspace) {
        HostLimits limits = ctrhost_limits(host, record.provider);
        ValueNode* w = workspace.get();
        value_object_set_text(w, "id", record.id);
        value_object_set_text(w, "name", record.display_name);
        // Zero in the record means that no value of its own was set, so the provider's default is
        // shown: 0 with a default of 4 is listed as 4.
        value_object_set_int(w, "cpus", record.cpus ? record.cpus : limits.default_cpus);
        value_object_set_int(w, "memoryInMB",
                             record.memory_mb ? record.memory_mb : limits.default_memory_mb);
        value_object_set_bool(w, "ownsContainer", true);
        value_object_set_text(w, "managementKind", "managed");
        // A missing summary function is treated like a failing one, with the same message.
        ok = call.jobs->definition_summary &&
             call.jobs->definition_summary(host, record, workspace.get());
        if (!ok) bytebuf_set_error(call.error, "The Dockerfile could not be read.");
        if (ok) ok = set_runtime(host, record, workspace.get());
    }
    container_record_clear(record);
    if (!ok) return false;
    ValuePtr document(value_new_object());
    ValueNode* list = value_new_array();
    // The order decides who frees the workspace. release() runs only when the earlier conditions
    // have passed, so if the document or list cannot be made, the workspace still belongs to its
    // pointer and is freed on return.
    if (!document || !value_object_set(document.get(), "workspaces", list) || !list ||
        !value_array_push(list, workspace.release())) {
        bytebuf_set_error(call.error, "Out of memory.");
        return false;
    }
    // Ownership of the document passes to the call.
    call.document = document.release();
    return true;
}

} // namespace

// A plain list has nothing to do here and just succeeds. The configuration-only form sets
// no_snapshot before the lookup, so the flag is set even when that fails.
bool container_op_list(ContainerOperationCall& call) {
    if (!argument_true(call.request->arguments, "configurationOnly")) return true;
    call.no_snapshot = true;
    return configuration_only(call);
}

bool container_op_check_runtimes(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    // Each provider is asked again past any cached answer; an unavailable one is no failure
    // of the check, the snapshot shows its state.
    for (uint64_t i = 0; i < host.provider_count && host.provider_ids; i++)
        if (host.ctrhost_provider_available)
            host.ctrhost_provider_available(host.context, host.provider_ids[i], 1, nullptr);
    return true;
}

// The table's function writes its answer straight into the call's result and error; an empty entry
// in the table fails the operation.
bool container_op_storage(ContainerOperationCall& call) {
    if (!call.jobs->storage_request) {
        bytebuf_set_error(call.error, "%s", container_op_failed);
        return false;
    }
    return call.jobs->storage_request(*call.host, call.request->arguments, call.result,
                                      call.request->operation, call.error);
}

// The request has to name a provider, as ctrhost_provider_required refuses an empty one and picks
// no substitute. Availability is asked afresh before the operation lock is taken, so an
// unavailable runtime is turned away without waiting for other work.
bool container_op_support_image(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    ValueText requested(value_object_get_string(call.request->arguments, "runtimeProviderID"));
    const char* provider_id = ctrhost_provider_required(host, requested.get(), call.error);
    if (!provider_id) return false;
    if (!host.ctrhost_provider_available ||
        !host.ctrhost_provider_available(host.context, provider_id, 1, call.error)) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        return false;
    }
    const ContainerOperations& operations = *call.operations;
    // From here until the unlock no path returns early; failures are only noted in ok, so the lock
    // is released in each case.
    if (host.ctrhost_operation_lock) host.ctrhost_operation_lock(host.context);
    RuntimeProvider provider;
    bool opened = ctrhost_provider_create(host, provider_id, nullptr, 0, provider);
    // Two separate answers: ok says whether the call succeeded, built whether an image was made.
    // Success with built still false is a normal outcome, reported as "built": false.
    bool built = false;
    bool ok = false;
    if (!opened) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
    } else {
        ByteBuffer output;
        ok = operations.support_image_ensure &&
             operations.support_image_ensure(operations.context, provider, &built, &output);
        if (!ok) container_op_output_error(call.error, output);
        // Freed only in this branch, because the other one never got a provider.
        ctrhost_provider_free(host, provider);
    }
    if (host.ctrhost_operation_unlock) host.ctrhost_operation_unlock(host.context);
    if (!ok) return false;
    // Sent after the lock is released, and only when a build took place.
    if (built) ctrhost_notify_image_removed(host, provider_id);
    return value_object_set_bool(call.result, "built", built);
}
