/*
 * Reads and writes the registry as one binary image: a header of table descriptors, fixed-size
 * rows, then a heap of strings and data that the rows refer to by offset. Decoding checks the
 * descriptors first, because they give the row sizes and the start of the heap that later checks
 * use, and then feeds the rows into the model table by table, merging repeated keys. Encoding
 * writes the header from the row counts, then rows and heap side by side in two buffers that are
 * joined at the end. Both directions use the same open-addressing string table, for keys met and
 * for strings stored.
 */
#include "common/registry_file.h"

#include "common/registry_frontend.h"
#include "common/registry_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Used for the {offset, length} and {offset, count} pairs that the reader takes back as two u64
// fields.
bool bytebuf_append_u64_pair(ByteBuffer& buffer, uint64_t first, uint64_t second) {
    uint8_t bytes[16];
    bytebuf_store_u64(bytes, first);
    bytebuf_store_u64(bytes + 8, second);
    return bytebuf_append(buffer, bytes, sizeof bytes);
}

// ---------------------------------------------------------------------------------------------
// Layout

enum RegistryTableIndex : int {
    // These numbers index the reader's tables and key sets and the row sizes below, and they are
    // the order of the descriptors in the header, so reordering them changes the file format.
    table_backends,
    table_frontends,
    // Keeps its place so that the later descriptors do not shift. It is written with no rows, and
    // rows found in it are not read.
    table_retired,
    table_log_paths,
    table_content_types,
    table_openers,
    table_resources,
    table_containers,
    table_count,
};

// In RegistryTableIndex order. Each number must equal the bytes the matching write function
// appends per row; registry_encode compares the totals, since write_header computes the table
// offsets from these sizes.
static const uint32_t row_size_written[table_count] = {68, 80, 32, 32, 96, 56, 32, 120};

static const char msg_header[] = "Registry binary has an unsupported header.";
static const char msg_layout[] = "Registry binary has an unsupported table layout.";
static const char msg_descriptor[] = "Registry binary table descriptor is invalid.";
static const char msg_string[] = "Registry binary string reference is out of bounds.";
static const char msg_list[] = "Registry binary string list is invalid.";
static const char msg_data[] = "Registry binary data reference is out of bounds.";
static const char msg_kind[] = "Registry binary frontend endpoint kind is unsupported.";
static const char msg_memory[] = "Out of memory.";
static const char msg_row_length[] = "Registry binary row length mismatch.";
static const char msg_write_memory[] = "Out of memory while writing registry.";

// Says which row sizes the readers below know. The size is tested even for a table without rows,
// so an unknown one fails the read.
static bool row_size_readable(int table, uint64_t size) {
    switch (table) {
    case table_backends:
        return size == 68 || size == 84;
    case table_frontends:
        return size == 80 || size == 97 || size == 113 || size == 117;
    case table_retired:
    case table_log_paths:
    case table_resources:
        return size == 32;
    case table_content_types:
        return size == 96 || size == 112;
    case table_openers:
        return true; // any size; only 56 is read
    case table_containers:
        return size == 104 || size == 120;
    default:
        return false;
    }
}

// The tables a header of n descriptors holds, in descriptor order; 0 for an unknown layout.
static int layout_tables(uint64_t header_length, int tables[table_count]) {
    // The shortest header has no descriptor for the retired table, so its third one is the log
    // paths. In the longer headers the position of a descriptor is its table index.
    static const int three[] = {table_backends, table_frontends, table_log_paths};
    int n = 0;
    // A header is 8 bytes plus 20 per descriptor: 68 is 8 + 3 * 20 and 168 is 8 + 8 * 20. A header
    // of five descriptors, 108 bytes, is not a known layout.
    switch (header_length) {
    case 68:
        std::memcpy(tables, three, sizeof three);
        return 3;
    case 88:
        n = 4;
        break;
    case 128:
        n = 6;
        break;
    case 148:
        n = 7;
        break;
    case 168:
        n = 8;
        break;
    default:
        return 0;
    }
    for (int i = 0; i < n; i++)
        tables[i] = i;
    return n;
}

// ---------------------------------------------------------------------------------------------
// A set of strings by their bytes, for the keys the reader met and the strings the writer
// stored: open addressing in a table of a power-of-two size, at most half full, holding views
// into strings that outlive it, with a value per string. No allocation per string, unlike a
// node-based set or map.

namespace {
struct ViewTable {
    struct Slot {
        const char* text = nullptr; // null: free
        uint64_t length = 0;
        uint64_t value = 0;
        uint64_t hash = 0;
    };
    // Empty until the first reserve or lookup. Afterwards the size is a power of two, which the
    // masks used for probing rely on.
    std::vector<Slot> slots;
    size_t used = 0;
};
} // namespace

// Eight bytes a step; the table only needs the strings spread, not a keyed hash.
static uint64_t view_hash(const char* text, uint64_t length) {
    // Starting from the length gives strings that differ only in trailing zero bytes different
    // starting values, although their padded tails are equal.
    uint64_t hash = length * 0x9E3779B97F4A7C15ull;
    uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, 8);
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    uint64_t tail = 0;
    // Copies the last 1 to 7 bytes into a zeroed word, so nothing behind the string is read. An
    // 11-byte string takes one step of eight and a tail of three.
    if (length > i) std::memcpy(&tail, text + i, static_cast<size_t>(length - i));
    hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return hash ^ (hash >> 29);
}

// Sizes the table for `strings` entries at most half full; existing entries move over.
static void view_table_reserve(ViewTable& table, size_t strings) {
    size_t size = 64;
    // For 100 strings the size goes 64, 128, 256, the first power of two that is not below 200.
    while (size < 2 * strings)
        size *= 2;
    if (size <= table.slots.size()) return;
    // The new slots are allocated before the swap, so if this throws the table still holds its
    // entries.
    std::vector<ViewTable::Slot> old(size);
    old.swap(table.slots);
    size_t mask = size - 1;
    for (const ViewTable::Slot& slot : old) {
        if (!slot.text) continue;
        size_t i = static_cast<size_t>(slot.hash) & mask;
        // The entries are known to differ from each other, so looking for a free slot is enough
        // and no strings are compared. The stored hash spares reading the text again.
        while (table.slots[i].text)
            i = (i + 1) & mask;
        table.slots[i] = slot;
    }
}

