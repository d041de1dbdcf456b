/*
 * Brings the workspace list in line with WSL, the Docker and WSL container runtimes and the
 * registry records. A pass holds the operation lock throughout and goes through the running list,
 * the registered distributions, each runtime's containers, the bridge managers and the snapshot,
 * in that order. Workspaces are marked absent and then present again when found, so records are
 * never removed here. The workspace lock covers list access and is given up before a process is
 * run. The environment directory and the one-shot list command answer from the same list.
 */
#include "windows/containers/winctr_discovery_win32.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "windows/containers/winctr_discovery.h"
#include "windows/containers/winctr_forward_win32.h"
#include "windows/containers/winctr_process_win32.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_runtime_listing.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/containers/winctr_snapshot_win32.h"
#include "windows/host/host_activity_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Text = std::unique_ptr<char, decltype(&std::free)>;
using Wide = std::unique_ptr<wchar_t, decltype(&std::free)>;

constexpr const wchar_t* lxss_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
constexpr DWORD distribution_limit = 64;
constexpr size_t matched_limit = 64;
constexpr uint64_t configuration_file_limit = 4194304;

// Holds the workspace lock until the end of its scope; the extra braces in the functions below end
// that scope before slow work starts.
struct WorkspaceLock {
    explicit WorkspaceLock(ContainerHostContext* c) : context(c) {
        EnterCriticalSection(&context->workspace_lock);
    }
    ~WorkspaceLock() { LeaveCriticalSection(&context->workspace_lock); }
    ContainerHostContext* context;
};

// Null becomes "", so a replaced field is never null. The old text is freed first, so `text` must
// not point into it.
void replace(char*& field, const char* text) {
    std::free(field);
    field = win_xstrdup(text ? text : "");
}

bool run(ContainerHostContext* c, int kind, std::vector<const char*> words, ByteBuffer& out) {
    words.push_back(nullptr);
    return process_run(c, words.data(), &out, kind, nullptr, nullptr);
}

std::string text_of(const ByteBuffer& buffer) {
    return buffer.data ? std::string(reinterpret_cast<const char*>(buffer.data), buffer.length)
                       : std::string();
}

// Step 1: false when UTF-16 output does not convert (the pass ends there).
bool running_list(ContainerHostContext* c, std::string& out) {
    ByteBuffer output;
    out.clear();
    // A failed command is not fatal: the empty list makes the pass treat the distributions as
    // stopped.
    if (!run(c, PROGRAM_WSL, {"--list", "--running", "--quiet"}, output)) {
        std::fprintf(stderr, "WSL list failed: %lu (%zu bytes)\n", GetLastError(),
                     static_cast<size_t>(output.length));
        return true;
    }
    // UTF-16 shows by a zero second byte, as an ASCII letter such as "U" arrives as 55 00. The two
    // zero bytes added form the wide terminator that the conversion needs.
    if (output.length >= 2 && output.data[1] == 0) {
        if (!bytebuf_append_zeros(output, 2)) return false;
        Text utf8(win_wide_to_utf8(reinterpret_cast<const wchar_t*>(output.data)), &std::free);
        if (!utf8) return false;
        out = utf8.get();
        return true;
    }
    out = text_of(output);
    return true;
}

std::string first_line(const ByteBuffer& output) {
    std::string text = text_of(output);
    return text.substr(0, text.find_first_of("\r\n"));
}

WorkspaceRecord* distribution_find(ContainerHostContext* c, const char* id, const char* name,
                                   uint32_t uid) {
    for (WorkspaceRecord* w = c->workspaces; w; w = w->next) {
        if (w->kind == WORKSPACE_WSL_DISTRIBUTION && std::strcmp(w->id, id) == 0 &&
            std::strcmp(w->name, name) == 0 && w->uid == uid)
            return w;
    }
    return nullptr;
}

