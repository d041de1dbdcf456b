/*
 * Stores one registration as one row of the user registry, with the lock held from reading the old
 * row to writing the new one. container_register opens the model, and register_into checks the id
 * and mask, lays the masked fields over the stored or a fresh row, checks the result and puts it
 * back. The model is then closed, writing the file only if nothing was refused. The checks see the
 * merged row, so a partial update can be refused for a stored field that it did not send.
 * container_record_save takes the same path with every mask bit set.
 */
#include "containers/container_registration.h"

#include "common/registry_model.h"
#include "common/registry_store.h"
#include "containers/container_error.h"
#include "containers/container_registry_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

const char* const kOutOfMemory = "Out of memory.";
const char* const kBuildContext = "The build context must be an existing folder, named by its "
                                  "absolute, canonical path, and not a link.";

// The fields of the row being made: the stored row's (or a new row's) with the mask applied.
struct Merged {
    // register_into fills these by position, so their order must match its braces. Two swapped
    // texts would still build and would store a provider as a name.
    std::string name, provider, runtime_name, build_context;
    uint64_t created_at = 0;
    uint32_t cpus = 0, memory_mb = 0, flags = 0;
};

const char* text(const char* value) {
    return value ? value : "";
}

bool is_separator(char c, bool fold_case) {
    return c == '/' || (fold_case && c == '\\');
}

// Only ASCII letters fold; other bytes must match exactly. Without fold_case a backslash is an
// ordinary character of a name.
char folded(char c, bool fold_case) {
    if (!fold_case) return c;
    if (c == '\\') return '/';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Stops at one character so that "/" stays "/" and does not become empty; "/a//" gives 2.
size_t trimmed_length(const char* path, bool fold_case) {
    size_t length = std::strlen(path);
    while (length > 1 && is_separator(path[length - 1], fold_case))
        length--;
    return length;
}

// Tests both directions: a path inside an own folder and a path that holds one both count. A null
// folder array overlaps nothing.
bool overlaps_own_folders(const ContainerFolderFacts& facts, const char* path) {
    for (uint64_t i = 0; facts.own_folders && i < facts.own_folder_count; i++) {
        const char* own = facts.own_folders[i];
        if (!own || !own[0]) continue;
        if (container_path_inside(path, own, facts.fold_case) ||
            container_path_inside(own, path, facts.fold_case))
            return true;
    }
    return false;
}

// A host that lacks one of the three callbacks refuses the path. The comparison with the canonical
// text is exact, even when fold_case is set: "/srv/x/../data" has another canonical form and is
// refused, although it names an existing folder.
bool build_context_sound(const ContainerHost& host, const ContainerFolderFacts& facts,
                         const char* path) {
    if (!host.ctrhost_is_absolute_path || !host.ctrhost_is_absolute_path(host.context, path))
        return false;
    if (!facts.is_real_folder || !facts.is_real_folder(facts.context, path)) return false;
    char* canonical = facts.canonical_path ? facts.canonical_path(facts.context, path) : nullptr;
    bool same = canonical && std::strcmp(canonical, path) == 0;
    std::free(canonical);
    return same;
}

// Changes only what the mask names. With stored flags 13, the build context bit in the mask and
// incoming flags 4, the result is (13 & ~12) | 4 = 5: the managed bit survives and the
// self-modifying bit goes. Incoming flag bits outside the three known ones are dropped.
void merge(const ContainerRegistration& in, Merged& row) {
    uint32_t mask = in.field_mask;
    if (mask & container_field_name) row.name = text(in.name);
    // Provider and runtime name change together, so sending a provider with a null runtime name
    // empties the stored name.
    if (mask & container_field_provider) {
        row.provider = text(in.provider);
        row.runtime_name = text(in.runtime_name);
    }
    uint32_t context_bits = container_record_owns_build_context | container_record_self_modifying;
    if (mask & container_field_build_context) {
        row.build_context = text(in.build_context_path);
        row.flags = (row.flags & ~context_bits) | (in.flags & context_bits);
    }
    if (mask & container_field_managed)
        row.flags = (row.flags & ~container_record_managed) | (in.flags & container_record_managed);
    if (mask & container_field_cpus) row.cpus = in.cpus;
    if (mask & container_field_memory) row.memory_mb = in.memory_mb;
    if (mask & container_field_created_at) row.created_at = in.created_at;
}

// The checks on the merged row, in their order; the first message or null.
const char* merged_refusal(const ContainerHost& host, const ContainerFolderFacts& facts,
                           const Merged& row) {
    if (row.name.empty()) return "A container needs a name.";
    if (row.provider.empty()) return "A container needs a provider.";
    // Attached containers are named to the runtime by this text alone, as an argument of
    // every command: it must be a name, never something the client reads as an option.
    if (!(row.flags & container_record_managed) &&
        !container_runtime_name_valid(row.runtime_name.c_str()))
        return "An attached container needs a runtime name.";
    const char* path = row.build_context.c_str();
    // An owned build context ends the checks here, so a self-modifying container with an empty
    // path passes when it also has this bit, as a new record with flags 13 does.
    if (row.flags & container_record_owns_build_context) {
        if (path[0])
            return "A build context owned by Quern Haven cannot name a folder; Quern Haven "
                   "chooses it.";
        return nullptr;
    }
    bool self_modifying = (row.flags & container_record_self_modifying) != 0;
    if (self_modifying && !path[0]) return "A self-modifying container needs a build context.";
    // An empty path is accepted at this point for a container that is not self-modifying.
    if (path[0] && !build_context_sound(host, facts, path)) return kBuildContext;
    // Comes after the soundness check because the overlap test compares text only and needs a
    // canonical path to be meaningful.
    if (self_modifying && overlaps_own_folders(facts, path))
        return "A self-modifying build context cannot include or be inside Quern Haven's own "
               "folders.";
    return nullptr;
}

// Checks and stores into the open model; the first message or null.
const char* register_into(const ContainerHost& host, const ContainerFolderFacts& facts,
                          const ContainerRegistration& in, RegistryModel& model) {
    char id[container_id_size];
    // str_is_uuid is the stricter test: it keeps out the bare 32-digit and braced forms that
    // normalising alone would take. Normalising then lowers the letters.
    if (!str_is_uuid(in.id) || !container_id_normalize_text(in.id, id))
        return "A container identifier must be a UUID.";
    // 128 is the first bit above container_fields_all (127). A mask of 0 is valid for an existing
    // row and checks its stored fields again.
    if (in.field_mask >= 128) return "The container registration has unknown fields.";
    ContainerRow* existing = container_registry_row_find(model, id);
    if (!existing && !(in.field_mask & container_field_provider))
        return "A new container needs a provider and runtime.";
    try {
        Merged row;
        if (existing) {
            row = {existing->display_name,
                   existing->provider,
                   existing->runtime_name,
                   existing->build_context,
                   existing->created_at_milliseconds,
                   existing->cpus,
                   existing->memory_mb,
                   existing->flags};
        } else {
            // Only a default: merge replaces it when the mask has the created_at bit, even with 0.
            row.created_at =
                host.ctrhost_time_wall_ms ? host.ctrhost_time_wall_ms(host.context) : 0;
        }
        merge(in, row);
        if (const char* refusal = merged_refusal(host, facts, row)) return refusal;
        // The row of an older spelling becomes the row of the lower-case id.
        if (existing) existing->container_id = id;
        if (!registry_container_upsert(model, id, row.name.c_str(), row.provider.c_str(),
                                       row.runtime_name.c_str(), row.build_context.c_str(),
                                       row.created_at, row.cpus, row.memory_mb, row.flags))
            return kOutOfMemory;
    } catch (const std::bad_alloc&) {
        // The model may be partly changed by now. That is harmless because the caller closes it
        // without writing after any message.
        return kOutOfMemory;
    }
    return nullptr;
}

// A message that is too long is cut and still ends in NUL; a null or zero-sized buffer drops it.
void write_error(char* error, size_t size, const char* message) {
    if (error && size) std::snprintf(error, size, "%s", message);
}

} // namespace

