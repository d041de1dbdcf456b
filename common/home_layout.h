// The home-layout record: the pins, order, groups and display names that one user chose for
// the web interface's home view, kept as one small binary record ("QHLAY002"), and the
// conversion of the older record whose body was JSON text ("QHLAY001").
//
// The record, little-endian: 8-byte magic, u64 revision, then the pins, order, groups and
// names sections and nothing after them. A string is a u32 length and that many bytes of
// strictly valid UTF-8 without NUL. The Linux daemon keeps the record in a file beside the user
// registry; the Windows host keeps it in a registry resource.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint64_t {
    LAYOUT_RECORD_MIN = 32,
    LAYOUT_RECORD_MAX = 262144,
    LAYOUT_HEADER_SIZE = 16,
    LAYOUT_OLD_RECORD_MIN = 18,
};
// The highest revision a save may carry: a stored revision never passes 2^53 - 1, so that the
// web interface's numbers hold it exactly.
constexpr uint64_t LAYOUT_REVISION_SAVE_MAX = 9007199254740990ull;
constexpr const char LAYOUT_MAGIC[] = "QHLAY002";
constexpr const char LAYOUT_OLD_MAGIC[] = "QHLAY001";

struct LayoutCursor {
    const uint8_t* cur;
    const uint8_t* end;
};

// The display names of the names section, pairs with an empty display name left out.
struct LayoutNames {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    size_t count = 0;
};
void layout_names_free(LayoutNames& names);

// Section readers: each fails, leaving the cursor where it failed, when its data would pass
// the end or a string is not valid UTF-8 or holds a NUL byte.
bool layout_read_u32(LayoutCursor& cursor, uint32_t& out);
bool layout_read_string(LayoutCursor& cursor, const uint8_t** bytes, uint32_t* length);
// u32 count, then count strings.
bool layout_read_string_list(LayoutCursor& cursor);
// u32 count, then count entries of {key string, string list}.
bool layout_read_keyed_lists(LayoutCursor& cursor);

// Writers; a string of 2^32 bytes or more fails, and so does lack of memory.
bool layout_append_u32(ByteBuffer& buffer, uint32_t value);
bool layout_append_string(ByteBuffer& buffer, const void* bytes, uint64_t length);

// True when the bytes are a valid record: size, magic, the four sections and nothing left
// over (any revision). Fills the names when given (emptied first).
bool layout_validate(const uint8_t* bytes, uint64_t length, LayoutNames* names);
// The u64 revision at offset 8 of a record of at least 16 bytes.
uint64_t layout_revision(const uint8_t* bytes);
// Replaces the buffer's content with the empty record: the magic and 24 zero bytes.
bool layout_empty_record(ByteBuffer& out);

// Converts a "QHLAY001" record into a valid "QHLAY002" record with the same revision,
// replacing out's content. False (out emptied) when the old record is refused: wrong magic or
// size, text that is not strictly valid UTF-8 or not one JSON object, a section of the wrong
// shape, or a result that does not validate.
bool layout_convert_old(const uint8_t* bytes, uint64_t length, ByteBuffer& out);
// The new-style key of an old item key: the parts "host", scope, backend and frontend for
// ["host", scope, backend, frontend], the parts "container", a, b and the three strings of c
// for ["container", a, b, c] where c is a JSON array of four elements whose first three are
// strings; any other key unchanged.
std::string layout_convert_item_key(const char* old_key);
// Appends one key part: its byte length in decimal, ":" and its bytes.
void layout_key_append_part(std::string& key, const char* part);