// The slot of the string: its own, or the free one where it belongs (`text` not null).
static ViewTable::Slot& view_table_slot(ViewTable& table, const char* text, uint64_t length,
                                        uint64_t hash) {
    // Keeping half the slots free guarantees that the probe below meets a free one and ends. With
    // 64 slots, the 33rd string gives 66 > 64 and the table grows to 128. Growing moves the slots,
    // so a reference returned earlier is no longer valid after this.
    if (2 * (table.used + 1) > table.slots.size()) view_table_reserve(table, table.used + 1);
    size_t mask = table.slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    for (;;) {
        ViewTable::Slot& slot = table.slots[i];
        // The hash and length are compared first, so memcmp mostly runs only on a real match and
        // does not read past either string.
        if (!slot.text || (slot.hash == hash && slot.length == length &&
                           std::memcmp(slot.text, text, static_cast<size_t>(length)) == 0))
            return slot;
        i = (i + 1) & mask;
    }
}

// `slot` must be the free one view_table_slot just gave for this text and hash, with no other
// lookup in between; filling an occupied slot would count it twice.
static void view_table_fill(ViewTable& table, ViewTable::Slot& slot, const char* text,
                            uint64_t length, uint64_t value, uint64_t hash) {
    slot = ViewTable::Slot{text, length, value, hash};
    table.used++;
}

// Adds the string; false when it was there already.
static bool view_table_insert(ViewTable& table, std::string_view key) {
    // A null `text` marks a free slot, and an empty view may have a null pointer. The static empty
    // string gives the empty key an address, so it can be stored and found like the others.
    static const char empty[] = "";
    const char* text = key.empty() ? empty : key.data();
    uint64_t hash = view_hash(text, key.size());
    ViewTable::Slot& slot = view_table_slot(table, text, key.size(), hash);
    if (slot.text) return false;
    view_table_fill(table, slot, text, key.size(), 0, hash);
    return true;
}

// Empties the slots but keeps their number, so a refill does not grow the table again.
static void view_table_clear(ViewTable& table) {
    std::fill(table.slots.begin(), table.slots.end(), ViewTable::Slot{});
    table.used = 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

// Little-endian fields, inlined: the reader takes several per row.
template <typename T> static inline T load_le(const uint8_t* at) {
    T value;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, at, sizeof value);
    } else {
        value = 0;
        for (int i = sizeof(T) - 1; i >= 0; i--)
            value = static_cast<T>((value << 8) | at[i]);
    }
    return value;
}

static inline uint64_t load_u64(const uint8_t* at) {
    return load_le<uint64_t>(at);
}

static inline uint32_t load_u32(const uint8_t* at) {
    return load_le<uint32_t>(at);
}

// Strings are C strings: bytes after a NUL inside the reference are not part of the value.
static void assign_c_string(std::string& out, const uint8_t* bytes, uint64_t length) {
    // A five-byte reference holding "ab", a NUL and "cd" gives "ab". The writer measures with
    // strlen, so both directions cut at the same place.
    const void* nul = length ? std::memchr(bytes, 0, static_cast<size_t>(length)) : nullptr;
    if (nul) length = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - bytes);
    out.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

bool registry_read_string(const uint8_t* bytes, uint64_t size, uint64_t heap_start, uint64_t offset,
                          uint64_t length, std::string& out, std::string& error) {
    // The pair {0, 0} is how the writer stores an empty string, and it is accepted although offset
    // 0 is not in the heap.
    if (offset == 0 && length == 0) {
        out.clear();
        return true;
    }
    // The range must lie between the end of the tables and the end of the image, so a string
    // cannot overlap header or rows. With size 500 and offset 450, a length of 60 is refused
    // because 50 bytes are left.
    if (offset < heap_start || offset > size || length > size - offset || length == UINT64_MAX) {
        error = msg_string;
        return false;
    }
    assign_c_string(out, bytes + offset, length);
    return true;
}

// Only the reference found at `position` is checked. The 16 bytes of the reference itself must
// already be known to lie in the image, as they are for a row of a checked table.
bool registry_read_string_at(const uint8_t* bytes, uint64_t size, uint64_t heap_start,
                             uint64_t position, std::string& out, std::string& error) {
    return registry_read_string(bytes, size, heap_start, load_u64(bytes + position),
                                load_u64(bytes + position + 8), out, error);
}

// The same with an offset and a length of four bytes each, as the 80-byte frontend rows store
// them.
bool registry_read_string_at32(const uint8_t* bytes, uint64_t size, uint64_t heap_start,
                               uint64_t position, std::string& out, std::string& error) {
    return registry_read_string(bytes, size, heap_start, load_u32(bytes + position),
                                load_u32(bytes + position + 4), out, error);
}

bool registry_read_string_list(const uint8_t* bytes, uint64_t size, uint64_t heap_start,
                               uint64_t position, StringList& out, std::string& error) {
    uint64_t offset = bytebuf_load_u64(bytes + position);
    uint64_t count = bytebuf_load_u64(bytes + position + 8);
    // Filled apart from `out`, which therefore keeps its old contents when an item turns out to be
    // bad.
    StringList items;
    if (count != 0) {
        // The division rules out an overflow before count * 16 is computed. Since the array must
        // fit in the image, the reserve below is bounded by the image's size too.
        if (offset < heap_start || offset > size || count > (UINT64_MAX - offset) / 16 ||
            count * 16 > size - offset) {
            error = msg_list;
            return false;
        }
        items.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; i++) {
            std::string item;
            if (!registry_read_string_at(bytes, size, heap_start, offset + 16 * i, item, error)) {
                return false;
            }
            items.push_back(std::move(item));
        }
    }
    out.swap(items);
    return true;
}

