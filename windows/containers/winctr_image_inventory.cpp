/*
 * Builds the list of a runtime's images from its listing and decides which of them may be deleted.
 * The text of all possible references is gathered first and the listing is read against it; then
 * the images of existing containers are marked, and marks spread over entries that share an ID.
 * These steps only turn marks on, so each later one can only protect more images. The deletion
 * test comes last, because it trusts the marks as they stand.
 */
#include "windows/containers/winctr_image_inventory.h"

#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_record.h"

#include <cctype>
#include <cstring>

namespace {

constexpr const char* managed_prefix = "quernhaven/managed-";
constexpr const char* base_prefix = "quernhaven/container-base:";
constexpr const char* support_reference = "quernhaven/support:latest";

bool is_listing_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skip_space(const char*& cursor, const char* end) {
    while (cursor < end && is_listing_space(*cursor))
        ++cursor;
}

} // namespace

// The line feeds on both sides keep this name from running together with its neighbours into a
// name nobody wrote.
void image_reference_add_container(std::string& references, const char* id) {
    references += "\n";
    references += managed_prefix;
    references += id;
    references += ":latest\n";
}

void image_reference_add_text(std::string& references, const char* text, size_t length) {
    references += "\n";
    references.append(text, length);
}

// Empty or blank text is a valid listing without objects. For "[{..},{..}]" the bracket and the
// comma each lead to the next brace, and the loop ends at "]".
bool image_listing_each_object(const char* text, size_t length, ImageListingObject each,
                               void* argument) {
    const char* cursor = text;
    const char* end = text + length;
    while (true) {
        skip_space(cursor, end);
        // The cursor passes a bracket or comma only when an object follows. In "[{..},]" it stays
        // on the comma, so the final test fails.
        if (cursor < end && (*cursor == '[' || *cursor == ',')) {
            const char* after = cursor + 1;
            skip_space(after, end);
            // An empty array lists nothing.
            if (*cursor == '[' && after < end && *after == ']') cursor = after;
            if (after < end && *after == '{') cursor = after;
        }
        if (cursor >= end || *cursor != '{') break;
        const char* start = cursor;
        if (!json_skip_value(cursor, end, 0)) return false;
        // The parser gets exactly the bytes that were skipped. The tree lives for one round, so
        // `each` must copy what it keeps.
        ValuePtr object(json_parse_object(start, static_cast<size_t>(cursor - start)));
        if (!object || !each(argument, object.get())) return false;
    }
    skip_space(cursor, end);
    if (cursor < end && *cursor == ']') {
        ++cursor;
        skip_space(cursor, end);
    }
    // After one optional "]" only white space may follow; anything left over fails the listing.
    return cursor == end;
}

namespace {

struct ListingState {
    const std::string* references;
    std::vector<ImageInventoryEntry>* entries;
};

// A "$" may expand to any name and a digest pin cannot be matched to a tag, so either one,
// anywhere in the text, marks every image. Plain substring search also errs towards keeping:
// "container-base:1" is found inside "container-base:12".
bool references_name(const std::string& references, const std::string& reference,
                     const std::string& id) {
    if (references.empty()) return false;
    return references.find(reference) != std::string::npos ||
           references.find(id) != std::string::npos || references.find('$') != std::string::npos ||
           references.find("@sha256:") != std::string::npos;
}

bool listing_image(void* argument, const ValueNode* object) {
    auto& state = *static_cast<ListingState*>(argument);
    ValueText repository(value_object_get_string(object, "Repository"));
    ValueText tag(value_object_get_string(object, "Tag"));
    ValueText id(value_object_get_string(object, "ID"));
    if (!value_object_get(object, "ID")) id.reset(value_object_get_string(object, "Id"));
    if (!repository || !tag || !id || !*id) return false;
    if (std::strcmp(repository.get(), "<none>") == 0 || std::strcmp(tag.get(), "<none>") == 0) {
        return true;
    }
    ImageInventoryEntry entry;
    entry.reference = std::string(repository.get()) + ":" + tag.get();
    entry.id = id.get();
    // The support image counts as used even when no text names it.
    entry.in_use = entry.reference == support_reference ||
                   references_name(*state.references, entry.reference, entry.id);
    state.entries->push_back(std::move(entry));
    return true;
}

} // namespace

bool image_inventory_from_listing(const char* text, size_t length, const std::string& references,
                                  std::vector<ImageInventoryEntry>& out) {
    out.clear();
    ListingState state{&references, &out};
    if (image_listing_each_object(text, length, listing_image, &state)) return true;
    // Entries added before the failure are dropped, so no partial list gets out.
    out.clear();
    return false;
}

// With "sha256:ab12" both the IDs "sha256:ab12" and "ab12" match. The comparison is exact, so a
// shortened ID matches nothing.
void image_inventory_mark_image(std::vector<ImageInventoryEntry>& entries, const char* image) {
    const char* digest = std::strncmp(image, "sha256:", 7) == 0 ? image + 7 : nullptr;
    for (auto& entry : entries) {
        if (entry.id == image || entry.reference == image || (digest && entry.id == digest)) {
            entry.in_use = true;
        }
    }
}

// Run this after all other marking. One pass is enough, because entries marked on the way have the
// same ID as the one that marked them.
void image_inventory_mark_shared(std::vector<ImageInventoryEntry>& entries) {
    for (const auto& used : entries) {
        if (!used.in_use) continue;
        for (auto& entry : entries) {
            if (entry.id == used.id) entry.in_use = true;
        }
    }
}

bool image_reference_is_managed(const char* reference) {
    size_t prefix = std::strlen(managed_prefix);
    // 36 is the length of the id and 7 that of ":latest". Checking the total first keeps the copy
    // below within the string.
    if (std::strlen(reference) != prefix + 36 + 7) return false;
    if (std::strncmp(reference, managed_prefix, prefix) != 0) return false;
    char id[37];
    std::memcpy(id, reference + prefix, 36);
    id[36] = '\0';
    return str_is_uuid(id) && std::strcmp(reference + prefix + 36, ":latest") == 0;
}

// At least one digit must follow the prefix, and nothing else: ":12" passes, ":" and ":12a" do
// not.
bool image_reference_is_base(const char* reference) {
    size_t prefix = std::strlen(base_prefix);
    if (std::strncmp(reference, base_prefix, prefix) != 0 || !reference[prefix]) return false;
    for (const char* p = reference + prefix; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

bool image_inventory_deletable(const std::vector<ImageInventoryEntry>& entries,
                               const char* reference) {
    if (!image_reference_is_managed(reference) && !image_reference_is_base(reference)) {
        return false;
    }
    for (const auto& entry : entries) {
        if (entry.reference == reference) return !entry.in_use;
    }
    // An image that is not listed is refused, so an empty inventory permits no deletion.
    return false;
}
