/*
 * Turns a value tree into one flat block of bytes and back. Encoding walks the tree depth first
 * and appends to a growing writer, so a child's offset is known before its parent's table is
 * written; the root's offset is patched into the header last. Failure is latched in the writer and
 * looked at after each child. Decoding follows offsets from the root, checks each range against
 * the length before reading it, and charges nodes and copied bytes to budgets shared by the whole
 * recursion.
 */
#include "common/qrwv.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'R', 'W', 'V'};
constexpr uint32_t kVersion = 1;

// ---- Encoding

struct EncodeContext {
    QrwvWriter& writer;
    // Used as a stack shared by all nesting levels: a container remembers the size on entry,
    // pushes behind it and cuts back to it when its table is written.
    std::vector<uint64_t> tables;            // table entries of the containers being written
    std::vector<const ValueMember*> members; // sorted member order of the objects being written
};

// The 0 is only a filler, since offset 0 lies inside the header and no node can start there.
// Callers look at `failed`, not at the returned offset.
uint64_t fail(QrwvWriter& writer) {
    writer.failed = true;
    return 0;
}

// Appends the entries from `base` on as a table of u64 and drops them; gives the table offset.
uint64_t append_table(EncodeContext& c, size_t base) {
    uint64_t offset = c.writer.length;
    // Gathers 64 entries at a time, so a long table costs one append per 512 bytes instead of one
    // per entry.
    uint8_t chunk[512];
    size_t used = 0;
    for (size_t i = base; i < c.tables.size(); i++) {
        qrwv_store_u64(chunk + used, c.tables[i]);
        used += 8;
        if (used == sizeof chunk) qrwv_append(c.writer, chunk, used), used = 0;
    }
    qrwv_append(c.writer, chunk, used);
    // Cutting back to `base` leaves the entries of the enclosing containers, which lie below it,
    // untouched.
    c.tables.resize(base);
    return offset;
}

uint64_t encode_value(EncodeContext& c, const ValueNode* node, int depth);

uint64_t encode_array(EncodeContext& c, const ValueNode* node, int depth) {
    size_t base = c.tables.size();
    for (uint64_t i = 0; i < node->array.count; i++) {
        uint64_t item = encode_value(c, node->array.items[i], depth + 1);
        // The entries pushed so far stay on the stack here; that does no harm because a failed
        // writer ends the whole encoding and the context goes with it.
        if (c.writer.failed) return 0;
        c.tables.push_back(item);
    }
    uint64_t table = append_table(c, base);
    return qrwv_write_node(c.writer, 7, table, node->array.count);
}

bool key_less(const ValueMember* a, const ValueMember* b) {
    return value_key_compare(a->key, a->key_length, b->key, b->key_length) < 0;
}

uint64_t encode_object(EncodeContext& c, const ValueNode* node, int depth) {
    const ValueObject& o = node->object;
    size_t first = c.members.size();
    for (uint64_t i = 0; i < o.count; i++)
        c.members.push_back(&o.members[i]);
    // Sorts only this object's own members; those before `first` belong to enclosing objects that
    // are still being written.
    std::sort(c.members.begin() + static_cast<ptrdiff_t>(first), c.members.end(), key_less);
    size_t base = c.tables.size();
    // Nested objects push and pop behind first + count, which may move the vector's storage, so an
    // iterator or reference kept across encode_value could dangle.
    for (size_t i = first; i < first + o.count; i++) {
        const ValueMember* m = c.members[i]; // indexed: deeper objects push behind it
        uint64_t bytes = c.writer.length;
        qrwv_append(c.writer, m->key, m->key_length);
        uint64_t key = qrwv_write_node(c.writer, 5, bytes, m->key_length);
        uint64_t value = encode_value(c, m->value, depth + 1);
        if (c.writer.failed) return 0;
        c.tables.push_back(key);
        c.tables.push_back(value);
    }
    c.members.resize(first);
    uint64_t table = append_table(c, base);
    // The count is in members, while the table holds two entries for each: 3 members give 6
    // offsets, or 48 bytes.
    return qrwv_write_node(c.writer, 8, table, o.count);
}

