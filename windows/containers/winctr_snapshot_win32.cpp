/*
 * Rebuilds the container snapshot from the context's workspace list, and the endpoint-names text
 * along with it. Under workspace_lock, the rebuild turns each present workspace into a summary,
 * encodes the document, stores the bytes if they changed and wakes the waiters. It also takes a
 * number there, then publishes the text under publish_lock after letting workspace_lock go, so
 * file work doesn't hold up users of the list. The numbers keep a slow rebuild from overwriting
 * the text of a later one.
 */
#include "windows/containers/winctr_snapshot_win32.h"

#include "common/endpoint_names.h"
#include "common/log.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "containers/container_state.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Text = std::unique_ptr<char, decltype(&std::free)>;

// Takes the first record listed for the id. False covers a failed listing, no record and a failed
// conversion alike.
bool record_of(const char* id, ContainerRecord& out) {
    std::vector<RegistryRecordEntry> records;
    if (!winrec_list(id, records) || records.empty()) return false;
    return winrec_to_container_record(records.front(), out);
}

// The view only borrows its pointers: `state` and `folder` own two of them and must outlive the
// call that builds the summary.
ValueNode* container_summary(ContainerHostContext* context, WorkspaceRecord& w) {
    ValuePtr state(context->host.ctrhost_state_load(context, w.id));
    // The container folder is looked up only for a managed container whose record names no build
    // context. If the lookup gives null, the view keeps the record's empty path.
    Text folder(w.managed && !*w.build_context_path ? winrec_container_folder(w.id) : nullptr,
                &std::free);
    WorkspaceView view;
    view.id = w.id;
    view.name = w.name;
    view.user = w.user;
    view.kind = w.kind;
    view.running = w.running;
    view.managed = w.managed;
    view.owns_build_context = w.owns_build_context;
    view.self_modifying = w.self_modifying;
    view.build_context_path = folder ? folder.get() : w.build_context_path;
    view.cpus = w.cpus;
    view.memory_mb = w.memory_mb;
    view.runtime_id = w.runtime_id;
    view.apps = w.apps;
    view.state = state.get();
    // The kind is used as an index here. The rebuild sends kind 0 to distribution_summary, so this
    // sees the container kinds.
    ValueNode* summary = winctr_container_summary(view, context->runtime_available[w.kind].load());
    ContainerRecord record{};
    if (summary && w.managed && record_of(w.id, record)) {
        container_definition_summary(context->host, record, summary);
    }
    // Runs even when the record was never loaded, which is why `record` starts out zeroed.
    container_record_clear(record);
    return summary;
}

// Sets what winctr_distribution_summary reads; the rest of the view keeps its defaults.
ValueNode* distribution_summary(WorkspaceRecord& w) {
    WorkspaceView view;
    view.id = w.id;
    view.name = w.name;
    view.user = w.user;
    view.kind = w.kind;
    view.running = w.running;
    view.apps = w.apps;
    return winctr_distribution_summary(view);
}

// Must be called with workspace_lock held, since it replaces the snapshot and its generation
// together. A document that is null or can't be encoded leaves the former snapshot and generation
// in place.
void snapshot_store(ContainerHostContext* context, ValueNode* document) {
    ByteBuffer encoded;
    if (!document || !qrwv_encode(document, encoded)) {
        log_print("Could not encode the container snapshot.\n");
        return;
    }
    ByteBuffer& stored = context->snapshot;
    // The lengths are compared first so that memcmp stays inside both buffers. The first snapshot
    // finds no stored data and so counts as changed.
    bool same = stored.data && stored.length == encoded.length &&
                std::memcmp(stored.data, encoded.data, encoded.length) == 0;
    if (same) {
        bytebuf_free(encoded);
        return;
    }
    bytebuf_free(stored);
    stored.data = encoded.data;
    stored.length = encoded.length;
    stored.capacity = encoded.capacity;
    // The buffer now belongs to the context; clearing these fields leaves it with a single owner.
    encoded.data = nullptr;
    encoded.length = encoded.capacity = 0;
    // Moves only when the bytes differ, so equal generations mean an unchanged snapshot.
    context->generation += 1;
}