namespace {
// The zero defaults stand for a table the header does not mention: it has a count of 0, so no row
// is read.
struct Descriptor {
    uint64_t offset = 0;
    uint64_t count = 0;
    uint64_t row_size = 0;
};

// One image being read; every reader step reports through fail() and returns false.
struct Reader {
    const uint8_t* bytes;
    uint64_t size;
    // The end of the furthest table, set by read_descriptors. While it is 0, a reference into the
    // rows would pass the string checks, so the descriptors have to be read first.
    uint64_t heap = 0;
    RegistryModel& model;
    std::string& error;
    // Tells lack of memory apart from a bad image: read_content_types may drop its table only for
    // the latter, and registry_decode reports the two differently.
    bool out_of_memory = false;
    Descriptor tables[table_count];
    // Keys read so far, per table: views into the image, or into `composed` for keys that are
    // not stored as one string there. No copy of the key per row.
    ViewTable seen[table_count];
    // A deque, because push_back leaves the existing elements where they are. In a vector, growing
    // would move short strings along with their characters and break the views in `seen`.
    std::deque<std::string> composed;

    Reader(const uint8_t* b, uint64_t s, RegistryModel& m, std::string& e)
        : bytes(b), size(s), model(m), error(e) {}
    bool fail(const char* message) {
        error = message;
        return false;
    }
    bool memory() {
        out_of_memory = true;
        return fail(msg_memory);
    }
    bool str(uint64_t position, std::string& out) {
        return registry_read_string_at(bytes, size, heap, position, out, error);
    }
    bool str32(uint64_t position, std::string& out) {
        return registry_read_string_at32(bytes, size, heap, position, out, error);
    }
    bool list(uint64_t position, StringList& out) {
        return registry_read_string_list(bytes, size, heap, position, out, error);
    }
    // The image's bytes of a string just read by str() or str32() at `position` into `value`.
    std::string_view key_at(uint64_t position, bool narrow, const std::string& value) const {
        // An empty value may come from a reference whose offset means nothing, so no pointer is
        // formed from it.
        if (value.empty()) return {};
        uint64_t offset = narrow ? load_u32(bytes + position) : load_u64(bytes + position);
        // The length is that of the value, not the stored one, because the value ends at the first
        // NUL.
        return {reinterpret_cast<const char*>(bytes + offset), value.size()};
    }
    std::string_view own(std::string key) {
        // Keeps the key for as long as the Reader lives, which the views held in `seen` need.
        composed.push_back(std::move(key));
        return composed.back();
    }
    uint64_t row(int table, uint64_t i) const {
        // Cannot overflow for a row below the count, since descriptor_bounds_hold has checked the
        // product against the image's size.
        return tables[table].offset + i * tables[table].row_size;
    }
};
} // namespace

// A key met for the first time gets its row appended here, holding only the key, so that the
// upsert that follows finds it at the end at once: loading stays linear in the row count.
// A repeated key is left to the upsert, which merges it into the earlier row.
template <typename Row, typename SetKey>
static bool append_if_new(Reader& r, int table, RegistryTable<Row>& rows, std::string_view key,
                          SetKey set_key) {
    if (!view_table_insert(r.seen[table], key)) return true;
    if (!registry_table_reserve_one(rows)) return r.memory();
    Row row;
    set_key(row);
    rows.push_back(std::move(row));
    return true;
}

// The NUL between the parts keeps pairs apart that would join to the same text, such as "ab" with
// "c" and "a" with "bc".
static std::string pair_key(const std::string& a, const std::string& b) {
    std::string key = a;
    key += '\0'; // never inside a C string
    key += b;
    return key;
}

static bool descriptor_bounds_hold(const Descriptor& d, uint64_t size) {
    if (d.offset > size) return false;
    // Rows of size 0 would take up no bytes, so no image size would limit their count.
    if (d.count != 0 && d.row_size == 0) return false;
    // Tested by division first, so that the product in the last line is known not to wrap.
    if (d.row_size != 0 && d.count > UINT64_MAX / d.row_size) return false;
    return d.count * d.row_size <= size - d.offset;
}

static bool read_descriptors(Reader& r) {
    if (r.size < 68 || std::memcmp(r.bytes, "QRWA", 4) != 0 || bytebuf_load_u32(r.bytes + 4) != 1)
        return r.fail(msg_header);
    int order[table_count];
    // This is the offset field of the first descriptor. The first table starts right behind the
    // header, so its offset is also the header's length and tells the layout.
    uint64_t header_length = bytebuf_load_u64(r.bytes + 8);
    int n = layout_tables(header_length, order);
    if (n == 0 || r.size < header_length) return r.fail(msg_layout);
    for (int k = 0; k < n; k++) {
        // A descriptor is 20 bytes without padding: u64 offset, u64 row count and u32 row size.
        const uint8_t* at = r.bytes + 8 + 20 * k;
        Descriptor d{bytebuf_load_u64(at), bytebuf_load_u64(at + 8), bytebuf_load_u32(at + 16)};
        int table = order[k];
        if (!descriptor_bounds_hold(d, r.size)) {
            if (table != table_content_types) return r.fail(msg_descriptor);
            r.model.needs_upgrade = 1; // dropped: its rows are not read
            continue;
        }
        // Taken before the row size is judged, so the heap also starts behind an opener table that
        // is skipped below. A content-type table with bad bounds does not move it.
        uint64_t end = d.offset + d.count * d.row_size;
        if (end > r.heap) r.heap = end;
        // Openers in another row size are dropped rather than failing the read; the flag records
        // that the model no longer matches the file.
        if (table == table_openers && d.row_size != 56) {
            r.model.needs_upgrade = 1;
            continue;
        }
        if (!row_size_readable(table, d.row_size)) return r.fail(msg_descriptor);
        if (table == table_content_types && d.row_size == 112) r.model.needs_upgrade = 1;
        r.tables[table] = d;
    }
    return true;
}