// Name and uid of one Lxss subkey; false when it is not a listed distribution.
bool distribution_read(HKEY lxss, const wchar_t* subkey, std::string& name, DWORD& uid) {
    DWORD size = 0;
    if (RegGetValueW(lxss, subkey, L"DistributionName", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size > 65536 || size < sizeof(wchar_t))
        return false;
    // One element beyond the reported size keeps the text terminated.
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, 0);
    if (RegGetValueW(lxss, subkey, L"DistributionName", RRF_RT_REG_SZ, nullptr, value.data(),
                     &size) != ERROR_SUCCESS)
        return false;
    Text utf8(win_wide_to_utf8(value.data()), &std::free);
    // Docker Desktop's own distributions are left out; the prefix test also covers longer names
    // such as "docker-desktop-data".
    if (!utf8 || std::strncmp(utf8.get(), "docker-desktop", 14) == 0) return false;
    name = utf8.get();
    // The call reads the buffer size from here, and the name read left its own size in it.
    size = sizeof uid;
    return RegGetValueW(lxss, subkey, L"DefaultUid", RRF_RT_REG_DWORD, nullptr, &uid, &size) ==
           ERROR_SUCCESS;
}

// A new app list replaces the old one; none keeps it.
void apps_refresh(WorkspaceRecord* w) {
    // The list is built without the lock and only swapped in under it, so readers of `apps` must
    // hold the lock while they use it.
    ValueNode* apps = ctrhost_app_list(w);
    if (!apps) return;
    WorkspaceLock lock(w->owner);
    value_free(w->apps);
    w->apps = apps;
}

void distribution_note(ContainerHostContext* c, const std::string& running, const char* id,
                       const std::string& name, DWORD uid) {
    bool up = ctrhost_line_listed(running.c_str(), name.c_str());
    {
        WorkspaceLock lock(c);
        WorkspaceRecord* w = distribution_find(c, id, name.c_str(), uid);
        if (!w) {
            w = ctrhost_workspace_add(c, WORKSPACE_WSL_DISTRIBUTION, id);
            replace(w->name, name.c_str());
            w->uid = uid;
        }
        w->present = 1;
        w->running = up ? 1 : 0;
    }
    // Running a command in a stopped distribution would start it, so its user and apps keep their
    // last values.
    if (!up) return;
    ByteBuffer output;
    if (!run(c, PROGRAM_WSL, {"--distribution", name.c_str(), "--exec", "/usr/bin/id", "-un"},
             output))
        return;
    std::string user = first_line(output);
    WorkspaceRecord* w = nullptr;
    {
        WorkspaceLock lock(c);
        w = distribution_find(c, id, name.c_str(), uid);
        if (w && !user.empty()) replace(w->user, user.c_str());
    }
    if (w) apps_refresh(w);
}

// Steps 2 to 6: false when the registry cannot be read (the pass ends).
bool distributions_discover(ContainerHostContext* c, const std::string& running) {
    HKEY lxss = nullptr;
    LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, lxss_key, 0, KEY_READ, &lxss);
    // Any other error leaves here before a `present` flag changes, so the last known distributions
    // stay. A missing key means that there are none, and the pass goes on with all of them absent.
    if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) return false;
    {
        WorkspaceLock lock(c);
        for (WorkspaceRecord* w = c->workspaces; w; w = w->next) {
            if (w->kind == WORKSPACE_WSL_DISTRIBUTION) w->present = 0;
        }
    }
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    for (DWORD index = 0; index < distribution_limit; index++) {
        wchar_t subkey[81];
        // Reset for each call, which overwrites it with the length found. It counts characters
        // with the terminator, so a longer subkey name fails and is skipped.
        DWORD length = 81;
        LSTATUS got =
            RegEnumKeyExW(lxss, index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (got == ERROR_NO_MORE_ITEMS) break;
        if (got != ERROR_SUCCESS) continue;
        std::string name;
        DWORD uid = 0;
        Text key(win_wide_to_utf8(subkey), &std::free);
        // The subkey must have the form of a braced GUID, 1 + 36 + 1 = 38 characters; the id drops
        // the braces.
        if (!key || std::strlen(key.get()) != 38 || key.get()[0] != '{' || key.get()[37] != '}' ||
            !distribution_read(lxss, subkey, name, uid))
            continue;
        std::string id(key.get() + 1, 36);
        distribution_note(c, running, id.c_str(), name, uid);
    }
    RegCloseKey(lxss);
    return true;
}

} // namespace

