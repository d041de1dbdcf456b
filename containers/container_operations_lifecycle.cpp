// The operations on a container's runtime: start, restart, stop, delete and updateResources.
#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_create_arguments.h"
#include "containers/container_error.h"
#include "containers/container_operations.h"
#include "containers/container_resources.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Shown when start or restart finds an attached container missing; managed ones are rebuilt
// instead.
const char* const kAbsentAttached =
    "The attached container is not currently available. Quern Haven will reconnect when its "
    "runtime reappears.";
const char* const kVolumes = "Could not remove the container's volumes.";
// Twenty checks have nineteen pauses between them, so the pauses add up to at most 9.5 seconds, on
// top of the time the state queries take.
constexpr int kAbsentPolls = 20;
constexpr uint64_t kAbsentPollMs = 500;
constexpr uint64_t kDetailLimit = 400;

// A host without the callback, or one that answers null, reads as "unavailable" and not as
// "absent". The difference matters: only "absent" makes a start turn into a rebuild or ends the
// wait after a removal.
const char* runtime_state(const ContainerHost& host, const ContainerRecord& record) {
    const char* state =
        host.ctrhost_runtime_state ? host.ctrhost_runtime_state(host.context, &record) : nullptr;
    return state ? state : "unavailable";
}

bool is_absent(const ContainerHost& host, const ContainerRecord& record) {
    return std::strcmp(runtime_state(host, record), "absent") == 0;
}

// The array starts out zeroed and at most 11 of its 12 places are filled, so the argument list
// always ends in a null pointer. Words past the eleventh are not passed on; the longest command
// here, the resource update, has 8. The words are not copied, so their buffers must live until the
// call returns.
bool run_collect(const RuntimeProvider& provider, std::initializer_list<const char*> words,
                 ByteBuffer& output) {
    const char* arguments[12] = {};
    size_t n = 0;
    for (const char* word : words)
        if (n < 11) arguments[n++] = word;
    return provider_run_capture(provider, arguments, &output);
}

// "stop" with the stop timeout when the runtime has one.
bool run_stop(const RuntimeProvider& provider, const char* name, ByteBuffer& output) {
    if (provider.supports_stop_timeout)
        return run_collect(provider, {"stop", "--time", "30", name}, output);
    return run_collect(provider, {"stop", name}, output);
}

// Start and restart come here when the runtime no longer knows the container, so there is nothing
// to start. Only a managed container is rebuilt; for an attached one the call fails and leaves its
// record as it is.
bool rebuild_absent(ContainerOperationCall& call) {
    if (!(call.record->flags & container_record_managed)) {
        bytebuf_set_error(call.error, "%s", kAbsentAttached);
        return false;
    }
    return container_op_rebuild(call);
}

// Every persistent data volume of the container that the runtime has is removed.
bool remove_volumes(const ContainerHost& host, const ContainerRecord& record, ByteBuffer* error) {
    ContainerProviderHold hold(host, record.provider, &record);
    if (!hold.open) {
        bytebuf_set_error(error, "%s", container_runtime_unavailable);
        return false;
    }
    const RuntimeProvider& provider = hold.provider;
    // Without a loader or a stored configuration there are no entries to walk, and the function
    // succeeds with nothing removed.
    ValuePtr configuration(provider.provider_configuration_load
                               ? provider.provider_configuration_load(provider.context, record.id)
                               : nullptr);
    const ValueNode* entries =
        configuration ? value_object_get(configuration.get(), "persistentData") : nullptr;
    for (uint64_t i = 0; entries && entries->kind == ValueKind::Array && i < entries->array.count;
         i++) {
        ValueText data_id(value_object_get_string(entries->array.items[i], "id"));
        std::string volume;
        // An entry that yields no volume name stops the deletion, because going on would drop the
        // record while a volume might still exist.
        if (!data_id || !container_volume_name(record.id, data_id.get(), volume)) {
            bytebuf_set_error(error, "%s", kVolumes);
            return false;
        }
        ByteBuffer ignored;
        // A failed inspect is taken to mean that the volume does not exist. This lets a deletion
        // that stopped halfway be repeated: the volumes removed the first time are passed over.
        if (!run_collect(provider, {"volume", "inspect", volume.c_str()}, ignored)) continue;
        if (!run_collect(
                provider,
                {"volume", provider.remove_verb ? provider.remove_verb : "rm", volume.c_str()},
                ignored)) {
            bytebuf_set_error(error, "%s", kVolumes);
            return false;
        }
    }
    return true;
}

