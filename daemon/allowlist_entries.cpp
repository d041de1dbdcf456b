/*
 * Keeps a list of allowlist lines as one resource in the registry and takes those lines out of the
 * allowlist files once no frontend uses their socket. Recording adds an entry to the open model
 * without saving it; pruning runs just before a save, so the shortened list is written together
 * with the change that freed the socket. The prune functions also end the caller's hold on the
 * model, by releasing its writer lock or by closing it.
 */
#include "daemon/allowlist_entries.h"

#include "common/allowlist_entry.h"
#include "common/registry_file.h"
#include "common/registry_store.h"
#include "daemon/quernssh_allowlist.h"

#include <cstdio>
#include <new>
#include <vector>

namespace {

// Decodes the resource from the start until the decoder finds no further entry. A missing resource
// gives an empty list, the same as a record with nothing in it.
std::vector<AllowlistEntry> recorded_entries(RegistryModel& model) {
    std::vector<AllowlistEntry> entries;
    ResourceRow* row = registry_resource_find(&model, allowlist_entries_key);
    if (!row) return entries;
    uint64_t position = 0;
    AllowlistEntry entry;
    while (registry_allowlist_entry_next(row->data.data(), row->data.size(), position, entry))
        entries.push_back(entry);
    return entries;
}

// Replaces the record with the entries; none removes the resource. False when memory ran out.
bool store_entries(RegistryModel& model, const std::vector<AllowlistEntry>& entries) {
    if (entries.empty()) {
        registry_resource_remove_row(model, allowlist_entries_key);
        return true;
    }
    ByteBuffer value;
    for (const AllowlistEntry& entry : entries) {
        if (!allowlist_entry_encode(value, entry.scope, entry.socket_path, entry.line))
            return false;
    }
    return registry_resource_put(model, allowlist_entries_key, value.data, value.length);
}

// Compares the paths as exact text, so two spellings of one path count as different sockets.
bool socket_in_use(const RegistryModel& model, const std::string& socket_path) {
    for (const FrontendRow& frontend : model.frontends) {
        if (frontend.socket_path == socket_path) return true;
    }
    return false;
}

// Any byte other than the system one is treated as the user scope.
AllowlistScope scope_of(char scope) {
    return scope == allowlist_scope_system ? AllowlistScope::System : AllowlistScope::User;
}

// Drops the entries whose socket is unused and whose line left its allowlist file. True when
// the record changed; `kept` holds what stays.
bool prune_entries(const RegistryModel& model, const std::vector<AllowlistEntry>& entries,
                   std::vector<AllowlistEntry>& kept) {
    bool dropped = false;
    for (const AllowlistEntry& entry : entries) {
        if (socket_in_use(model, entry.socket_path)) {
            kept.push_back(entry);
        } else if (sshpub_allowlist_remove(scope_of(entry.scope), entry.line)) {
            dropped = true;
        } else {
            std::fprintf(stderr, "Failed to remove %s from the Unix socket allowlist.\n",
                         entry.line.c_str());
            // The entry stays recorded after a failed removal, so the next prune tries again.
            kept.push_back(entry);
        }
    }
    return dropped;
}

} // namespace

bool sshpub_allowlist_entry_record(RegistryModel& model, const std::string& socket_path,
                                   bool system_scope) {
    AllowlistScope scope = system_scope ? AllowlistScope::System : AllowlistScope::User;
    std::string line = sshpub_allowlist_line(socket_path, scope);
    // Nothing is recorded for an empty line or one that holds a line feed, and the caller still
    // gets true.
    if (line.empty() || line.find('\n') != std::string::npos) return true;
    // This has to run before the host writes the line. Afterwards the host's own line would be
    // found here, taken for the user's and left unrecorded.
    if (sshpub_allowlist_has_line(scope, line)) return true; // the user's own line
    char scope_byte = system_scope ? allowlist_scope_system : allowlist_scope_user;
    try {
        std::vector<AllowlistEntry> entries = recorded_entries(model);
        for (const AllowlistEntry& entry : entries) {
            // An entry may be recorded while its line is absent from the file; this keeps it from
            // being listed twice.
            if (entry.scope == scope_byte && entry.line == line) return true;
        }
        entries.push_back(AllowlistEntry{scope_byte, socket_path, line});
        return store_entries(model, entries);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool registry_prune_allowlist_and_save(RegistryModel& model, std::string& error) {
    try {
        std::vector<AllowlistEntry> kept;
        // The record is rewritten only when an entry was dropped. If none is kept, store_entries
        // removes the resource itself.
        if (prune_entries(model, recorded_entries(model), kept) && !store_entries(model, kept)) {
            registry_close(model, false, error);
            // Set after the close, which is given the same string and could otherwise replace the
            // text.
            error = "Out of memory.";
            return false;
        }
    } catch (const std::bad_alloc&) {
        registry_close(model, false, error);
        error = "Out of memory.";
        return false;
    }
    if (!registry_save(model, model.path.c_str(), error)) {
        // The close gets a string of its own so that the reason from registry_save reaches the
        // caller.
        std::string ignored;
        registry_close(model, false, ignored);
        return false;
    }
    registry_lock_release(model.lock_fd);
    return true;
}

bool registry_prune_allowlist_and_close(RegistryModel& model, bool save, std::string& error) {
    // Without a save there is no pruning either, so the allowlist files stay in step with the
    // registry on disk.
    if (!save) return registry_close(model, false, error);
    bool saved = registry_prune_allowlist_and_save(model, error);
    registry_clear(model);
    return saved;
}

bool registry_backend_remove_user(const std::string& service_id, std::string& error) {
    RegistryModel model;
    if (!registry_open_user_locked(model, error)) return false;
    // The removal comes before the prune, because a frontend that is still in the model would keep
    // its socket's line.
    registry_backend_remove(model, service_id.c_str());
    return registry_prune_allowlist_and_close(model, true, error);
}