// The caller holds the workspace lock. Values from the registry record replace the workspace's
// own, while `present`, `running` and the runtime id are left for the caller. Zero CPUs or memory
// fall back to 4 and 8192.
WorkspaceRecord* ctrhost_workspace_for_record(ContainerHostContext* context, int kind,
                                              const RegistryRecordEntry& record) {
    WorkspaceRecord* w = ctrhost_workspace_find(context, record.id.c_str());
    if (!w) w = ctrhost_workspace_add(context, kind, record.id.c_str());
    replace(w->name, record.display_name.c_str());
    w->managed = (record.flags & 1) ? 1 : 0;
    w->owns_build_context = (record.flags & 4) ? 1 : 0;
    w->self_modifying = (record.flags & 8) ? 1 : 0;
    replace(w->build_context_path, record.build_context.c_str());
    w->cpus = record.cpus ? record.cpus : 4;
    w->memory_mb = record.memory_mb ? record.memory_mb : 8192;
    return w;
}

// Moves an old file aside, where a later restore no longer reads it. It reports no result: if a
// step fails, the file simply stays. A file moved earlier under the same id and suffix is
// replaced.
void ctrhost_names_migrate(const char* file, const char* uuid, const char* suffix) {
    Text state(winrec_state_folder(), &std::free);
    if (!state || !file) return;
    std::string folder = std::string(state.get()) + "\\container-names.migrated";
    if (!win_user_dir_ensure(folder.c_str())) return;
    std::string target = folder + "\\" + uuid + (suffix ? suffix : "");
    Wide from(win_utf8_to_wide(file), &std::free);
    Wide to(win_utf8_to_wide(target.c_str()), &std::free);
    if (from && to) MoveFileExW(from.get(), to.get(), MOVEFILE_REPLACE_EXISTING);
}