// The runtime container is stopped and removed, then waited for until the runtime no longer
// knows it (at most 20 polls, 500 ms apart).
void remove_runtime_container(const ContainerHost& host, const ContainerRecord& record) {
    {
        // The hold has a block of its own so that it ends before the polling below. A provider
        // that does not open is not reported here; remove_volumes, which runs next, opens it again
        // and returns the error.
        ContainerProviderHold hold(host, record.provider, &record);
        if (hold.open) {
            char buffer[container_runtime_name_size];
            const char* name = ctrhost_runtime_name_of(host, record, buffer);
            ByteBuffer ignored;
            // Neither result is looked at. Stopping may fail simply because the container is not
            // running, and the forced removal is tried all the same.
            run_stop(hold.provider, name, ignored);
            const char* verb = hold.provider.remove_verb ? hold.provider.remove_verb : "rm";
            run_collect(hold.provider, {verb, "--force", name}, ignored);
        }
    }
    // Running out of polls is not an error: the function returns nothing and the deletion moves on
    // to the volumes. There is no pause after the last poll, since no check would follow it.
    for (int poll = 0; poll < kAbsentPolls; poll++) {
        if (is_absent(host, record)) return;
        if (poll + 1 < kAbsentPolls && host.ctrhost_sleep_ms)
            host.ctrhost_sleep_ms(host.context, kAbsentPollMs);
    }
}

// The last step for both kinds of container. A host that cannot remove records counts as a
// failure, as the container would otherwise be reported deleted and still be listed. The stored
// state is reset only once the record is gone.
bool forget(const ContainerHost& host, const ContainerRecord& record, ByteBuffer* error) {
    if (!host.ctrhost_record_remove ||
        !host.ctrhost_record_remove(host.context, record.id, error)) {
        bytebuf_set_error(error, "Could not remove the container record.");
        return false;
    }
    if (host.ctrhost_state_set) host.ctrhost_state_set(host.context, record.id, nullptr, nullptr);
    return true;
}

// The order matters. The runtime container goes first because a volume or image still in use by it
// may refuse removal. The volumes come before the configuration is deleted, because their names
// are worked out from its "persistentData" entries. The record goes last, so a failure in any
// checked step leaves it in place and the deletion can be asked for again.
bool delete_managed(const ContainerHost& host, const ContainerRecord& record, ByteBuffer* error) {
    remove_runtime_container(host, record);
    if (!remove_volumes(host, record, error)) return false;
    if (!host.ctrhost_image_remove ||
        !host.ctrhost_image_remove(host.context, &record, record.provider, error))
        return false;
    ctrhost_notify_image_removed(host, record.provider);
    // From here to the record, the steps are optional: a host may lack these callbacks, and no
    // result is checked.
    if (host.ctrhost_configuration_delete)
        host.ctrhost_configuration_delete(host.context, record.id);
    ValueText folder(host.ctrhost_container_folder
                         ? host.ctrhost_container_folder(host.context, &record, 0)
                         : nullptr);
    if (folder && host.ctrhost_tree_remove) host.ctrhost_tree_remove(host.context, folder.get());
    return forget(host, record, error);
}

// Notes in the stored configuration what the running container now has. Without both callbacks, or
// without a "realized" object to update, nothing is written.
void realized_resources_set(const RuntimeProvider& provider, const char* id, uint32_t cpus,
                            uint32_t memory_mb) {
    if (!provider.provider_configuration_load || !provider.provider_configuration_save) return;
    // The lock spans load, change and save. If it were released in between, a change saved by
    // another holder of this mutex would be overwritten with the older copy.
    std::lock_guard<std::mutex> guard(container_configuration_mutex());
    ValuePtr configuration(provider.provider_configuration_load(provider.context, id));
    ValueNode* realized =
        configuration ? value_object_get(configuration.get(), "realized") : nullptr;
    if (!realized || realized->kind != ValueKind::Object) return;
    value_object_set_int(realized, "cpus", cpus);
    value_object_set_int(realized, "memoryInMB", memory_mb);
    provider.provider_configuration_save(provider.context, id, configuration.get());
}

// The trimmed output cut to 400 bytes, bytes that start no character replaced.
ValueNode* resources_detail(const ByteBuffer& output) {
    const char* text = output.c_str();
    uint64_t start = 0, end = output.length;
    // Blank means a space or one of the control characters from tab to carriage return. Output
    // made only of these leaves start equal to end, which gives an empty text.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (start < end && space(text[start]))
        start++;
    while (end > start && space(text[end - 1]))
        end--;
    // The limit applies after trimming: 450 bytes with 10 blanks in front leave 440, of which 400
    // are kept. The cut counts bytes and may split a character, hence the lossy constructor.
    uint64_t length = end - start > kDetailLimit ? kDetailLimit : end - start;
    return value_new_string_lossy(text + start, length);
}

} // namespace

