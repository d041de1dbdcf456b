/*
 * Builds, finds, moves and frees container records, and brings identifiers into one form: lower
 * case with dashes. A record owns four malloc'ed texts, so it must be zeroed or properly filled
 * before it is handed to a function that clears or replaces it. New records are only built in
 * memory here, while container_record_store_runtime_name looks one up, changes it and saves it
 * through the host. Lookups take a fresh list from the host, compare normalized ids and move the
 * match out before the list is freed.
 */
#include "containers/container_record.h"

#include "containers/container_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kInvalidId = "The container identifier is invalid.";
const char* const kOutOfMemory = "Out of memory.";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The places of the dashes in the 36-character form, counted in the text with its dashes.
bool is_dash_position(size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

// The 32 digits of the text, or false when it holds anything but digits and (when allowed)
// dashes, or not exactly 32 digits.
bool collect_digits(const char* text, size_t length, bool dashes_allowed, char digits[32]) {
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        // Dashes are skipped wherever they stand; only the digits are counted. The test for n ==
        // 32 comes before the write and keeps a 33rd digit out of the array.
        if (dashes_allowed && text[i] == '-') continue;
        if (!is_hex(text[i]) || n == 32) return false;
        digits[n++] = lower(text[i]);
    }
    return n == 32;
}

// The copy is made before the old text is freed, so running out of memory leaves the field as it
// was, and the new text may even be the field's own.
bool set_text(char*& field, const char* text) {
    char* copy = container_text_dup(text);
    if (!copy) return false;
    std::free(field);
    field = copy;
    return true;
}

} // namespace