// Say rebuilds 5 and 6 overlap and 6 gets here first: it writes and sets publish_written to 6.
// When 5 arrives, 5 > 6 is false and its text is dropped.
void endpoints_publish(ContainerHostContext* context, uint64_t number, const std::string& text) {
    EnterCriticalSection(&context->publish_lock);
    // A rebuild that lost the race to a newer one must not put its older text back.
    if (number > context->publish_written) {
        CtrEndpointsWriter writer =
            context->endpoints_writer ? context->endpoints_writer : ctrhost_endpoints_write_default;
        if (!writer(ctrhost_endpoints_file, text.c_str())) {
            log_print("Could not publish container endpoint names.\n");
        }
        // Set after a failed write too; the next attempt comes with the next rebuild, whose number
        // is higher.
        context->publish_written = number;
    }
    LeaveCriticalSection(&context->publish_lock);
}

} // namespace

void ctrhost_snapshot_rebuild(ContainerHostContext* context) {
    std::string endpoints;
    endpoint_names_begin(endpoints);
    ValueNode* providers = value_new_array();
    if (providers) {
        value_array_push(providers, winctr_provider_summary(
                                        WORKSPACE_WSL_CONTAINER,
                                        context->runtime_available[WORKSPACE_WSL_CONTAINER]));
        value_array_push(providers,
                         winctr_provider_summary(WORKSPACE_DOCKER,
                                                 context->runtime_available[WORKSPACE_DOCKER]));
    }
    // Held from the walk over the list until the number is taken, so the order of the numbers
    // matches the order in which the lists were read.
    EnterCriticalSection(&context->workspace_lock);
    // One rebuild reads each record and document once.
    winrec_batch_begin();
    ValueNode* workspaces = value_new_array();
    for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
        // Absent workspaces can stay in the list, but give neither a summary nor endpoint names.
        if (!w->present) continue;
        // Names of a stopped workspace are left out, so they vanish from the file with the next
        // publish.
        if (w->running && w->endpoint_lines.length > 0) {
            endpoints.append(reinterpret_cast<const char*>(w->endpoint_lines.data),
                             w->endpoint_lines.length);
        }
        ValueNode* summary = w->kind == WORKSPACE_WSL_DISTRIBUTION ? distribution_summary(*w)
                                                                   : container_summary(context, *w);
        // If the array couldn't be allocated, the summaries are freed one by one, while the
        // endpoint names are still collected.
        if (workspaces)
            value_array_push(workspaces, summary);
        else
            value_free(summary);
    }
    winrec_batch_end();
    ValuePtr document(winctr_snapshot_document(providers, workspaces));
    snapshot_store(context, document.get());
    // Waiters wake even if the snapshot stayed the same, so they have to compare the generation
    // themselves.
    WakeAllConditionVariable(&context->snapshot_changed);
    uint64_t number = ++context->publish_taken;
    LeaveCriticalSection(&context->workspace_lock);
    endpoints_publish(context, number, endpoints);
}

// True means that the file holds the text, whether it was written now or already matched. The
// parent folder is ensured before "endpoints.d" inside it.
bool ctrhost_endpoints_write_default(const char* file_name, const char* text) {
    Text local(win_known_folder(FOLDERID_LocalAppData), &std::free);
    if (!local) return false;
    std::string folder = std::string(local.get()) + "\\QuernSSH";
    if (!win_user_dir_ensure(folder.c_str())) return false;
    folder += "\\endpoints.d";
    if (!win_user_dir_ensure(folder.c_str())) return false;
    std::string path = folder + "\\" + file_name;
    size_t length = std::strlen(text);
    // The same limit bounds the read of the old file, so a longer text could never be compared in
    // full.
    if (length > endpoint_names_max) return false;
    ByteBuffer old;
    bool same = file_read_all(path.c_str(), endpoint_names_max, old) && old.length == length &&
                std::memcmp(old.data, text, length) == 0;
    bytebuf_free(old);
    return same || file_write_atomic(path.c_str(), text, length);
}