// Serves both start and restart, told apart by the operation's name in the request. An absent
// container is handed to the rebuild before a provider is opened; otherwise the runtime command
// runs, the optional wait follows, and the host is told last.
bool container_op_start(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    const ContainerRecord& record = *call.record;
    bool restart = std::strcmp(call.request->operation, "restart") == 0;
    if (is_absent(host, record)) return rebuild_absent(call);
    ContainerProviderHold hold(host, record.provider, &record);
    if (!hold.open) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        return false;
    }
    const RuntimeProvider& provider = hold.provider;
    char buffer[container_runtime_name_size];
    const char* name = ctrhost_runtime_name_of(host, record, buffer);
    ByteBuffer output;
    if (!run_collect(provider, {restart ? "restart" : "start", name}, output)) {
        container_op_output_error(call.error, output);
        return false;
    }
    // A restart ends the previous run, so the host hears "stopped" before "started". It is told
    // only after the command succeeded; a refused restart reports neither.
    if (restart && host.ctrhost_container_stopped)
        host.ctrhost_container_stopped(host.context, record.id);
    // The command may return before the container is ready. When the provider can wait, "started"
    // is reported only after that wait succeeds, and its output becomes the error if it fails.
    if (provider.provider_wait_started) {
        ByteBuffer waited;
        if (!provider.provider_wait_started(provider.context, name, &waited)) {
            container_op_output_error(call.error, waited);
            return false;
        }
    }
    if (host.ctrhost_container_started) host.ctrhost_container_started(host.context, record.id);
    return true;
}

bool container_op_stop(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    const ContainerRecord& record = *call.record;
    bool ok = false;
    {
        ContainerProviderHold hold(host, record.provider, &record);
        if (!hold.open) {
            bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        } else {
            char buffer[container_runtime_name_size];
            ByteBuffer output;
            ok = run_stop(hold.provider, ctrhost_runtime_name_of(host, record, buffer), output);
            if (!ok) container_op_output_error(call.error, output);
        }
    }
    // The host is told even when the stop failed or the provider did not open, so this call does
    // not prove that the container is down. The result carries that answer.
    if (host.ctrhost_container_stopped) host.ctrhost_container_stopped(host.context, record.id);
    return ok;
}

// The operation lock is held from the first notice to the last, and both outcomes reach the single
// unlock at the end. The record in the call must outlive its removal from the registry, because
// its id is still read afterwards.
bool container_op_delete(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    const ContainerRecord& record = *call.record;
    if (host.ctrhost_operation_lock) host.ctrhost_operation_lock(host.context);
    if (host.ctrhost_container_stopped) host.ctrhost_container_stopped(host.context, record.id);
    // An attached container belongs to whoever made it: it is only forgotten.
    bool ok = (record.flags & container_record_managed) ? delete_managed(host, record, call.error)
                                                        : forget(host, record, call.error);
    if (ok && host.ctrhost_container_deleted)
        host.ctrhost_container_deleted(host.context, record.id);
    if (host.ctrhost_operation_unlock) host.ctrhost_operation_unlock(host.context);
    return ok;
}

// Saves the new limits first and then tries to apply them to the existing container. A runtime
// that cannot or will not apply them does not fail the operation; "resourcesApplied" in the result
// tells the caller which case it was.
bool container_op_update_resources(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    if (!container_op_require_managed(call)) return false;
    ContainerRecord& record = *call.record;
    uint32_t cpus = 0, memory = 0;
    if (!container_resources_read(host, record.provider, call.request->arguments, cpus, memory,
                                  call.error))
        return false;
    record.cpus = cpus;
    record.memory_mb = memory;
    if (!host.ctrhost_record_save || !host.ctrhost_record_save(host.context, &record, call.error)) {
        bytebuf_set_error(call.error, "Could not save the container record.");
        return false;
    }
    bool in_place = host.ctrhost_provider_updates_resources &&
                    host.ctrhost_provider_updates_resources(host.context, record.provider);
    // With no container to change, or a provider that cannot change one in place, the saved record
    // is all there is to do, and this counts as success.
    if (!in_place || is_absent(host, record))
        return value_object_set_bool(call.result, "resourcesApplied", false);
    ContainerProviderHold hold(host, record.provider, &record);
    if (!hold.open) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        return false;
    }
    // The record keeps the numbers as requested, while the runtime gets the effective ones for
    // this provider.
    uint32_t e = ctrhost_effective_cpus(host, record.provider, cpus);
    uint32_t m = ctrhost_effective_memory(host, record.provider, memory);
    char cpu_text[16], memory_text[24], swap_text[24];
    std::snprintf(cpu_text, sizeof cpu_text, "%u", e);
    std::snprintf(memory_text, sizeof memory_text, "%um", m);
    // The swap option takes memory and swap together, so twice the memory allows as much swap as
    // memory: 2048 gives "2048m" and "4096m". The 2ull makes the product 64 bits wide, so large
    // values do not wrap.
    std::snprintf(swap_text, sizeof swap_text, "%llum", 2ull * m);
    char buffer[container_runtime_name_size];
    const char* name = ctrhost_runtime_name_of(host, record, buffer);
    ByteBuffer output;
    bool applied = run_collect(
        hold.provider,
        {"update", "--cpus", cpu_text, "--memory", memory_text, "--memory-swap", swap_text, name},
        output);
    value_object_set_bool(call.result, "resourcesApplied", applied);
    // A refused update puts the runtime's output in the result and leaves the call's error unset.
    if (!applied) return value_object_set(call.result, "resourcesDetail", resources_detail(output));
    // Reached only after the runtime accepted the values, so "realized" keeps describing the
    // container as it is.
    realized_resources_set(hold.provider, record.id, e, m);
    return true;
}
