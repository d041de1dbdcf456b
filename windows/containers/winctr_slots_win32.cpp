// Host slots 0 to 28: providers, records, names, folders, state, images, notices, jobs and
// locks.
#include "windows/containers/winctr_slots_win32.h"
#include "common/log.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_record.h"
#include "containers/container_request.h"
#include "windows/containers/winctr_bridge_win32.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_inventory_win32.h"
#include "windows/containers/winctr_provider_win32.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_runtime_listing.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/containers/winctr_snapshot_win32.h"
#include "windows/host/host_activity_win32.h"
#include "windows/host/win_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 4 MiB, measured on the encoded document.
constexpr uint64_t state_document_limit = 4194304;

ContainerHostContext* of(void* context) {
    return static_cast<ContainerHostContext*>(context);
}

// Kind 0 is the answer for a provider this host does not offer; the slots below test for it before
// they use the kind.
bool is_offered(const char* provider) {
    return winctr_provider_kind(provider) != 0;
}

const char* winslot_display_name(void*, const char* provider) {
    return winctr_provider_display_name(provider);
}

} // namespace

// Asks the runtime itself by running one of its commands. Docker must answer and also report a
// Linux engine, since an engine set to Windows containers answers too; for the other runtime a
// successful listing is enough. Kind comes from winctr_provider_kind and is compared with
// PROGRAM_DOCKER here but with WORKSPACE_DOCKER elsewhere, so both constants must keep the same
// number.
bool winslot_runtime_check(ContainerHostContext* context, int kind) {
    ByteBuffer output;
    bool ok;
    if (kind == PROGRAM_DOCKER) {
        const char* arguments[] = {"info", "--format", "{{.OSType}}", nullptr};
        ok = process_run(context, arguments, &output, PROGRAM_DOCKER, nullptr, nullptr) &&
             winctr_engine_runs_linux(reinterpret_cast<const char*>(output.data), output.length);
    } else {
        const char* arguments[] = {"list", "--all", "--format", "json", nullptr};
        ok = process_run(context, arguments, &output, PROGRAM_WSLC, nullptr, nullptr);
    }
    bytebuf_free(output);
    return ok;
}

