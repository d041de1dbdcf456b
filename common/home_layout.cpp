/*
 * Reads, checks, writes and converts binary home-layout records. Reading moves a LayoutCursor
 * through the bytes, and layout_validate chains the section readers in record order. Conversion
 * parses the old JSON body member by member into one buffer per section, then joins these behind a
 * new header in the fixed order, whatever order the JSON had. The joined record must pass
 * layout_validate before it is handed out, so both paths obey the same rules.
 */
#include "common/home_layout.h"

#include "common/json_reader.h"
#include "common/value_tree.h"

#include <cstdlib>
#include <cstring>
#include <memory>

void layout_names_free(LayoutNames& names) {
    names.keys.clear();
    names.values.clear();
    names.count = 0;
}

bool layout_read_u32(LayoutCursor& cursor, uint32_t& out) {
    // Compares the bytes left instead of computing cur + 4, which could point past the buffer.
    if (cursor.end - cursor.cur < 4) return false;
    out = bytebuf_load_u32(cursor.cur);
    cursor.cur += 4;
    return true;
}

bool layout_read_string(LayoutCursor& cursor, const uint8_t** bytes, uint32_t* length) {
    // Works on a copy, so a string that is cut short or malformed leaves the caller's cursor in
    // front of its length field. On success the returned bytes point into the record itself: they
    // are not NUL-terminated and last only as long as the record.
    LayoutCursor at = cursor;
    uint32_t n = 0;
    if (!layout_read_u32(at, n) || static_cast<uint64_t>(at.end - at.cur) < n) return false;
    if (std::memchr(at.cur, 0, n) || !str_utf8_valid(at.cur, n)) return false;
    if (bytes) *bytes = at.cur;
    if (length) *length = n;
    cursor.cur = at.cur + n;
    return true;
}

// The count is not checked up front and nothing is allocated from it. Each string takes at least 4
// bytes, so an oversized count soon runs into the end and fails there.
bool layout_read_string_list(LayoutCursor& cursor) {
    uint32_t count = 0;
    if (!layout_read_u32(cursor, count)) return false;
    for (uint32_t i = 0; i < count; i++) {
        if (!layout_read_string(cursor, nullptr, nullptr)) return false;
    }
    return true;
}

bool layout_read_keyed_lists(LayoutCursor& cursor) {
    uint32_t count = 0;
    if (!layout_read_u32(cursor, count)) return false;
    for (uint32_t i = 0; i < count; i++) {
        if (!layout_read_string(cursor, nullptr, nullptr)) return false;
        if (!layout_read_string_list(cursor)) return false;
    }
    return true;
}

bool layout_append_u32(ByteBuffer& buffer, uint32_t value) {
    uint8_t bytes[4];
    bytebuf_store_u32(bytes, value);
    return bytebuf_append(buffer, bytes, 4);
}

bool layout_append_string(ByteBuffer& buffer, const void* bytes, uint64_t length) {
    if (length > UINT32_MAX) return false;
    uint64_t start = buffer.length;
    if (!layout_append_u32(buffer, static_cast<uint32_t>(length))) return false;
    if (length != 0 && !bytebuf_append(buffer, bytes, length)) {
        // Takes back the length prefix already written, so a failed append leaves the buffer's
        // content as it was, with a zero byte after it.
        buffer.length = start;
        buffer.data[start] = 0;
        return false;
    }
    return true;
}

namespace {

// The names section; pairs with an empty display name are not published.
bool read_names(LayoutCursor& cursor, LayoutNames* names) {
    uint32_t count = 0;
    if (!layout_read_u32(cursor, count)) return false;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *key, *value;
        uint32_t key_length, value_length;
        if (!layout_read_string(cursor, &key, &key_length)) return false;
        if (!layout_read_string(cursor, &value, &value_length)) return false;
        // Pairs that are not published are still read in full, because the cursor must reach the
        // end of the section and malformed strings must still fail.
        if (!names || value_length == 0) continue;
        names->keys.emplace_back(reinterpret_cast<const char*>(key), key_length);
        names->values.emplace_back(reinterpret_cast<const char*>(value), value_length);
        names->count++;
    }
    return true;
}

} // namespace