static bool read_backend(Reader& r, uint64_t at) {
    BackendRow b;
    // 84-byte rows have 16 more bytes at position 32, which are not read, so the unit name, the
    // unit path and the flags lie 16 bytes further on.
    bool old = r.tables[table_backends].row_size == 84;
    if (!r.str(at, b.service_id) || !r.str(at + 16, b.display_name) ||
        !r.str(at + (old ? 48 : 32), b.unit_name) || !r.str(at + (old ? 64 : 48), b.unit_path))
        return false;
    // Only the lowest bit counts; other bits in the field are ignored.
    b.owns_unit = (load_u32(r.bytes + at + (old ? 80 : 64)) & 1) != 0 ? 1 : 0;
    // A key met for the first time: the row read is the row stored, moved in whole.
    if (view_table_insert(r.seen[table_backends], r.key_at(at, false, b.service_id))) {
        if (!registry_table_reserve_one(r.model.backends)) return r.memory();
        r.model.backends.push_back(std::move(b));
        return true;
    }
    // The key was met before in this image, so the values are merged into the row stored then.
    if (!registry_backend_upsert(r.model, b.service_id.c_str(), b.display_name.c_str(),
                                 b.unit_name.c_str(), b.unit_path.c_str(), b.owns_unit != 0))
        return r.memory();
    return true;
}

static bool append_frontend_if_new(Reader& r, std::string_view key, const std::string& id) {
    return append_if_new(r, table_frontends, r.model.frontends, key,
                         [&](FrontendRow& row) { row.frontend_id = id; });
}

// The row just stored: the last one for a new key, else the earlier row of the same key.
static FrontendRow* frontend_just_stored(RegistryModel& m, const std::string& id) {
    // Checking the end first makes the usual case, a new key, a single comparison; the search is
    // left for repeated keys.
    if (m.frontends.back().frontend_id == id) return &m.frontends.back();
    return registry_frontend_find(&m, id.c_str());
}

static bool read_frontend_current(Reader& r, uint64_t at) {
    FrontendRow f;
    if (!r.str32(at, f.frontend_id) || !r.str32(at + 8, f.service_id) ||
        !r.str32(at + 16, f.display_name) || !r.str32(at + 24, f.icon_path) ||
        !r.str32(at + 48, f.path))
        return false;
    // Numbers at fixed places in the 80-byte row. The bytes from 56 on depend on the kind: host
    // and port for TCP, or two paths for a socket or pipe. They must not be read as strings before
    // the kind is known.
    uint16_t kind = bytebuf_load_u16(r.bytes + at + 40);
    uint16_t reserved = bytebuf_load_u16(r.bytes + at + 42);
    uint16_t scheme = bytebuf_load_u16(r.bytes + at + 44);
    uint16_t port = 0;
    if (kind == endpoint_kind_tcp) {
        if (!r.str32(at + 56, f.host)) return false;
        port = bytebuf_load_u16(r.bytes + at + 64);
    } else if (kind == endpoint_kind_unix_socket || kind == endpoint_kind_named_pipe) {
        if (!r.str32(at + 56, f.socket_path) || !r.str32(at + 64, f.external_socket_path))
            return false;
    } else if (kind != endpoint_kind_none) {
        // An unknown kind fails the whole read, because the meaning of the bytes from 56 on is
        // then unknown.
        return r.fail(msg_kind);
    }
    // Has to come before the upsert, which then finds the row it needs at the end of the table.
    if (!append_frontend_if_new(r, r.key_at(at, true, f.frontend_id), f.frontend_id)) return false;
    if (!registry_frontend_upsert(r.model, f.frontend_id.c_str(), f.service_id.c_str(),
                                  f.display_name.c_str(), kind, scheme, reserved, f.host.c_str(),
                                  port, f.path.c_str(), f.socket_path.c_str(), f.icon_path.c_str(),
                                  false))
        return r.memory();
    FrontendRow* row = frontend_just_stored(r.model, f.frontend_id);
    // The upsert takes no external socket path, so it is set on the stored row afterwards. For a
    // repeated key the later row's value replaces the earlier one, even when it is empty.
    row->external_socket_path.swap(f.external_socket_path);
    return true;
}

// Rows of 97, 113 and 117 bytes carried an endpoint text that the URL upsert parses again.
static bool read_frontend_old(Reader& r, uint64_t at) {
    std::string endpoint, service_id, display_name, icon_path, socket_path, id;
    if (!r.str(at, endpoint) || !r.str(at + 16, service_id) || !r.str(at + 32, display_name) ||
        !r.str(at + 48, icon_path))
        return false;
    uint8_t kind = r.bytes[at + 80];
    uint32_t port = 0;
    // The kind is a single byte here, and kinds numbered above the Unix socket are refused in
    // these rows.
    if (kind > endpoint_kind_unix_socket) return r.fail(msg_kind);
    // Bytes 81 to 96 hold either a u32 port or a string reference for the socket, depending on the
    // kind.
    if (kind == endpoint_kind_tcp) port = bytebuf_load_u32(r.bytes + at + 81);
    if (kind == endpoint_kind_unix_socket && !r.str(at + 81, socket_path)) return false;
    if (r.tables[table_frontends].row_size >= 113) {
        if (!r.str(at + 97, id)) return false;
    } else {
        // The 97-byte rows end before the id, so one is made from service and endpoint: service
        // "web" with an empty endpoint gives "web:main". Two such rows with the same pair count as
        // one frontend.
        id = service_id + ":" + (endpoint.empty() ? "main" : endpoint);
    }
    // The key goes through own() because a composed id is not in the image and the local string
    // ends with this call.
    if (!append_frontend_if_new(r, r.own(id), id)) return false;
    if (!registry_frontend_upsert_url(r.model, id.c_str(), endpoint.c_str(), service_id.c_str(),
                                      display_name.c_str(), static_cast<int32_t>(port),
                                      socket_path.c_str(), icon_path.c_str()))
        return r.memory();
    return true;
}