namespace {

// Working state of one pass over one runtime. The record pointers returned by record_named, adopt
// and restore point into `records`, so a call to records_load makes earlier ones invalid.
struct Discovery {
    ContainerHostContext* context;
    int kind;
    const char* provider;
    std::vector<ListedContainer> listed;
    std::vector<RegistryRecordEntry> records;
    std::vector<std::string> matched; // record ids
};

// While this is not empty, the sweeps after a successful listing leave the workspace's presence
// and run state as they are.
std::string transient_state(ContainerHostContext* c, const char* id) {
    ValuePtr state(c->host.ctrhost_state_load(c, id));
    ValueText text(value_object_get_string(state.get(), "transientState"));
    return text ? text.get() : "";
}

void records_load(Discovery& d) {
    std::vector<RegistryRecordEntry> all;
    d.records.clear();
    if (!winrec_list(nullptr, all)) return;
    for (RegistryRecordEntry& r : all) {
        if (r.provider == d.provider) d.records.push_back(std::move(r));
    }
}

const RegistryRecordEntry* record_named(const Discovery& d, const std::string& names) {
    for (const RegistryRecordEntry& r : d.records) {
        if (r.runtime_name == names) return &r;
    }
    return nullptr;
}

bool listed_name(const Discovery& d, const std::string& names) {
    for (const ListedContainer& l : d.listed) {
        if (l.names == names) return true;
    }
    return false;
}

// A managed record whose container a rebuild left under a new name takes that name, once its
// old container is gone.
const RegistryRecordEntry* adopt(Discovery& d, const ListedContainer& line) {
    std::string id;
    // A container in state "created" has not run yet, so it does not take over a record.
    if (line.state == "created" || !winctr_adoption_record_id(line.names, id)) return nullptr;
    for (RegistryRecordEntry& r : d.records) {
        // For "quernhaven-" + id + "-2" the managed record with that id qualifies, but only when
        // its old runtime name is no longer listed; otherwise two containers would claim one
        // record.
        if (!(r.flags & 1) || r.id != id || listed_name(d, r.runtime_name)) continue;
        RegistryRecordEntry entry;
        entry.id = r.id;
        entry.provider = d.provider;
        entry.runtime_name = line.names;
        // Only the runtime field is saved, and the record in memory takes the new name only after
        // that succeeds, so a failure leaves it unchanged.
        if (!winrec_save(entry, record_field_runtime)) return nullptr;
        r.runtime_name = line.names;
        return &r;
    }
    return nullptr;
}

// The container's old "configuration" file into the registry; false when it exists and cannot
// be carried over (both old files then stay).
bool configuration_carry(const std::string& uuid) {
    Text folder(winrec_container_folder(uuid.c_str()), &std::free);
    if (!folder) return true;
    std::string path = std::string(folder.get()) + "\\configuration";
    Wide wide(win_utf8_to_wide(path.c_str()), &std::free);
    if (!wide || GetFileAttributesW(wide.get()) == INVALID_FILE_ATTRIBUTES) return true;
    ByteBuffer bytes;
    ByteBuffer encoded;
    if (!file_read_all_no_links(path.c_str(), configuration_file_limit, bytes) ||
        bytes.length < 8 || std::memcmp(bytes.data, "QRWV", 4) != 0 ||
        bytebuf_load_u32(bytes.data + 4) != 1)
        return false;
    // The old bytes are not copied: the document is decoded and encoded anew, so one that does not
    // decode never reaches the registry.
    ValuePtr document(qrwv_decode(bytes.data, bytes.length));
    if (!document || !qrwv_encode(document.get(), encoded) ||
        !winrec_document_write(uuid.c_str(), "configuration", encoded.data, encoded.length))
        return false;
    // Moved only after the registry write, so a failure leaves the old file in place.
    ctrhost_names_migrate(path.c_str(), uuid.c_str(), ".configuration");
    return true;
}

// A container an earlier host version made, registered again from its container-names file.
const RegistryRecordEntry* restore(Discovery& d, const ListedContainer& line) {
    std::string uuid;
    Text state(winrec_state_folder(), &std::free);
    if (!state || !winctr_restore_uuid(line.names, uuid)) return nullptr;
    std::string folder = std::string(state.get()) + "\\container-names";
    if (!win_user_dir_ensure(folder.c_str())) return nullptr;
    std::string file = folder + "\\" + uuid;
    ByteBuffer text;
    ContainerNamesFile names;
    if (!file_read_all_no_links(file.c_str(), container_names_file_limit, text) ||
        !winctr_names_file_parse(reinterpret_cast<const char*>(text.data), text.length, names))
        return nullptr;
    RegistryRecordEntry entry;
    entry.id = uuid;
    entry.display_name = names.name;
    entry.provider = d.provider;
    entry.runtime_name = line.names;
    entry.cpus = names.cpus;
    entry.memory_mb = names.memory_mb;
    // 13 is 1 + 4 + 8, the bits that ctrhost_workspace_for_record reads as managed, owning its
    // build context and self-modifying.
    entry.flags = 13;
    // The record is new to the registry: it is made now, not at the epoch.
    entry.created_at = d.context->host.ctrhost_time_wall_ms(d.context);
    if (!winrec_save(entry, record_field_all) || !configuration_carry(uuid)) return nullptr;
    ctrhost_names_migrate(file.c_str(), uuid.c_str(), "");
    // The saved record is read back so that the returned pointer refers to d.records, like the
    // results of record_named and adopt.
    records_load(d);
    return record_named(d, line.names);
}

constexpr const char* default_dockerfile_tail =
    "COPY --from=quernhaven/support /quernhaven-rootfs/ /\n"
    "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n";

// Gives a managed container without a Dockerfile one that builds on its current image, for example
// "FROM debian:12" and the fixed tail, plus an empty configuration document. A Dockerfile that
// reads back non-empty is kept, so a later pass changes nothing.
void dockerfile_default(const char* id, const std::string& image) {
    Text folder(winrec_container_folder(id), &std::free);
    if (!folder || image.empty()) return;
    std::string path = std::string(folder.get()) + "\\Dockerfile";
    ByteBuffer existing;
    if (file_read_all_no_links(path.c_str(), provider_text_limit, existing) && existing.length)
        return;
    std::string text = "FROM " + image + "\n" + default_dockerfile_tail;
    if (!file_write_atomic(path.c_str(), text.data(), text.size())) return;
    ValuePtr empty(value_new_object());
    ByteBuffer encoded;
    if (empty && qrwv_encode(empty.get(), encoded) && encoded.length <= configuration_file_limit)
        winrec_document_write(id, "configuration", encoded.data, encoded.length);
}

void matched_note(Discovery& d, const RegistryRecordEntry& record, const ListedContainer& line) {
    d.matched.push_back(record.id);
    WorkspaceRecord* w = nullptr;
    {
        WorkspaceLock lock(d.context);
        w = ctrhost_workspace_for_record(d.context, d.kind, record);
        replace(w->runtime_id, line.id.c_str());
        if (w->managed) dockerfile_default(record.id.c_str(), line.image);
        w->present = 1;
        w->running = line.state == "running" ? 1 : 0;
    }
    if (line.state == "running") apps_refresh(w);
}

bool was_matched(const Discovery& d, const std::string& id) {
    for (const std::string& m : d.matched) {
        if (m == id) return true;
    }
    return false;
}

bool listing_read(Discovery& d) {
    ContainerHostContext* c = d.context;
    ByteBuffer output;
    bool docker = d.kind == WORKSPACE_DOCKER;
    bool listed =
        docker ? run(c, PROGRAM_DOCKER, {"ps", "--all", "--no-trunc", "--format", "{{json .}}"},
                     output)
               : run(c, PROGRAM_WSLC, {"list", "--all", "--no-trunc", "--format", "json"}, output);
    bool available = listed;
    if (listed && docker) {
        ByteBuffer os;
        // Docker counts as available only if its engine runs Linux containers, which the listing
        // does not tell. Otherwise the listed lines are dropped.
        available = run(c, PROGRAM_DOCKER, {"info", "--format", "{{.OSType}}"}, os) &&
                    winctr_engine_runs_linux(reinterpret_cast<const char*>(os.data), os.length);
    }
    c->runtime_available[d.kind].store(available ? 1 : 0);
    if (available)
        d.listed =
            winctr_listing_parse(reinterpret_cast<const char*>(output.data), output.length, docker);
    return available;
}

} // namespace