namespace {

// With refresh a command runs and its result is stored for later calls; without it only the stored
// flag is read, which starts no process but may be out of date. Kind 0 is turned away first
// because kind is the index into the flags.
bool winslot_available(void* context, const char* provider, int refresh, ByteBuffer* error) {
    int kind = winctr_provider_kind(provider);
    if (kind == 0) {
        bytebuf_set_error(error, "This container runtime is not available on this computer.");
        return false;
    }
    bool available;
    if (refresh) {
        available = winslot_runtime_check(of(context), kind);
        of(context)->runtime_available[kind].store(available ? 1 : 0);
    } else {
        available = of(context)->runtime_available[kind].load() != 0;
    }
    if (!available) {
        bytebuf_set_error(error, "%s is not running. Start it, then try again.",
                          winctr_provider_display_name(provider));
    }
    return available;
}

// No limits are looked up: known and both maxima stay 0. The defaults of 4 CPUs and 8192 MB are
// repeated in winslot_record_save and must change together with it.
HostLimits winslot_limits(void*, const char*) {
    HostLimits limits;
    limits.known = 0;
    limits.default_cpus = 4;
    limits.max_cpus = 0;
    limits.default_memory_mb = 8192;
    limits.max_memory_mb = 0;
    return limits;
}

bool winslot_updates_resources(void*, const char* provider) {
    return provider && std::strcmp(provider, "docker") == 0;
}

// Fills the caller's struct, which has to go back through winslot_provider_close. On false it was
// not touched.
bool winslot_provider_open(void* context, const char* provider, const char* id, int report,
                           RuntimeProvider* out) {
    int kind = winctr_provider_kind(provider);
    if (kind == 0 || !out) return false;
    winprov_fill(of(context), kind, id, report, *out);
    return true;
}

void winslot_provider_close(void*, RuntimeProvider* provider) {
    if (provider) winprov_release(*provider);
}

// Both outputs are cleared first, so a failure leaves null and 0. The list may be shorter than the
// registry's, because records of providers not offered here are left out without an error.
bool winslot_records_list(void*, ContainerRecord** out, uint64_t* count, ByteBuffer* error) {
    *out = nullptr;
    *count = 0;
    std::vector<RegistryRecordEntry> entries;
    if (!winrec_list(nullptr, entries)) {
        bytebuf_set_error(error, "Could not read the container registry.");
        return false;
    }
    // The extra element keeps the allocation from being 0 bytes when the registry is empty.
    auto* records =
        static_cast<ContainerRecord*>(win_xmalloc(sizeof(ContainerRecord) * (entries.size() + 1)));
    uint64_t n = 0;
    for (const auto& entry : entries) {
        if (!is_offered(entry.provider.c_str())) continue;
        // n moves on only after a conversion that worked, so the next entry reuses a failed slot
        // and the list has no gaps. Of 5 entries, one with an unknown provider and one with a bad
        // id, 3 come out with count 3.
        if (winrec_to_container_record(entry, records[n])) ++n;
    }
    *out = records;
    *count = n;
    return true;
}

// Writes the registry first and touches the workspace in memory only after that succeeded, so a
// failed save leaves the two as they were. Null texts are saved as empty ones.
bool winslot_record_save(void* context, const ContainerRecord* record, ByteBuffer* error) {
    if (!record || !is_offered(record->provider)) {
        bytebuf_set_error(error, "Could not save the container record.");
        return false;
    }
    RegistryRecordEntry entry;
    entry.id = record->id;
    entry.display_name = record->display_name ? record->display_name : "";
    entry.provider = record->provider;
    entry.runtime_name = record->runtime_name ? record->runtime_name : "";
    entry.build_context = record->build_context_path ? record->build_context_path : "";
    entry.cpus = record->cpus;
    entry.memory_mb = record->memory_mb;
    entry.flags = record->flags;
    // The whole record is written, its creation time included: sending 0 here would reset it.
    entry.created_at = record->created_at;
    if (!winrec_save(entry, record_field_all)) {
        bytebuf_set_error(error, "Could not save the container record.");
        return false;
    }
    ContainerHostContext* c = of(context);
    EnterCriticalSection(&c->workspace_lock);
    // Only a workspace that already exists is updated; a new record does not get one here. The old
    // name is freed under the lock because other threads may read it there.
    if (WorkspaceRecord* w = ctrhost_workspace_find(c, record->id)) {
        std::free(w->name);
        w->name = win_xstrdup(entry.display_name.c_str());
        // 0 means no choice was made: the registry keeps the 0, while the workspace gets the
        // default. A record with 0 CPUs and 4096 MB is held here as 4 and 4096.
        w->cpus = record->cpus ? record->cpus : 4;
        w->memory_mb = record->memory_mb ? record->memory_mb : 8192;
    }
    LeaveCriticalSection(&c->workspace_lock);
    return true;
}

bool winslot_record_remove(void*, const char* id, ByteBuffer* error) {
    if (id && winrec_remove(id)) return true;
    bytebuf_set_error(error, "The container could not be removed from Quern Haven.");
    return false;
}

// The result is dropped, so the caller does not learn whether a document was deleted.
void winslot_configuration_delete(void*, const char* id) {
    if (id) winrec_document_delete(id, "configuration");
}

// The name depends on the id alone, so "ab12" always gives "quernhaven-container-ab12". A text too
// long for the buffer is cut but still terminated.
void winslot_runtime_name(void*, const char* id, char out[container_runtime_name_size]) {
    std::snprintf(out, container_runtime_name_size, "quernhaven-container-%s", id ? id : "");
}

// The ":latest" tag belongs to the name because winslot_image_remove compares the whole text with
// the references in the image inventory.
void winslot_image_name(void*, const char* id, char out[container_image_name_size]) {
    std::snprintf(out, container_image_name_size, "quernhaven/managed-%s:latest", id ? id : "");
}

char* winslot_container_folder(void*, const ContainerRecord* record, int) {
    return record ? winrec_container_folder(record->id) : nullptr;
}

char* winslot_build_context_folder(void*, const ContainerRecord* record, int) {
    return record ? winrec_build_context_folder(record->id) : nullptr;
}

// The caller owns the result. A container without a stored state gets a new empty object, so there
// is no null case to tell it apart by. The shared lock lets loads run side by side but not during
// a change by winslot_state_set.
ValueNode* winslot_state_load(void* context, const char* id) {
    AcquireSRWLockShared(&of(context)->state_lock);
    ValueNode* state = id ? winrec_document_read(id, "state") : nullptr;
    ReleaseSRWLockShared(&of(context)->state_lock);
    return state ? state : value_new_object();
}

// Changes one member of the stored state: a member with a value is set, a member without one is
// removed, and no member at all clears the whole state. The value belongs to this call from the
// start and is freed even when the id is null. There is no result; a failed save is only logged.
void winslot_state_set(void* context, const char* id, const char* member, ValueNode* value) {
    ValuePtr owned(value);
    if (!id) return;
    SRWLOCK* lock = &of(context)->state_lock;
    // Reading, changing and writing happen under one exclusive lock. Otherwise two threads setting
    // different members could both start from the same document, and the later write would drop
    // the other's change.
    AcquireSRWLockExclusive(lock);
    ValuePtr state(winrec_document_read(id, "state"));
    if (!state) state.reset(value_new_object());
    bool ok = false;
    if (member && owned) {
        value_object_set(state.get(), member, owned.release());
    } else if (member) {
        value_object_remove(state.get(), member);
    } else {
        state.reset(value_new_object());
    }
    // An empty state is stored as no document at all; winslot_state_load reads that back as an
    // empty object.
    if (!state || value_count(state.get()) == 0) {
        ok = winrec_document_delete(id, "state");
    } else {
        ByteBuffer encoded;
        // A document above the limit is not written, so the one stored before stays in place.
        ok = qrwv_encode(state.get(), encoded) && encoded.length <= state_document_limit &&
             winrec_document_write(id, "state", encoded.data, encoded.length);
        bytebuf_free(encoded);
    }
    ReleaseSRWLockExclusive(lock);
    if (!ok) log_print("Could not save the state of container %s.\n", id);
}

// Lists all containers of the runtime and looks for the record's name among them. "unavailable"
// means the runtime could not be asked, while "absent" means it answered without that container.
// The answers are constant texts that nobody frees.
const char* winslot_runtime_state(void* context, const ContainerRecord* record) {
    if (!record) return "unavailable";
    int kind = winctr_provider_kind(record->provider);
    if (kind == 0) return "unavailable";
    // Stopped containers are listed only with --all; without it they would count as absent. The
    // format prints one JSON object per line, which is what the listing parser reads.
    const char* docker[] = {"ps", "--all", "--no-trunc", "--format", "{{json .}}", nullptr};
    const char* wslc[] = {"list", "--all", "--no-trunc", "--format", "json", nullptr};
    ByteBuffer output;
    bool ok =
        process_run(of(context), kind == WORKSPACE_DOCKER ? docker : wslc, &output,
                    kind == WORKSPACE_DOCKER ? PROGRAM_DOCKER : PROGRAM_WSLC, nullptr, nullptr);
    // The returned name may point into this buffer, so it has to live as long as name is used.
    char fallback[container_runtime_name_size];
    const char* name = ctrhost_runtime_name_of(of(context)->host, *record, fallback);
    const char* state = ok ? winctr_listing_runtime_state(
                                 reinterpret_cast<const char*>(output.data), output.length, name)
                           : "unavailable";
    bytebuf_free(output);
    return state;
}

// True means the image is gone or was never there: an unknown provider, a null record and an
// unlisted image all succeed without a command. The inventory is read first so that a missing
// image is not mistaken for a failed removal.
bool winslot_image_remove(void* context, const ContainerRecord* record, const char* provider,
                          ByteBuffer* error) {
    int kind = winctr_provider_kind(provider);
    if (kind == 0 || !record) return true;
    std::vector<ImageInventoryEntry> entries;
    if (!ctrhost_image_inventory(of(context), kind, nullptr, entries)) {
        bytebuf_set_error(error, "Could not list the runtime's images.");
        return false;
    }
    char tag[container_image_name_size];
    winslot_image_name(context, record->id, tag);
    bool listed = false;
    for (const auto& entry : entries)
        listed = listed || entry.reference == tag;
    if (!listed) return true;
    const char* arguments[] = {"image", kind == WORKSPACE_DOCKER ? "rm" : "delete", tag, nullptr};
    if (process_run(of(context), arguments, nullptr,
                    kind == WORKSPACE_DOCKER ? PROGRAM_DOCKER : PROGRAM_WSLC, nullptr, nullptr)) {
        return true;
    }
    bytebuf_set_error(error, "Container deletion or image cleanup failed. The registration was "
                             "retained; check the runtime log and retry.");
    return false;
}

// Changes only the flag in memory and runs no command; an id without a workspace is ignored.
void winslot_container_stopped(void* context, const char* id) {
    ContainerHostContext* c = of(context);
    EnterCriticalSection(&c->workspace_lock);
    if (WorkspaceRecord* w = ctrhost_workspace_find(c, id)) w->running = 0;
    LeaveCriticalSection(&c->workspace_lock);
}

void winslot_container_started(void* context, const char* id) {
    ContainerHostContext* c = of(context);
    EnterCriticalSection(&c->workspace_lock);
    WorkspaceRecord* w = ctrhost_workspace_find(c, id);
    // Without a runtime id the workspace cannot be reached, so it is not marked running;
    // winslot_service_request asks for both.
    if (w && w->runtime_id && *w->runtime_id) w->running = 1;
    LeaveCriticalSection(&c->workspace_lock);
    // Signalled after the lock is released, so that a woken thread does not have to wait for it.
    SetEvent(c->wake_event);
}

void winslot_containers_changed(void* context) {
    // The rebuild comes before the signal, so whoever wakes up finds the new snapshot.
    ctrhost_snapshot_rebuild(of(context));
    SetEvent(of(context)->wake_event);
}

// The workspace is marked as gone but not freed, because winslot_service_request may still be
// using it outside the lock.
void winslot_container_deleted(void* context, const char* id) {
    ContainerHostContext* c = of(context);
    EnterCriticalSection(&c->workspace_lock);
    // The app bridges of a workspace are the bridge code's; without them only presence goes.
    if (WorkspaceRecord* w = ctrhost_workspace_find(c, id)) w->present = 0;
    LeaveCriticalSection(&c->workspace_lock);
}

// One job on its way to the thread pool. It lives on the heap because winslot_run_async returns
// before the job runs; ctrhost_job_run frees it.
struct PoolJob {
    ContainerHostContext* context;
    CtrAsyncFunction function;
    void* argument;
};

// True means the function will run on a pool thread. On false it never runs, and the argument is
// still the caller's to clean up.
bool winslot_run_async(void* context, CtrAsyncFunction function, void* argument) {
    auto* job = static_cast<PoolJob*>(win_xmalloc(sizeof(PoolJob)));
    *job = PoolJob{of(context), function, argument};
    // Both marks are set before the submit, since the job may finish before the submit call
    // returns and would then take back marks not yet made. A failed submit undoes them here.
    host_activity_mark(true);
    of(context)->busy.fetch_add(1);
    if (TrySubmitThreadpoolCallback(ctrhost_job_run, job, nullptr)) return true;
    of(context)->busy.fetch_sub(1);
    host_activity_mark(false);
    std::free(job);
    return false;
}

// A critical section belongs to its thread: the thread that locked must also unlock, once for each
// time it locked.
void winslot_operation_lock(void* context) {
    EnterCriticalSection(&of(context)->operation_lock);
}

void winslot_operation_unlock(void* context) {
    LeaveCriticalSection(&of(context)->operation_lock);
}

// Sends a request to the service inside a running container. The workspace must be present,
// running and have a runtime id; if one of these is missing, or the record is null, the error asks
// to start the container and no call is made.
bool winslot_service_request(void* context, const ContainerRecord* record, uint16_t route,
                             const char* query, const uint8_t* body, uint64_t body_length,
                             uint32_t* status, ByteBuffer* answer, ByteBuffer* error) {
    ContainerHostContext* c = of(context);
    EnterCriticalSection(&c->workspace_lock);
    WorkspaceRecord* w = record ? ctrhost_workspace_find(c, record->id) : nullptr;
    bool reachable = w && w->present && w->running && w->runtime_id && *w->runtime_id;
    LeaveCriticalSection(&c->workspace_lock);
    if (!reachable) {
        bytebuf_set_error(error, "Start the container first.");
        return false;
    }
    // Workspace records live until the context ends, so the call runs outside the lock.
    ByteBuffer received;
    bool ok = container_daemon_call(w, route, query, body, body_length, status, &received);
    // The reply is collected in a buffer of its own, so a failed call adds nothing to the caller's
    // answer.
    if (ok && answer) win_append(*answer, received.data, received.length);
    bytebuf_free(received);
    if (!ok)
        bytebuf_set_error(error, "The container service manager returned an invalid response.");
    return ok;
}

// provider_count in ctrhost_table_fill is written by hand and must match the length of this list.
const char* const provider_ids[] = {"docker", "wsl.container"};

} // namespace