static bool read_log_path(Reader& r, uint64_t at) {
    std::string path, service_id;
    if (!r.str(at, path) || !r.str(at + 16, service_id)) return false;
    // Log paths are keyed by the path alone, so a second row with the same path is merged by the
    // set call below, whatever its service.
    if (!append_if_new(r, table_log_paths, r.model.log_paths, r.key_at(at, false, path),
                       [&](LogPathRow& row) { row.path = path; }))
        return false;
    if (!registry_log_path_set(r.model, path.c_str(), service_id.c_str())) return r.memory();
    return true;
}

static bool read_content_type(Reader& r, uint64_t at) {
    ContentTypeRow c;
    // 112-byte rows have 16 bytes at position 80 that are not read, which moves the MIME types
    // from 80 to 96.
    uint64_t mime_at = r.tables[table_content_types].row_size == 112 ? 96 : 80;
    if (!r.str(at, c.service_id) || !r.str(at + 16, c.identifier) ||
        !r.str(at + 32, c.display_name) || !r.list(at + 48, c.conforms_to) ||
        !r.list(at + 64, c.extensions) || !r.list(at + mime_at, c.mime_types))
        return false;
    if (!append_if_new(r, table_content_types, r.model.content_types,
                       r.own(pair_key(c.service_id, c.identifier)), [&](ContentTypeRow& row) {
                           row.service_id = c.service_id;
                           row.identifier = c.identifier;
                       }))
        return false;
    if (!registry_content_type_upsert(r.model, c.service_id.c_str(), c.identifier.c_str(),
                                      c.display_name.c_str(), &c.conforms_to, &c.extensions,
                                      &c.mime_types))
        return r.memory();
    return true;
}

static bool read_opener(Reader& r, uint64_t at) {
    OpenerRow o;
    if (!r.str(at, o.content_type) || !r.str(at + 16, o.frontend_id) ||
        !r.str(at + 32, o.url_template))
        return false;
    // The field is stored as u32 and converted back to signed, so a rank of -1, written as
    // 0xFFFFFFFF, comes back as -1.
    auto rank = static_cast<int32_t>(bytebuf_load_u32(r.bytes + at + 48));
    uint32_t capabilities = bytebuf_load_u32(r.bytes + at + 52);
    if (!append_if_new(r, table_openers, r.model.openers,
                       r.own(pair_key(o.content_type, o.frontend_id)), [&](OpenerRow& row) {
                           row.content_type = o.content_type;
                           row.frontend_id = o.frontend_id;
                       }))
        return false;
    if (!registry_opener_upsert(r.model, o.content_type.c_str(), o.frontend_id.c_str(),
                                o.url_template.c_str(), rank, capabilities))
        return r.memory();
    return true;
}

static bool read_resource(Reader& r, uint64_t at) {
    std::string key;
    if (!r.str(at, key)) return false;
    uint64_t offset = bytebuf_load_u64(r.bytes + at + 16);
    uint64_t length = bytebuf_load_u64(r.bytes + at + 24);
    const uint8_t* data = nullptr;
    // The pair {0, 0} means a resource without data, and `data` stays null. Other ranges must lie
    // in the heap, by the same test as for strings.
    if (offset != 0 || length != 0) {
        if (offset < r.heap || offset > r.size || length > r.size - offset) return r.fail(msg_data);
        data = r.bytes + offset;
    }
    if (!append_if_new(r, table_resources, r.model.resources, r.key_at(at, false, key),
                       [&](ResourceRow& row) { row.key = key; }))
        return false;
    if (!registry_resource_put(r.model, key.c_str(), data, data ? length : 0)) return r.memory();
    return true;
}

// 104-byte rows counted memory in GiB unless bit 1 of the old flags said MiB.
static uint32_t old_container_memory(uint32_t value, uint32_t old_flags) {
    if (old_flags & 2) return value;
    // 4 GiB becomes 4096 MiB. 0x3FFFFF is the largest value whose product with 1024 fits in 32
    // bits; above it the result is held at the maximum instead of wrapping to a small number.
    return value <= 0x3FFFFF ? value * 1024 : 0xFFFFFFFFu;
}

static bool read_container(Reader& r, uint64_t at) {
    ContainerRow c;
    bool old = r.tables[table_containers].row_size == 104;
    if (!r.str(at, c.container_id) || !r.str(at + 16, c.display_name) ||
        !r.str(at + 32, c.provider) || !r.str(at + 48, c.runtime_name))
        return false;
    // The build context is the last 16 bytes of a 120-byte row. Reading it from a 104-byte row
    // would take bytes of the next row or of whatever follows the table.
    if (!old && !r.str(at + 104, c.build_context)) return false;
    c.created_at_milliseconds = bytebuf_load_u64(r.bytes + at + 80);
    c.cpus = bytebuf_load_u32(r.bytes + at + 88);
    uint32_t memory = bytebuf_load_u32(r.bytes + at + 92);
    uint32_t flags = bytebuf_load_u32(r.bytes + at + 96);
    if (old) {
        c.memory_mb = old_container_memory(memory, flags);
        // The old bit 0 stood for everything the flags now tell apart, so it turns into the full
        // mask, and a row without it gets no flags.
        c.flags = (flags & 1) ? container_flags_mask : 0;
        r.model.needs_upgrade = 1;
    } else {
        c.memory_mb = memory;
        c.flags = flags;
    }
    if (!append_if_new(r, table_containers, r.model.containers, r.key_at(at, false, c.container_id),
                       [&](ContainerRow& row) { row.container_id = c.container_id; }))
        return false;
    if (!registry_container_upsert(r.model, c.container_id.c_str(), c.display_name.c_str(),
                                   c.provider.c_str(), c.runtime_name.c_str(),
                                   c.build_context.c_str(), c.created_at_milliseconds, c.cpus,
                                   c.memory_mb, c.flags))
        return r.memory();
    return true;
}