// "/srv/data/x" is inside "/srv/data", but "/srv/data" is not inside "/srv/dat": the first 8
// characters agree and the next one is "a", not a separator. Links, ".." and doubled inner
// separators are not resolved, so callers should compare canonical paths.
bool container_path_inside(const char* path, const char* folder, bool fold_case) {
    if (!path || !folder || !path[0] || !folder[0]) return false;
    size_t path_length = trimmed_length(path, fold_case);
    size_t folder_length = trimmed_length(folder, fold_case);
    if (path_length < folder_length) return false;
    for (size_t i = 0; i < folder_length; i++)
        if (folded(path[i], fold_case) != folded(folder[i], fold_case)) return false;
    if (path_length == folder_length) return true;
    // "/" itself holds everything; otherwise a separator must follow the folder.
    if (is_separator(folder[folder_length - 1], fold_case)) return true;
    return is_separator(path[folder_length], fold_case);
}

bool container_runtime_name_valid(const char* name) {
    if (!name) return false;
    for (size_t i = 0; name[i]; i++) {
        char c = name[i];
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The first character must be alphanumeric, so "web-1" passes while "-web" and ".web"
        // fail.
        if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
    }
    // An empty name skips the loop and is refused here.
    return name[0] != '\0';
}

bool container_register(const ContainerHost& host, const ContainerFolderFacts& facts,
                        const ContainerRegistration& registration, char* error, size_t error_size) {
    RegistryModel model;
    std::string reason;
    if (!registry_open_user_locked(model, reason)) {
        write_error(error, error_size, reason.c_str());
        return false;
    }
    // The refusals are constant texts, so the pointer is still good after the model is closed
    // below.
    const char* refusal = register_into(host, facts, registration, model);
    if (refusal) {
        // Nothing is written: the lock goes with the model, the file stays as it was.
        registry_close(model, false, reason);
        write_error(error, error_size, refusal);
        return false;
    }
    // The registration counts only once this close has written the file; a failed write is
    // reported like a refusal.
    if (!registry_close(model, true, reason)) {
        write_error(error, error_size, reason.c_str());
        return false;
    }
    return true;
}

bool container_record_save(const ContainerHost& host, const ContainerFolderFacts& facts,
                           const ContainerRecord* record, ByteBuffer* error) {
    if (!record) {
        bytebuf_set_error(error, "Invalid container registry record.");
        return false;
    }
    // The registration borrows the record's texts, so the record must stay unchanged until
    // container_register returns.
    ContainerRegistration registration;
    registration.flags = record->flags;
    // Every stored field is replaced, the creation time included, and a null text in the record is
    // saved as empty.
    registration.field_mask = container_fields_all;
    registration.cpus = record->cpus;
    registration.memory_mb = record->memory_mb;
    registration.created_at = record->created_at;
    registration.id = record->id;
    registration.name = record->display_name;
    registration.provider = record->provider;
    registration.runtime_name = record->runtime_name;
    registration.build_context_path = record->build_context_path;
    char message[512] = {0};
    if (container_register(host, facts, registration, message, sizeof message)) return true;
    bytebuf_set_error(error, "%s", message[0] ? message : "Could not save the container record.");
    return false;
}