uint64_t encode_value(EncodeContext& c, const ValueNode* node, int depth) {
    // Depth is counted from 0 at the root, so a node at depth 127 is still written and one at 128
    // fails the document.
    if (!node || node->incomplete || depth >= QRWV_MAX_DEPTH || c.writer.failed)
        return fail(c.writer);
    // The enumerator's number goes into the document as it is, and decode_node matches literal
    // numbers, so renumbering ValueKind would change the format.
    uint8_t type = static_cast<uint8_t>(node->kind);
    switch (node->kind) {
    case ValueKind::Bool:
        return qrwv_write_node(c.writer, type, node->flag ? 1 : 0, 0);
    case ValueKind::Int:
        return qrwv_write_node(c.writer, type, static_cast<uint64_t>(node->integer), 0);
    case ValueKind::Double: {
        // The bit pattern is copied, not converted, so negative zero and NaN payloads come back
        // unchanged.
        uint64_t bits;
        std::memcpy(&bits, &node->number, sizeof bits);
        return qrwv_write_node(c.writer, type, bits, 0);
    }
    case ValueKind::Scalar64:
        return qrwv_write_node(c.writer, type, node->bits, 0);
    case ValueKind::String:
    case ValueKind::Bytes: {
        uint64_t bytes = c.writer.length;
        qrwv_append(c.writer, node->data.bytes, node->data.length);
        return qrwv_write_node(c.writer, type, bytes, node->data.length);
    }
    case ValueKind::Array:
        return encode_array(c, node, depth);
    case ValueKind::Object:
        return encode_object(c, node, depth);
    }
    // Reached when `kind` holds a number that none of the cases above names.
    return fail(c.writer);
}

// Moves the writer's bytes into the caller's buffer with one NUL byte behind them.
bool hand_over(QrwvWriter& writer, ByteBuffer& output) {
    if (writer.length >= SIZE_MAX) return false;
    // Shrinks the block to the length plus the NUL. If that fails, the old block is still valid
    // and serves as long as it has a spare byte; with length and capacity both 256 it has none.
    void* fitted = std::realloc(writer.data, static_cast<size_t>(writer.length) + 1);
    if (!fitted && writer.capacity <= writer.length) return false;
    uint8_t* bytes = fitted ? static_cast<uint8_t*>(fitted) : writer.data;
    bytes[writer.length] = 0;
    // The old contents are released only after the last step that can fail, which keeps `output`
    // unchanged on failure.
    bytebuf_free(output);
    output.data = bytes;
    output.length = writer.length;
    output.capacity = writer.length;
    // Ownership has passed to `output`; without this the writer's destructor would free the same
    // block.
    writer.data = nullptr;
    writer.length = writer.capacity = 0;
    return true;
}

// ---- Decoding

struct DecodeContext {
    const uint8_t* bytes;
    uint64_t length;
    // Shared by the whole recursion and never given back, so a table that names one node many
    // times pays for it each time.
    uint64_t nodes_left;   // nodes the document may still make
    uint64_t payload_left; // string, byte-string and key bytes it may still copy
};

ValueNode* decode_node(DecodeContext& c, uint64_t offset, int depth);

ValueNode* decode_data(DecodeContext& c, ValueKind kind, uint64_t a, uint64_t b) {
    // Subtracting after a <= length is known avoids the wrap that a + b could have. With length
    // 100 and a = 90, b = 20 is refused because only 10 bytes remain.
    if (a > c.length || b > c.length - a || b > c.payload_left) return nullptr;
    c.payload_left -= b;
    return value_new_data(kind, c.bytes + a, b);
}

// The checks every node passes before its type is looked at; takes one node from the budget.
bool take_node(DecodeContext& c, uint64_t offset, int depth) {
    // The depth limit also ends chains of offsets that lead back to a node above them.
    if (depth >= QRWV_MAX_DEPTH || offset < QRWV_HEADER_SIZE || offset > c.length ||
        c.length - offset < QRWV_NODE_SIZE || c.nodes_left == 0)
        return false;
    c.nodes_left--;
    return true;
}

ValueNode* decode_array(DecodeContext& c, uint64_t a, uint64_t b, int depth) {
    // Bounds the count by the table's bytes and by the node budget before anything is allocated
    // for it, so a huge b cannot cause a huge reservation.
    if (a > c.length || b > (c.length - a) / 8 || b > c.nodes_left) return nullptr;
    // Holds the partly built array, so that the early returns below release it together with the
    // items already pushed.
    ValuePtr array(value_new_sized(ValueKind::Array, b, 0));
    if (!array) return nullptr;
    for (uint64_t i = 0; i < b; i++) {
        ValueNode* item = decode_node(c, qrwv_load_u64(c.bytes + a + 8 * i), depth + 1);
        if (!item || !value_array_push(array.get(), item)) return nullptr;
    }
    return array.release();
}