template <typename ReadRow> static bool read_rows(Reader& r, int table, ReadRow read_row) {
    // Stops at the first row that fails. The rows before it stay in the model, and it is up to the
    // caller to drop them.
    for (uint64_t i = 0; i < r.tables[table].count; i++) {
        if (!read_row(r, r.row(table, i))) return false;
    }
    return true;
}

// A content-type table that cannot be read is dropped, so that a damaged list of types does
// not cost the backends and frontends; lack of memory still fails the whole read, since
// dropping the table then would lose good rows at the next save.
static bool read_content_types(Reader& r) {
    if (read_rows(r, table_content_types, read_content_type)) return true;
    // This covers lack of memory that was reported through r.memory(). A thrown bad_alloc does not
    // come back here at all but goes up to registry_decode.
    if (r.out_of_memory) return false;
    // Swapping with an empty table also releases the storage, which clear() need not do.
    RegistryTable<ContentTypeRow>().swap(r.model.content_types);
    view_table_clear(r.seen[table_content_types]);
    r.model.needs_upgrade = 1;
    // Removes the message left by the bad row, since the read as a whole may still succeed.
    r.error.clear();
    return true;
}

// The key sets and tables are sized once from the row counts (bounded by the image's size), so that
// they are not rehashed again and again while a large registry is read.
static void reserve_seen(Reader& r) {
    for (int t = 0; t < table_count; t++)
        view_table_reserve(r.seen[t],
                           static_cast<size_t>(std::min<uint64_t>(r.tables[t].count, 65536)));
    // The tables too, with room for the rows a command then adds, so that neither loading nor
    // the change that follows moves every row again.
    auto rows = [&](int t) { return std::min<uint64_t>(r.tables[t].count, 65536) + 16; };
    RegistryModel& m = r.model;
    m.backends.reserve(rows(table_backends));
    m.frontends.reserve(rows(table_frontends));
    m.log_paths.reserve(rows(table_log_paths));
    m.content_types.reserve(rows(table_content_types));
    m.openers.reserve(rows(table_openers));
    m.resources.reserve(rows(table_resources));
    m.containers.reserve(rows(table_containers));
}

static bool read_all(Reader& r) {
    if (!read_descriptors(r)) return false;
    reserve_seen(r);
    // The frontend table is in all known layouts, so its row size is known here: 80 means the
    // current form, and the other accepted sizes go to the old reader.
    bool old_frontends = r.tables[table_frontends].row_size != 80;
    // The chain stops at the first table that fails. Content types go through their own function
    // because they alone may be dropped without failing the rest.
    return read_rows(r, table_backends, read_backend) &&
           read_rows(r, table_frontends,
                     old_frontends ? read_frontend_old : read_frontend_current) &&
           read_rows(r, table_log_paths, read_log_path) && read_content_types(r) &&
           read_rows(r, table_openers, read_opener) &&
           read_rows(r, table_resources, read_resource) &&
           read_rows(r, table_containers, read_container);
}

RegistryDecode registry_decode(RegistryModel& model, const uint8_t* bytes, uint64_t size,
                               std::string& error) {
    // The model is emptied before anything is checked, so its earlier rows are gone even when the
    // image is refused.
    registry_clear_tables(model);
    error.clear();
    Reader r(bytes, size, model, error);
    bool ok = false;
    try {
        ok = bytes != nullptr && read_all(r);
        if (!bytes) r.fail(msg_header);
    } catch (const std::bad_alloc&) {
        // The containers throw bad_alloc, or length_error when asked for more than they can hold.
        // Both are reported as lack of memory, not as a bad image.
        r.memory();
    } catch (const std::length_error&) {
        r.memory();
    }
    if (ok) return RegistryDecode::ok;
    // Rows read before the failure are removed, so a caller does not see part of a registry.
    registry_clear_tables(model);
    return r.out_of_memory ? RegistryDecode::out_of_memory : RegistryDecode::invalid;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {
// The image under construction: header and rows in `image`, strings and values in `heap`,
// which lands at heap_base. Every distinct non-empty string is stored once.
struct RegistryWriter {
    ByteBuffer image;
    ByteBuffer heap;
    // Set by write_header. Offsets taken before that would be too small, because the heap's final
    // place is not known yet.
    uint64_t heap_base = 0;
    // Holds views into the model's own strings, so the model must stay unchanged while it is being
    // written.
    ViewTable pool; // heap offsets of the strings stored so far
    bool ok = true;

    uint64_t heap_position() const { return heap_base + heap.length; }
    // Once false, `ok` stays false. The argument is evaluated before the call, so the step itself
    // still runs after an earlier failure and must cope with that.
    void check(bool step) { ok = ok && step; }
};
} // namespace

// The heap offset of the string's bytes, appending them at their first use.
static bool registry_intern_string(RegistryWriter& w, const char* text, uint64_t length,
                                   uint64_t& offset) {
    uint64_t hash = view_hash(text, length);
    // The reference stays valid down to view_table_fill, because nothing in between touches the
    // pool.
    ViewTable::Slot& slot = view_table_slot(w.pool, text, length, hash);
    if (slot.text) {
        offset = slot.value;
        return true;
    }
    // Taken before the append, so it names the first byte of the new string: with heap_base 400
    // and 10 heap bytes so far, it is 410.
    offset = w.heap_position();
    // On failure the slot is left free, so the pool does not claim a string that the heap lacks.
    if (!bytebuf_append(w.heap, text, length)) return false;
    view_table_fill(w.pool, slot, text, length, offset, hash);
    return true;
}

// {offset, length} of a C string; an empty one is {0, 0} and stores nothing.
static bool string_ref(RegistryWriter& w, const std::string& text, uint64_t& offset,
                       uint64_t& length) {
    offset = 0;
    // Measured up to the first NUL, as the reader does, so bytes behind one are not stored.
    // `offset` is set even when nothing is stored, and callers rely on that.
    length = std::strlen(text.c_str());
    return length == 0 || registry_intern_string(w, text.c_str(), length, offset);
}

static void registry_write_string_ref(RegistryWriter& w, const std::string& text) {
    uint64_t offset, length;
    // The && matters: string_ref must have filled both numbers before they are passed on to the
    // append.
    w.check(string_ref(w, text, offset, length) &&
            bytebuf_append_u64_pair(w.image, offset, length));
}

// The array of references is reserved first; the items' bytes land after it.
static void registry_write_string_list(RegistryWriter& w, const StringList& list) {
    if (list.empty()) {
        w.check(bytebuf_append_u64_pair(w.image, 0, 0));
        return;
    }
    // A position and not a pointer, because interning the items can grow the heap and move its
    // bytes.
    uint64_t array_start = w.heap.length;
    // heap_position() is read before the zeros go in, so it is the start of the array. For two
    // items, 32 bytes are set aside and the texts follow, except those that are already in the
    // pool.
    w.check(bytebuf_append_u64_pair(w.image, w.heap_position(), list.size()) &&
            bytebuf_append_zeros(w.heap, 16 * static_cast<uint64_t>(list.size())));
    for (size_t i = 0; w.ok && i < list.size(); i++) {
        uint64_t offset, length;
        w.check(string_ref(w, list[i], offset, length));
        if (!w.ok) break;
        // The address is worked out anew for each item from the heap's current data pointer.
        bytebuf_store_u64(w.heap.data + array_start + 16 * i, offset);
        bytebuf_store_u64(w.heap.data + array_start + 16 * i + 8, length);
    }
}

// Rows of the large tables are filled in place and appended whole: one append per row.
template <typename T> static inline void put_le(uint8_t* at, T value) {
    // Counterpart of load_le: a plain copy on little-endian machines, and byte by byte from the
    // lowest elsewhere, so the file is the same on both.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, sizeof value);
    } else {
        for (size_t i = 0; i < sizeof value; i++, value = static_cast<T>(value >> 8))
            at[i] = static_cast<uint8_t>(value);
    }
}