// The size check comes first, so the magic and header can be read without further tests. The
// minimum of 32 is the 16-byte header plus four empty sections, each a 4-byte zero count.
bool layout_validate(const uint8_t* bytes, uint64_t length, LayoutNames* names) {
    if (names) layout_names_free(*names);
    if (!bytes || length < LAYOUT_RECORD_MIN || length > LAYOUT_RECORD_MAX) return false;
    if (std::memcmp(bytes, LAYOUT_MAGIC, 8) != 0) return false;
    LayoutCursor cursor{bytes + LAYOUT_HEADER_SIZE, bytes + length};
    bool ok = layout_read_keyed_lists(cursor) && layout_read_keyed_lists(cursor) &&
              layout_read_string_list(cursor) && read_names(cursor, names) &&
              cursor.cur == cursor.end;
    // read_names may have stored pairs before a later pair or the end-of-record check failed; a
    // refused record must not leave them behind.
    if (!ok && names) layout_names_free(*names);
    return ok;
}

uint64_t layout_revision(const uint8_t* bytes) {
    return bytebuf_load_u64(bytes + 8);
}

bool layout_empty_record(ByteBuffer& out) {
    out.length = 0;
    if (out.data) out.data[0] = 0;
    return bytebuf_append(out, LAYOUT_MAGIC, 8) && bytebuf_append_zeros(out, 24);
}

// The length prefix keeps joined parts unambiguous: "a", "bc" gives "1:a2:bc", while "ab", "c"
// gives "2:ab1:c". The length counts bytes, not characters.
void layout_key_append_part(std::string& key, const char* part) {
    key += std::to_string(std::strlen(part));
    key += ':';
    key += part;
}

namespace {

// Owns up to four malloc'd strings and frees them on every return path, including after a partly
// filled read; null slots are harmless to free.
struct Slots4 {
    char* items[4] = {};
    ~Slots4() {
        for (char* item : items)
            std::free(item);
    }
};

bool all_strings(const Slots4& slots, int n) {
    for (int i = 0; i < n; i++) {
        if (!slots.items[i]) return false;
    }
    return true;
}

} // namespace

// Parses the key as a JSON array and rebuilds it from length-prefixed parts. For example,
// ["host","s","b","f"] becomes "4:host1:s1:b1:f". Keys of another shape are returned unchanged,
// not treated as errors.
std::string layout_convert_item_key(const char* old_key) {
    Slots4 outer;
    if (!json_read_string_array4(old_key, std::strlen(old_key), outer.items) ||
        !all_strings(outer, 4))
        return old_key;
    std::string key;
    if (std::strcmp(outer.items[0], "host") == 0) {
        for (char* part : outer.items)
            layout_key_append_part(key, part);
        return key;
    }
    Slots4 inner;
    // The fourth outer string is itself JSON text and is parsed again. With a, b and an inner
    // array of "x", "y", "z", "w" the key is "9:container1:a1:b1:x1:y1:z"; the fourth inner
    // element is not carried over and need not be a string.
    if (std::strcmp(outer.items[0], "container") != 0 ||
        !json_read_string_array4(outer.items[3], std::strlen(outer.items[3]), inner.items) ||
        !all_strings(inner, 3))
        return old_key;
    for (int i = 0; i < 3; i++)
        layout_key_append_part(key, outer.items[i]);
    for (int i = 0; i < 3; i++)
        layout_key_append_part(key, inner.items[i]);
    return key;
}