// Runs on a pool thread and takes back the two marks made by winslot_run_async. The context is
// copied out first, because the job is freed before the last step.
void CALLBACK ctrhost_job_run(PTP_CALLBACK_INSTANCE, void* argument) {
    auto* job = static_cast<PoolJob*>(argument);
    ContainerHostContext* context = job->context;
    job->function(job->argument);
    std::free(job);
    host_activity_mark(false);
    // This comes last and the context is not touched after it: once busy reaches 0, no job counts
    // as using the context any more.
    context->busy.fetch_sub(1);
}

// Resetting the table first leaves every slot not set below empty instead of holding an old value.
// The table keeps the bare context pointer, so the context has to outlive it. The file slots are
// added at the end by winslot_fill_files.
void ctrhost_table_fill(ContainerHostContext* context, ContainerHost& host) {
    host = ContainerHost{};
    host.context = context;
    host.host_noun = "computer";
    host.provider_ids = provider_ids;
    host.provider_count = 2;
    host.ctrhost_provider_display_name = winslot_display_name;
    host.ctrhost_provider_available = winslot_available;
    host.ctrhost_host_limits = winslot_limits;
    host.ctrhost_provider_updates_resources = winslot_updates_resources;
    host.ctrhost_provider_open = winslot_provider_open;
    host.ctrhost_provider_close = winslot_provider_close;
    host.ctrhost_records_list = winslot_records_list;
    host.ctrhost_record_save = winslot_record_save;
    host.ctrhost_record_remove = winslot_record_remove;
    host.ctrhost_configuration_delete = winslot_configuration_delete;
    host.ctrhost_runtime_name = winslot_runtime_name;
    host.ctrhost_image_name = winslot_image_name;
    host.ctrhost_container_folder = winslot_container_folder;
    host.ctrhost_build_context_folder = winslot_build_context_folder;
    host.ctrhost_state_load = winslot_state_load;
    host.ctrhost_state_set = winslot_state_set;
    host.ctrhost_runtime_state = winslot_runtime_state;
    host.ctrhost_image_remove = winslot_image_remove;
    host.ctrhost_container_stopped = winslot_container_stopped;
    host.ctrhost_container_started = winslot_container_started;
    host.ctrhost_containers_changed = winslot_containers_changed;
    host.ctrhost_container_deleted = winslot_container_deleted;
    host.ctrhost_run_async = winslot_run_async;
    host.ctrhost_operation_lock = winslot_operation_lock;
    host.ctrhost_operation_unlock = winslot_operation_unlock;
    host.ctrhost_service_request = winslot_service_request;
    winslot_fill_files(host);
}
