/*
 * Lists, finds and removes container rows in the user registry, comparing ids in normalised form
 * on both sides. Listing copies the rows of known providers into an array that the caller owns,
 * inserting each at its place by time. Removal opens the registry under its lock, erases the
 * matching rows and has the file written only if one was erased. container_registry_row_find works
 * on a model that the caller has already opened.
 */
#include "containers/container_registry_records.h"

#include "common/registry_model.h"
#include "common/registry_store.h"
#include "containers/container_error.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kOutOfMemory = "Out of memory.";

// Returns the host's own text, not the row's. The match is exact, null entries are skipped and a
// null array knows no provider.
const char* known_provider(const char* const* ids, uint64_t count, const std::string& provider) {
    for (uint64_t i = 0; ids && i < count; i++)
        if (ids[i] && provider == ids[i]) return ids[i];
    return nullptr;
}

bool already_listed(const ContainerRecord* records, uint64_t count, const char* id) {
    for (uint64_t i = 0; i < count; i++)
        if (std::strcmp(records[i].id, id) == 0) return true;
    return false;
}

// A record from the row, with the host's own provider text; false when memory ran out.
bool record_from_row(const ContainerRow& row, const char* id, const char* provider,
                     ContainerRecord& out) {
    // The caller passes an uninitialised record, so it is zeroed before anything is set.
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.id, id, container_id_size);
    const char* name = row.display_name.empty() ? "Container" : row.display_name.c_str();
    out.provider = container_text_dup(provider);
    out.display_name = container_text_dup(name);
    out.runtime_name = container_text_dup(row.runtime_name.c_str());
    out.build_context_path = container_text_dup(row.build_context.c_str());
    out.created_at = row.created_at_milliseconds;
    out.cpus = row.cpus;
    out.memory_mb = row.memory_mb;
    // Stored bits outside the mask do not reach the record.
    out.flags = row.flags & container_flags_mask;
    if (out.provider && out.display_name && out.runtime_name && out.build_context_path) return true;
    // Some of the four copies may have succeeded; this frees those.
    container_record_clear(out);
    return false;
}

// After every record with the same or an earlier time.
void insert_sorted(ContainerRecord* records, uint64_t& count, ContainerRecord& record) {
    // The strict comparison keeps registry order among equal times: with 10, 20, 20 listed,
    // another 20 goes to index 3 and a 15 to index 1.
    uint64_t at = count;
    while (at > 0 && records[at - 1].created_at > record.created_at)
        at--;
    // Needs a free slot at records[count]. The list function provides it by allocating one slot
    // for each row.
    std::memmove(&records[at + 1], &records[at], (count - at) * sizeof *records);
    std::memcpy(&records[at], &record, sizeof record);
    // The array now owns the texts; zeroing the source leaves them a single owner.
    std::memset(&record, 0, sizeof record);
    count++;
}

// The row holds the container of the normalised id `wanted`.
bool row_is(const ContainerRow& row, const char* wanted) {
    // A row whose id cannot be normalised equals no id, so it is neither found nor removed.
    char normalized[container_id_size];
    return container_id_normalize(row.container_id.data(), row.container_id.size(), normalized) &&
           std::strcmp(normalized, wanted) == 0;
}

} // namespace

// The pointer leads into the model's own table: use it only while the model lives and before rows
// are added or erased.
ContainerRow* container_registry_row_find(RegistryModel& model, const char* id) {
    char wanted[container_id_size];
    if (!container_id_normalize_text(id, wanted)) return nullptr;
    for (ContainerRow& row : model.containers)
        if (row_is(row, wanted)) return &row;
    return nullptr;
}

bool container_registry_records_list(const char* const* provider_ids, uint64_t provider_count,
                                     ContainerRecord** out, uint64_t* count, ByteBuffer* error) {
    *out = nullptr;
    *count = 0;
    RegistryModel model;
    std::string reason;
    if (!registry_open_user(model, reason)) {
        bytebuf_set_error(error, "%s",
                          reason.empty() ? "Could not read the container registry."
                                         : reason.c_str());
        return false;
    }
    size_t rows = model.containers.size();
    // At least one slot is allocated, so an empty registry still gives a non-null array and null
    // can only mean that memory ran out.
    auto* records =
        static_cast<ContainerRecord*>(std::calloc(rows ? rows : 1, sizeof(ContainerRecord)));
    if (!records) {
        bytebuf_set_error(error, "%s", kOutOfMemory);
        return false;
    }
    uint64_t listed = 0;
    for (const ContainerRow& row : model.containers) {
        const char* provider = known_provider(provider_ids, provider_count, row.provider);
        char id[container_id_size];
        if (!provider ||
            !container_id_normalize(row.container_id.data(), row.container_id.size(), id))
            continue;
        // Tested after the provider filter, so a row of an unknown provider does not hide a later
        // row with the same id and a known one.
        if (already_listed(records, listed, id)) continue;
        ContainerRecord record;
        if (!record_from_row(row, id, provider, record)) {
            // Only the records inserted so far need freeing; the failed one has already cleared
            // itself.
            container_records_free(records, listed);
            bytebuf_set_error(error, "%s", kOutOfMemory);
            return false;
        }
        insert_sorted(records, listed, record);
    }
    *out = records;
    *count = listed;
    return true;
}

bool container_registry_record_remove(const char* id, ByteBuffer* error) {
    char wanted[container_id_size];
    if (!id || !id[0] || !container_id_normalize_text(id, wanted)) {
        bytebuf_set_error(error, "Invalid container identifier.");
        return false;
    }
    RegistryModel model;
    std::string reason;
    if (!registry_open_user_locked(model, reason)) {
        bytebuf_set_error(error, "%s",
                          reason.empty() ? "Could not remove the container record."
                                         : reason.c_str());
        return false;
    }
    // Older files may hold the same container under several spellings: all of them go.
    bool removed = false;
    // Runs from the back because an erase shifts the rows behind it: after row 3 goes, old row 4
    // sits at 3 and was already checked.
    for (size_t i = model.containers.size(); i-- > 0;) {
        if (!row_is(model.containers[i], wanted)) continue;
        // The table keeps the order of the other rows, as the model's own removal does.
        model.containers.erase(model.containers.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
    }
    // With nothing removed the registry is closed without writing, and the call still succeeds.
    if (!registry_close(model, removed, reason)) {
        bytebuf_set_error(error, "%s",
                          reason.empty() ? "Could not remove the container record."
                                         : reason.c_str());
        return false;
    }
    return true;
}