void ctrhost_container_discovery(ContainerHostContext* context, int kind) {
    Discovery d{context, kind, kind == WORKSPACE_DOCKER ? "docker" : "wsl.container", {}, {}, {}};
    // Without a usable runtime its containers stay present and only lose the running mark.
    if (!listing_read(d)) {
        WorkspaceLock lock(context);
        for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
            if (w->kind == kind) w->running = 0;
        }
        return;
    }
    records_load(d);
    {
        WorkspaceLock lock(context);
        // Only workspaces with a runtime id are marked absent; a match below sets them present
        // again.
        for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
            if (w->kind == kind && *w->runtime_id && transient_state(context, w->id).empty())
                w->present = 0;
        }
    }
    for (const ListedContainer& line : d.listed) {
        if (d.matched.size() >= matched_limit) break;
        // The order matters: a record with this runtime name wins, then a record that a rebuild
        // left behind, and only then is an old container registered anew.
        const RegistryRecordEntry* record = record_named(d, line.names);
        if (!record) record = adopt(d, line);
        if (!record) record = restore(d, line);
        if (record) matched_note(d, *record, line);
    }
    WorkspaceLock lock(context);
    // A record without a listed container stays visible as stopped, with an empty runtime id.
    for (const RegistryRecordEntry& record : d.records) {
        if (was_matched(d, record.id)) continue;
        WorkspaceRecord* w = ctrhost_workspace_for_record(context, kind, record);
        if (!transient_state(context, w->id).empty()) continue;
        replace(w->runtime_id, "");
        w->present = 1;
        w->running = 0;
    }
    // Workspaces whose registry record is gone become absent here, including those with an empty
    // runtime id that the first sweep passed over.
    for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
        if (w->kind != kind || !transient_state(context, w->id).empty()) continue;
        bool known = false;
        for (const RegistryRecordEntry& record : d.records)
            known = known || record.id == w->id;
        if (!known) w->present = 0;
    }
}