static void put_string_ref(RegistryWriter& w, uint8_t* at, const std::string& text) {
    uint64_t offset, length;
    // A failure here only clears w.ok. The row is still filled and appended, but registry_encode
    // then discards the whole image.
    w.check(string_ref(w, text, offset, length));
    put_le<uint64_t>(at, offset);
    put_le<uint64_t>(at + 8, length);
}

static void put_string_ref32(RegistryWriter& w, uint8_t* at, const std::string& text) {
    uint64_t offset, length;
    // An offset or length that does not fit in 32 bits stops the write, since the casts below
    // would cut it to a wrong but plausible number.
    w.check(string_ref(w, text, offset, length) && offset <= UINT32_MAX && length <= UINT32_MAX);
    put_le<uint32_t>(at, static_cast<uint32_t>(offset));
    put_le<uint32_t>(at + 4, static_cast<uint32_t>(length));
}

static void write_backend(RegistryWriter& w, const BackendRow& b) {
    // Four references of 16 bytes and a u32 make 68. The places must match those read_backend uses
    // for rows that are not 84 bytes long.
    uint8_t row[68] = {};
    put_string_ref(w, row, b.service_id);
    put_string_ref(w, row + 16, b.display_name);
    put_string_ref(w, row + 32, b.unit_name);
    put_string_ref(w, row + 48, b.unit_path);
    put_le<uint32_t>(row + 64, b.owns_unit ? 1 : 0);
    w.check(bytebuf_append(w.image, row, sizeof row));
}

static void write_frontend(RegistryWriter& w, const FrontendRow& f) {
    // Zeroed first because several bytes are not set below, among them 32 to 39 and, for an
    // endpoint without address, everything from 56 on. This keeps the output the same for the same
    // model.
    uint8_t row[80] = {};
    put_string_ref32(w, row, f.frontend_id);
    put_string_ref32(w, row + 8, f.service_id);
    put_string_ref32(w, row + 16, f.display_name);
    put_string_ref32(w, row + 24, f.icon_path);
    put_le<uint16_t>(row + 40, f.endpoint_kind);
    put_le<uint16_t>(row + 42, f.reserved);
    put_le<uint16_t>(row + 44, f.scheme);
    put_string_ref32(w, row + 48, f.path);
    // Both kinds share the two path fields. TCP puts its host and port into the same bytes, so the
    // reader must look at the kind first.
    if (f.endpoint_kind == endpoint_kind_unix_socket ||
        f.endpoint_kind == endpoint_kind_named_pipe) {
        put_string_ref32(w, row + 56, f.socket_path);
        put_string_ref32(w, row + 64, f.external_socket_path);
    } else if (f.endpoint_kind == endpoint_kind_tcp) {
        put_string_ref32(w, row + 56, f.host);
        // A negative port is stored as 0, because the unsigned field would otherwise turn -1 into
        // 65535.
        put_le<uint16_t>(row + 64, static_cast<uint16_t>(f.port < 0 ? 0 : f.port));
    }
    w.check(bytebuf_append(w.image, row, sizeof row));
}

static void write_log_path(RegistryWriter& w, const LogPathRow& l) {
    // Needs no zeroing, because the two references fill its 32 bytes completely.
    uint8_t row[32];
    put_string_ref(w, row, l.path);
    put_string_ref(w, row + 16, l.service_id);
    w.check(bytebuf_append(w.image, row, sizeof row));
}

static void write_content_type(RegistryWriter& w, const ContentTypeRow& c) {
    registry_write_string_ref(w, c.service_id);
    registry_write_string_ref(w, c.identifier);
    registry_write_string_ref(w, c.display_name);
    // Only the 16-byte reference of a list goes into the row, so the row stays 96 bytes long
    // however many items there are.
    registry_write_string_list(w, c.conforms_to);
    registry_write_string_list(w, c.extensions);
    registry_write_string_list(w, c.mime_types);
}