// A key node: checked like any String node (its UTF-8 by the append), but its bytes are used
// where they lie instead of being copied into a node of their own first.
bool decode_key(DecodeContext& c, uint64_t offset, int depth, const uint8_t*& bytes,
                uint64_t& length) {
    // A key counts as a node like any other: it uses up one from the budget and sits one level
    // below its object.
    if (!take_node(c, offset, depth)) return false;
    const uint8_t* node = c.bytes + offset;
    uint64_t a = qrwv_load_u64(node + 8), b = qrwv_load_u64(node + 16);
    if (node[0] != 5 || a > c.length || b > c.length - a || b > c.payload_left) return false;
    c.payload_left -= b;
    // The result points into the document and is valid only as long as the document's bytes are.
    bytes = c.bytes + a;
    length = b;
    return true;
}

bool decode_member(DecodeContext& c, ValueNode* object, const uint8_t* pair, int depth) {
    const uint8_t* key;
    uint64_t length;
    if (!decode_key(c, qrwv_load_u64(pair), depth + 1, key, length)) return false;
    // A repeated key makes the whole document invalid. The check comes before the value is
    // decoded, so no value has to be released.
    if (value_object_find(object, key, length)) return false;
    ValueNode* value = decode_node(c, qrwv_load_u64(pair + 8), depth + 1);
    return value && value_object_append_unique(object, key, length, value);
}

// The bytes of the keys of a pair table that lies within the document, so that they can be
// copied into one block; 0 (no block) when a key node is out of bounds or the keys would pass
// the copy budget: decoding then fails anyway.
uint64_t key_bytes(const DecodeContext& c, uint64_t table, uint64_t count) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t offset = qrwv_load_u64(c.bytes + table + 16 * i);
        if (offset < QRWV_HEADER_SIZE || offset > c.length || c.length - offset < QRWV_NODE_SIZE)
            return 0;
        uint64_t length = qrwv_load_u64(c.bytes + offset + 16);
        // `total` never passes payload_left, so the subtraction cannot wrap. This is only a sizing
        // pass: nothing is charged here, and decode_key checks and charges each key again.
        if (length > c.payload_left - total) return 0;
        total += length;
    }
    return total;
}

ValueNode* decode_object(DecodeContext& c, uint64_t a, uint64_t b, int depth) {
    // A member needs a 16-byte pair and at least two nodes, its key and its value. With 5 nodes
    // left, at most 2 members are accepted.
    if (a > c.length || b > (c.length - a) / 16 || b > c.nodes_left / 2) return nullptr;
    ValuePtr object(value_new_sized(ValueKind::Object, b, key_bytes(c, a, b)));
    if (!object) return nullptr;
    for (uint64_t i = 0; i < b; i++)
        if (!decode_member(c, object.get(), c.bytes + a + 16 * i, depth)) return nullptr;
    return object.release();
}

ValueNode* decode_scalar(ValueKind kind, uint64_t a) {
    // Only 0 and 1 are what the encoder writes for a Bool, so other numbers are refused instead of
    // being read as true.
    if (kind == ValueKind::Bool && a > 1) return nullptr;
    ValueNode* node = value_new(kind);
    if (!node) return nullptr;
    switch (kind) {
    case ValueKind::Bool:
        node->flag = static_cast<uint8_t>(a);
        break;
    case ValueKind::Int:
        node->integer = static_cast<int64_t>(a);
        break;
    case ValueKind::Double:
        std::memcpy(&node->number, &a, sizeof a);
        break;
    // Of the kinds decode_node passes here, this leaves Scalar64, whose 64 bits are kept as they
    // are.
    default:
        node->bits = a;
        break;
    }
    return node;
}

ValueNode* decode_node(DecodeContext& c, uint64_t offset, int depth) {
    if (!take_node(c, offset, depth)) return nullptr;
    const uint8_t* node = c.bytes + offset;
    uint64_t a = qrwv_load_u64(node + 8), b = qrwv_load_u64(node + 16);
    switch (node[0]) {
    case 2:
        return decode_scalar(ValueKind::Bool, a);
    case 3:
        return decode_scalar(ValueKind::Int, a);
    case 4:
        return decode_scalar(ValueKind::Double, a);
    case 9:
        return decode_scalar(ValueKind::Scalar64, a);
    case 5:
        return decode_data(c, ValueKind::String, a, b);
    case 6:
        return decode_data(c, ValueKind::Bytes, a, b);
    case 7:
        return decode_array(c, a, b, depth);
    case 8:
        return decode_object(c, a, b, depth);
    default:
        // An unknown type fails the whole document, because each caller passes the null on.
        return nullptr;
    }
}

} // namespace