namespace {

using JsonText = std::unique_ptr<char, decltype(&std::free)>;

// Returns null both for a value that is not a string and for one that fails to parse; callers
// refuse the whole record in either case.
JsonText read_text(const char*& cursor, const char* end) {
    char* text = nullptr;
    json_skip_whitespace(cursor, end);
    if (cursor == end || *cursor != '"' || !json_read_string(cursor, end, &text))
        return JsonText(nullptr, &std::free);
    return JsonText(text, &std::free);
}

bool append_text(ByteBuffer& out, const std::string& text) {
    return layout_append_string(out, text.data(), text.size());
}

// An array of strings as a count and the strings, converted as item keys when asked.
bool convert_string_array(JsonIterator& member, ByteBuffer& out, bool item_keys) {
    JsonIterator array;
    if (!json_enter(array, member.cur, member.end, '[', ']')) return false;
    // The count is known only after the walk, so a zero holds its place and is overwritten at the
    // end. The position is remembered because, inside convert_object, the buffer already holds
    // earlier entries.
    uint64_t count_at = out.length;
    uint32_t count = 0;
    if (!layout_append_u32(out, 0)) return false;
    while (json_next(array)) {
        JsonText text = read_text(array.cur, array.end);
        if (!text) return false;
        std::string value = item_keys ? layout_convert_item_key(text.get()) : text.get();
        if (!append_text(out, value)) return false;
        count++;
    }
    return bytebuf_put_u32(out, count_at, count);
}

// "pins" and "order": each member an area key and an array of item keys. "names": each member
// an item key and a display name.
bool convert_object(JsonIterator& member, ByteBuffer& out, bool names) {
    JsonIterator object;
    if (!json_enter(object, member.cur, member.end, '{', '}')) return false;
    uint32_t count = 0;
    if (!layout_append_u32(out, 0)) return false;
    while (json_next(object)) {
        JsonText key(json_read_key(object), &std::free);
        if (!key) return false;
        if (names) {
            JsonText value = read_text(object.cur, object.end);
            if (!value || !append_text(out, layout_convert_item_key(key.get())) ||
                !append_text(out, value.get()))
                return false;
        } else if (!append_text(out, key.get()) || !convert_string_array(object, out, true)) {
            return false;
        }
        count++;
    }
    // Offset 0 is right only because convert_members passes a fresh buffer for each section.
    return bytebuf_put_u32(out, 0, count);
}

// The values index both the name table and the section buffers, and layout_convert_old writes the
// buffers in this order. It must therefore match the order in which layout_validate reads the
// sections.
enum { SECTION_PINS, SECTION_ORDER, SECTION_GROUPS, SECTION_NAMES, SECTION_COUNT };

int section_of(const char* name) {
    static const char* const kNames[SECTION_COUNT] = {"pins", "order", "groups", "names"};
    for (int i = 0; i < SECTION_COUNT; i++) {
        if (std::strcmp(name, kNames[i]) == 0) return i;
    }
    return -1;
}

// Walks the object's members in order; a repeated section replaces the earlier one.
bool convert_members(const char* text, const char* end, ByteBuffer sections[SECTION_COUNT]) {
    const char* p = text;
    JsonIterator top;
    if (!json_enter(top, p, end, '{', '}')) return false;
    json_skip_whitespace(p, end);
    // json_enter has moved p past the closing brace, so anything but whitespace after the object
    // refuses the record.
    if (p != end) return false;
    while (json_next(top)) {
        JsonText name(json_read_key(top), &std::free);
        if (!name) return false;
        int section = section_of(name.get());
        // Members with unknown names are skipped and do not reach the new record.
        if (section < 0) {
            if (!json_skip_value(top.cur, top.end, 2)) return false;
            continue;
        }
        // Built apart and moved in when complete, so a repeated section replaces the earlier one
        // instead of being appended to it.
        ByteBuffer fresh;
        bool ok = section == SECTION_GROUPS ? convert_string_array(top, fresh, false)
                                            : convert_object(top, fresh, section == SECTION_NAMES);
        if (!ok) return false;
        sections[section] = std::move(fresh);
    }
    return true;
}

} // namespace

bool layout_convert_old(const uint8_t* bytes, uint64_t length, ByteBuffer& out) {
    // Emptied before any check, so every refusal leaves out empty. The input bytes must therefore
    // not lie in out's own storage.
    bytebuf_free(out);
    if (!bytes || length < LAYOUT_OLD_RECORD_MIN || length > LAYOUT_RECORD_MAX) return false;
    if (std::memcmp(bytes, LAYOUT_OLD_MAGIC, 8) != 0) return false;
    const uint8_t* text = bytes + LAYOUT_HEADER_SIZE;
    uint64_t text_length = length - LAYOUT_HEADER_SIZE;
    if (!str_utf8_valid(text, text_length)) return false;
    ByteBuffer sections[SECTION_COUNT];
    const char* start = reinterpret_cast<const char*>(text);
    if (!convert_members(start, start + text_length, sections)) return false;
    ByteBuffer record;
    bool ok = bytebuf_append(record, LAYOUT_MAGIC, 8) && bytebuf_append(record, bytes + 8, 8);
    for (int i = 0; ok && i < SECTION_COUNT; i++) {
        // Length 0 means the section was absent from the JSON, and a zero count stands in for it.
        // A section that was present but empty already holds its own 4-byte count.
        ok = sections[i].length == 0 ? layout_append_u32(record, 0)
                                     : bytebuf_append(record, sections[i].data, sections[i].length);
    }
    // Catches what the steps above do not test, such as a converted record larger than
    // LAYOUT_RECORD_MAX.
    if (!ok || !layout_validate(record.data, record.length, nullptr)) return false;
    out = std::move(record);
    return true;
}