static void write_opener(RegistryWriter& w, const OpenerRow& o) {
    registry_write_string_ref(w, o.content_type);
    registry_write_string_ref(w, o.frontend_id);
    registry_write_string_ref(w, o.url_template);
    // Bits other than view and edit are removed. If neither is left, both are written, so no
    // stored opener is without a capability.
    uint32_t capabilities = o.capabilities & (opener_view | opener_edit);
    w.check(bytebuf_append_u32(w.image, static_cast<uint32_t>(o.rank)) &&
            bytebuf_append_u32(w.image, capabilities ? capabilities : opener_view | opener_edit));
}

static void write_resource(RegistryWriter& w, const ResourceRow& r) {
    registry_write_string_ref(w, r.key);
    if (r.data.empty()) {
        w.check(bytebuf_append_u64_pair(w.image, 0, 0));
        return;
    }
    // The position is taken before the data is appended behind it. Data does not go through the
    // pool, so two resources with equal bytes are stored twice.
    w.check(bytebuf_append_u64_pair(w.image, w.heap_position(), r.data.size()) &&
            bytebuf_append(w.heap, r.data.data(), r.data.size()));
}

static void write_container(RegistryWriter& w, const ContainerRow& c) {
    registry_write_string_ref(w, c.container_id);
    registry_write_string_ref(w, c.display_name);
    registry_write_string_ref(w, c.provider);
    registry_write_string_ref(w, c.runtime_name);
    // The 16 zero bytes at position 64 are a gap the reader skips. They and the zero u32 at
    // position 100 keep the creation time at 80 and the build context at 104.
    w.check(bytebuf_append_u64_pair(w.image, 0, 0) &&
            bytebuf_append_u64(w.image, c.created_at_milliseconds) &&
            bytebuf_append_u32(w.image, c.cpus) && bytebuf_append_u32(w.image, c.memory_mb) &&
            bytebuf_append_u32(w.image, c.flags & container_flags_mask) &&
            bytebuf_append_u32(w.image, 0));
    registry_write_string_ref(w, c.build_context);
}

static uint64_t table_rows(const RegistryModel& m, int table) {
    switch (table) {
    case table_backends:
        return m.backends.size();
    case table_frontends:
        return m.frontends.size();
    case table_log_paths:
        return m.log_paths.size();
    case table_content_types:
        return m.content_types.size();
    case table_openers:
        return m.openers.size();
    case table_resources:
        return m.resources.size();
    case table_containers:
        return m.containers.size();
    default:
        // A count of 0 makes the retired table take no space, so the table after it gets the same
        // offset.
        return 0; // the retired table
    }
}

static void write_header(RegistryWriter& w, const RegistryModel& model) {
    w.check(bytebuf_append(w.image, "QRWA", 4) && bytebuf_append_u32(w.image, 1));
    // The offsets are worked out from the row counts before any row exists. With a 168-byte
    // header, 2 backends and 1 frontend, the frontends start at 168 + 2 * 68 = 304 and the next
    // table at 384.
    uint64_t offset = registry_header_size;
    for (int t = 0; t < table_count; t++) {
        uint64_t count = table_rows(model, t);
        w.check(bytebuf_append_u64_pair(w.image, offset, count) &&
                bytebuf_append_u32(w.image, row_size_written[t]));
        offset += count * row_size_written[t];
    }
    // The heap begins where the last table ends. This must be set before the first row is written,
    // since string offsets in the rows are counted from it.
    w.heap_base = offset;
}

template <typename Row, typename WriteRow>
static void write_rows(RegistryWriter& w, const RegistryTable<Row>& table, WriteRow write_row) {
    for (const Row& row : table) {
        // Tested before each row, so at most the row in which a step failed is finished.
        if (!w.ok) return;
        write_row(w, row);
    }
}

static void write_all(RegistryWriter& w, const RegistryModel& model) {
    // The header comes first for its offsets, and the tables follow in descriptor order, because
    // those offsets assume that order. The retired table has no call as it has no rows.
    write_header(w, model);
    write_rows(w, model.backends, write_backend);
    write_rows(w, model.frontends, write_frontend);
    write_rows(w, model.log_paths, write_log_path);
    write_rows(w, model.content_types, write_content_type);
    write_rows(w, model.openers, write_opener);
    write_rows(w, model.resources, write_resource);
    write_rows(w, model.containers, write_container);
}

bool registry_encode(const RegistryModel& model, ByteBuffer& image, std::string& error) {
    // The caller's buffer is emptied at once, so after a failure it holds nothing rather than an
    // older image.
    bytebuf_free(image);
    RegistryWriter w;
    try {
        // About four distinct strings a row: the pool is sized once, not rehashed as it fills.
        size_t rows = model.backends.size() + model.frontends.size() + model.log_paths.size() +
                      model.content_types.size() + model.openers.size() + model.resources.size() +
                      model.containers.size();
        // Only a starting size: the pool still grows if the lists bring more distinct strings than
        // this.
        view_table_reserve(w.pool, rows * 4);
        write_all(w, model);
    } catch (const std::bad_alloc&) {
        w.ok = false;
    }
    if (!w.ok) {
        error = msg_write_memory;
        return false;
    }
    // At this point the image holds header and rows only, so its length must be exactly where the
    // heap was assumed to start. If a write function and its row size disagreed, the offsets
    // stored in the rows would be wrong, so the image is refused.
    if (w.image.length != w.heap_base) {
        error = msg_row_length;
        return false;
    }
    // The heap is appended last and in one piece, which puts its bytes at the offsets already
    // written into the rows.
    if (w.heap.length && !bytebuf_append(w.image, w.heap.data, w.heap.length)) {
        error = msg_write_memory;
        return false;
    }
    image = std::move(w.image);
    return true;
}

bool registry_save(const RegistryModel& model, const char* path, std::string& error) {
    ByteBuffer image;
    if (!registry_encode(model, image, error)) return false;
    // Checked before the commit, so an image over the limit is reported without `path` being
    // passed on at all.
    if (image.length > registry_file_limit) {
        error = registry_file_limit_message;
        return false;
    }
    return registry_commit(path, image.data, image.length, error);
}