// One unaligned load or store on a little-endian machine (the compilers do not merge the byte
// loop into one); byte by byte elsewhere.
uint64_t qrwv_load_u64(const uint8_t* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
#else
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | at[i];
    return value;
#endif
}

void qrwv_store_u64(uint8_t* at, uint64_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(at, &value, sizeof value);
#else
    for (int i = 0; i < 8; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
#endif
}

void qrwv_append(QrwvWriter& writer, const void* bytes, uint64_t n) {
    // Returning on n == 0 also keeps an empty string's pointer, which may be null, away from
    // memcpy.
    if (writer.failed || n == 0) return;
    if (n > UINT64_MAX - writer.length) {
        writer.failed = true;
        return;
    }
    uint64_t needed = writer.length + n;
    if (needed > writer.capacity) {
        uint64_t capacity = writer.capacity ? writer.capacity : 256;
        // Doubling stops before it could overflow, and the test below then catches a capacity that
        // is still too small. With capacity 256, length 250 and n = 600, needed is 850 and the
        // capacity becomes 1024.
        while (capacity < needed && capacity <= UINT64_MAX / 2)
            capacity *= 2;
        void* grown = capacity >= needed && capacity <= SIZE_MAX
                          ? std::realloc(writer.data, static_cast<size_t>(capacity))
                          : nullptr;
        if (!grown) {
            // The old block is still held by the writer, whose destructor frees it.
            writer.failed = true;
            return;
        }
        writer.data = static_cast<uint8_t*>(grown);
        writer.capacity = capacity;
    }
    std::memcpy(writer.data + writer.length, bytes, static_cast<size_t>(n));
    writer.length = needed;
}

uint64_t qrwv_write_node(QrwvWriter& writer, uint8_t type, uint64_t a, uint64_t b) {
    // The initialiser zeroes the rest of the array, which gives the seven zero bytes behind the
    // type.
    uint8_t node[QRWV_NODE_SIZE] = {type};
    qrwv_store_u64(node + 8, a);
    qrwv_store_u64(node + 16, b);
    uint64_t offset = writer.length;
    qrwv_append(writer, node, sizeof node);
    return offset;
}

bool qrwv_encode(const ValueNode* root, ByteBuffer& output) {
    QrwvWriter writer;
    // The root offset in bytes 8 to 15 is still zero here, since it is known only after the tree
    // is written. The single version byte followed by zeros reads back as a little-endian u32.
    uint8_t header[QRWV_HEADER_SIZE] = {'Q', 'R', 'W', 'V', kVersion & 0xFF};
    qrwv_append(writer, header, sizeof header);
    uint64_t root_offset = 0;
    try {
        EncodeContext context{writer, {}, {}};
        root_offset = encode_value(context, root, 0);
    } catch (const std::bad_alloc&) {
        // The context's two vectors throw when memory runs out; this turns it into the same
        // failure the writer reports for itself.
        writer.failed = true;
    }
    if (writer.failed) return false;
    // Must follow the check above: after a failed first append `data` would still be null.
    qrwv_store_u64(writer.data + 8, root_offset);
    return hand_over(writer, output);
}

ValueNode* qrwv_decode(const uint8_t* bytes, uint64_t length) {
    if (!bytes || length < QRWV_HEADER_SIZE) return nullptr;
    if (std::memcmp(bytes, kMagic, 4) != 0 || bytebuf_load_u32(bytes + 4) != kVersion)
        return nullptr;
    // A 1000-byte document gets (1000 - 16) / 24 = 41 nodes, as many as could lie in it side by
    // side.
    DecodeContext c{bytes, length, (length - QRWV_HEADER_SIZE) / QRWV_NODE_SIZE, length};
    return decode_node(c, qrwv_load_u64(bytes + 8), 0);
}

ValueNode* qrwv_decode_object(const ByteBuffer& buffer) {
    if (!buffer.data) return nullptr;
    ValueNode* tree = qrwv_decode(buffer.data, buffer.length);
    if (tree && tree->kind != ValueKind::Object) {
        value_free(tree);
        return nullptr;
    }
    return tree;
}