// Null is copied as an empty text, so a null result means only that memory ran out. The caller
// releases the copy with std::free.
char* container_text_dup(const char* text) {
    if (!text) text = "";
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

// Zeroing after the frees makes a second clear harmless and leaves the record ready for reuse.
void container_record_clear(ContainerRecord& record) {
    std::free(record.provider);
    std::free(record.display_name);
    std::free(record.runtime_name);
    std::free(record.build_context_path);
    std::memset(&record, 0, sizeof record);
}

void container_records_free(ContainerRecord* records, uint64_t count) {
    if (!records) return;
    for (uint64_t i = 0; i < count; i++)
        container_record_clear(records[i]);
    std::free(records);
}

// The texts change owner without being copied, and the source is zeroed so that they are not freed
// twice. Without the first test, moving a record onto itself would free its own texts.
void container_record_move(ContainerRecord& to, ContainerRecord& from) {
    if (&to == &from) return;
    container_record_clear(to);
    to = from;
    std::memset(&from, 0, sizeof from);
}

bool str_is_uuid(const char* text) {
    if (!text) return false;
    for (size_t i = 0; i < 36; i++) {
        // Stopping at the terminator keeps a short text from being read past its end.
        if (text[i] == '\0') return false;
        if (is_dash_position(i) ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return text[36] == '\0';
}

// Takes 32 bare digits, 36 characters with dashes, or the latter in braces.
// 00112233445566778899AABBCCDDEEFF becomes 00112233-4455-6677-8899-aabbccddeeff. On failure the
// output is not touched. Unlike str_is_uuid, this does not check where the dashes stand.
bool container_id_normalize(const char* text, size_t length, char out[container_id_size]) {
    if (!text) return false;
    char digits[32];
    bool ok = false;
    if (length == 32)
        ok = collect_digits(text, length, false, digits);
    else if (length == 36)
        ok = collect_digits(text, length, true, digits);
    else if (length == 38 && text[0] == '{' && text[37] == '}')
        ok = collect_digits(text + 1, 36, true, digits);
    if (!ok) return false;
    size_t n = 0;
    for (size_t i = 0; i < 32; i++) {
        // These are counts of digits, not places in the output: the second dash comes after 12
        // digits and lands at place 13, because one dash is already written.
        if (i == 8 || i == 12 || i == 16 || i == 20) out[n++] = '-';
        out[n++] = digits[i];
    }
    out[n] = '\0';
    return true;
}

bool container_id_normalize_text(const char* text, char out[container_id_size]) {
    return text && container_id_normalize(text, std::strlen(text), out);
}

bool container_record_new(const ContainerHost& host, const char* provider_id,
                          const char* display_name, uint32_t cpus, uint32_t memory_mb,
                          ContainerRecord& out, ByteBuffer* error) {
    // The target is cleared first, so it must hold a valid or zeroed record on entry; every
    // failure leaves it empty.
    container_record_clear(out);
    char id[container_id_size] = {0};
    // This provider is opened only to make the identifier and is freed before the result is
    // examined.
    RuntimeProvider provider;
    if (!ctrhost_provider_create(host, provider_id, nullptr, 0, provider)) {
        bytebuf_set_error(error, "Could not create a container identifier.");
        return false;
    }
    bool made =
        provider.provider_new_identifier && provider.provider_new_identifier(provider.context, id);
    ctrhost_provider_free(host, provider);
    // Whatever the provider wrote, only a well-formed identifier names a record.
    if (!made || !container_id_normalize_text(id, out.id)) {
        container_record_clear(out);
        bytebuf_set_error(error, "Could not create a container identifier.");
        return false;
    }
    // The record has no runtime name yet, so this is the host's default for the new id.
    char runtime_name[container_runtime_name_size];
    ctrhost_runtime_name_of(host, out, runtime_name);
    bool named = display_name && display_name[0];
    // If one of the copies fails, the clear below frees those already made.
    if (!set_text(out.runtime_name, runtime_name) || !set_text(out.provider, provider_id) ||
        !set_text(out.display_name, named ? display_name : "Container") ||
        !set_text(out.build_context_path, "")) {
        container_record_clear(out);
        bytebuf_set_error(error, "%s", kOutOfMemory);
        return false;
    }
    out.created_at = host.ctrhost_time_wall_ms ? host.ctrhost_time_wall_ms(host.context) : 0;
    out.cpus = cpus;
    out.memory_mb = memory_mb;
    out.flags = container_record_new_flags;
    return true;
}

// Asks for the dashed form, in either case; container_find_normalized takes the other forms. The
// target changes only when a match is found.
bool container_find(const ContainerHost& host, const char* id, ContainerRecord& out,
                    ByteBuffer* error) {
    char wanted[container_id_size];
    if (!str_is_uuid(id) || !container_id_normalize_text(id, wanted)) {
        bytebuf_set_error(error, "%s", kInvalidId);
        return false;
    }
    ContainerRecord* records = nullptr;
    uint64_t count = 0;
    if (!host.ctrhost_records_list ||
        !host.ctrhost_records_list(host.context, &records, &count, error)) {
        bytebuf_set_error(error, "Could not read the container registry.");
        return false;
    }
    bool found = false;
    for (uint64_t i = 0; i < count && !found; i++) {
        char listed[container_id_size];
        // A host may hand over ids as its store holds them; compare both in one form.
        if (!container_id_normalize_text(records[i].id, listed) || std::strcmp(listed, wanted))
            continue;
        // The move empties the slot in the list, so freeing the list afterwards leaves the found
        // record's texts alone. The id is then overwritten with the normalized form, as the move
        // brought along the host's spelling.
        container_record_move(out, records[i]);
        std::memcpy(out.id, listed, sizeof listed);
        found = true;
    }
    container_records_free(records, count);
    if (!found) bytebuf_set_error(error, "The selected container no longer exists.");
    return found;
}

bool container_find_normalized(const ContainerHost& host, const char* id, ContainerRecord& out,
                               ByteBuffer* error) {
    char normalized[container_id_size];
    if (!container_id_normalize_text(id, normalized)) {
        bytebuf_set_error(error, "%s", kInvalidId);
        return false;
    }
    return container_find(host, normalized, out, error);
}

bool container_record_store_runtime_name(const ContainerHost& host, const char* provider_id,
                                         const char* id, const char* runtime_name,
                                         ByteBuffer* error) {
    ContainerRecord record;
    std::memset(&record, 0, sizeof record);
    if (!container_find_normalized(host, id, record, error)) return false;
    // A provider the host does not list is stored as given rather than refused.
    const char* own = ctrhost_provider_known(host, provider_id);
    bool stored = set_text(record.provider, own ? own : provider_id) &&
                  set_text(record.runtime_name, runtime_name);
    if (!stored)
        bytebuf_set_error(error, "%s", kOutOfMemory);
    else if (!host.ctrhost_record_save)
        stored = false;
    else
        stored = host.ctrhost_record_save(host.context, &record, error);
    if (!stored) bytebuf_set_error(error, "Could not save the container record.");
    // The record is a private copy, released whether or not the save succeeded.
    container_record_clear(record);
    return stored;
}