namespace {

constexpr size_t bridge_start_limit = 256;

// Step 8: every running container's own bridge manager watches its daemon.
void bridge_managers_start(ContainerHostContext* context) {
    // Collected under the workspace lock and handled after it, so a manager's lock is not taken
    // while the workspace lock is held.
    std::vector<WorkspaceRecord*> due;
    {
        WorkspaceLock lock(context);
        for (WorkspaceRecord* w = context->workspaces; w && due.size() < bridge_start_limit;
             w = w->next) {
            if (w->kind != WORKSPACE_WSL_DISTRIBUTION && w->present && w->running &&
                w->bridge_active.load() == 0)
                due.push_back(w);
        }
    }
    for (WorkspaceRecord* w : due) {
        EnterCriticalSection(&context->workspace_lock);
        auto* m = static_cast<BridgeManager*>(w->bridge_manager);
        LeaveCriticalSection(&context->workspace_lock);
        if (!m) {
            // Made and started in one step.
            m = bridge_manager_for_workspace(w);
            if (!m) continue;
            WorkspaceLock lock(context);
            w->bridge_manager = m;
            continue;
        }
        AcquireSRWLockExclusive(&m->lock);
        // Tested under the manager's own lock, as the bridge can have become active since the list
        // was made.
        if (!m->active) {
            m->active = 1;
            w->bridge_active.store(1);
            host_activity_mark(true);
            bridge_manager_pump(m);
        }
        ReleaseSRWLockExclusive(&m->lock);
    }
}

} // namespace

void ctrhost_discovery_pass(ContainerHostContext* context) {
    EnterCriticalSection(&context->operation_lock);
    std::string running;
    // If either step fails, the containers are not read and the old snapshot stays.
    bool go = running_list(context, running) && distributions_discover(context, running);
    if (go) {
        ctrhost_container_discovery(context, WORKSPACE_WSL_CONTAINER);
        ctrhost_container_discovery(context, WORKSPACE_DOCKER);
        if (!context->list_only) bridge_managers_start(context);
        ctrhost_snapshot_rebuild(context);
    }
    // Counted when done, so a waiter that sees the count also sees the pass's snapshot.
    context->passes.fetch_add(1);
    LeaveCriticalSection(&context->operation_lock);
}

bool ctrhost_environment_directory(ContainerHostContext* context, ByteBuffer& out) {
    // Only notes the request and may wake the worker; the answer is taken from the list as it
    // stands, without waiting for a pass.
    ctrhost_request_discovery(context);
    std::vector<DirectoryEntry> entries;
    {
        WorkspaceLock lock(context);
        for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
            if (w->kind == WORKSPACE_WSL_DISTRIBUTION || !w->present) continue;
            DirectoryEntry e;
            e.id = w->id;
            e.name = w->name;
            e.docker = w->kind == WORKSPACE_DOCKER;
            e.runtime_id = w->runtime_id;
            e.running = w->running != 0;
            entries.push_back(std::move(e));
        }
    }
    return winctr_environment_directory_write(entries, out);
}

// Runs one pass in the calling thread and prints the present workspaces as tab-separated lines;
// the result, 0 or 1, suits an exit code.
int ctrhost_list_command() {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ContainerHostContext* context = stop ? ctrhost_create(stop, nullptr, nullptr) : nullptr;
    if (!context) {
        if (stop) CloseHandle(stop);
        return 1;
    }
    context->list_only = 1;
    ctrhost_discovery_pass(context);
    EnterCriticalSection(&context->workspace_lock);
    // The context is new, so a missing snapshot shows that this pass built none.
    bool made = context->snapshot.data != nullptr;
    if (!made) std::fputs("WSL discovery failed.\n", stdout);
    for (WorkspaceRecord* w = made ? context->workspaces : nullptr; w; w = w->next) {
        if (!w->present) continue;
        const char* kind = w->kind == WORKSPACE_WSL_DISTRIBUTION ? "wsl"
                           : w->kind == WORKSPACE_WSL_CONTAINER  ? "wsl.container"
                                                                 : "docker";
        bool counted =
            w->apps && (w->apps->kind == ValueKind::Array || w->apps->kind == ValueKind::Object);
        std::printf("%s\t%s\t%s\t%s\t%zu apps\n", w->id, w->name, kind,
                    w->running ? "running" : "stopped",
                    static_cast<size_t>(counted ? value_count(w->apps) : 0));
    }
    LeaveCriticalSection(&context->workspace_lock);
    std::fflush(stdout);
    // Must come before ctrhost_destroy, which waits without limit for the worker to leave on this
    // event.
    SetEvent(stop);
    ctrhost_destroy(context);
    CloseHandle(stop);
    return made ? 0 : 1;
}
