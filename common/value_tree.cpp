/*
 * Builds, searches, copies and frees trees of typed values whose objects keep their members in
 * insertion order. Storing functions take over the value even when they fail, and a container that
 * refuses an item is marked incomplete, so callers can chain many inserts and test once. Lookups
 * scan small objects and use a hash index in larger ones, which is rebuilt when member positions
 * shift. Nodes may hold their items, keys or bytes inside their own allocation; inline flags tell
 * growth and release what they may free separately.
 */
#include "common/value_tree.h"

#include <cstring>
#include <random>

namespace {

constexpr uint64_t kNoMember = UINT64_MAX;
constexpr size_t kKeyBlockHead = 16; // {u64 size, u64 used} in front of a key block's bytes
// Objects with at least this many members get a hash index, so that building or decoding a
// large object does not compare every new key with every older one.
constexpr uint64_t kIndexMin = 16;

bool is_data_kind(ValueKind kind) {
    return kind == ValueKind::String || kind == ValueKind::Bytes;
}

// The capacity that the rule of arrays and objects (4 at first, then doubling) reaches for
// `needed` items from `capacity`; 0 when it would overflow.
uint64_t capacity_for(uint64_t capacity, uint64_t needed) {
    // From capacity 0, a need of 5 goes through 4 to 8. Testing against half the maximum before
    // doubling prevents wrapping.
    uint64_t wanted = capacity ? capacity : 4;
    while (wanted < needed) {
        if (wanted > UINT64_MAX / 2) return 0;
        wanted *= 2;
    }
    return wanted;
}

// Makes room for one more item. An item array that lies inside its node's allocation moves to
// one of its own.
template <typename T>
bool grow_items(T** items, uint64_t* capacity, bool* inline_items, uint64_t count) {
    if (count < *capacity) return true;
    uint64_t wanted = count < UINT64_MAX ? capacity_for(*capacity, count + 1) : 0;
    if (wanted == 0 || wanted > SIZE_MAX / sizeof(T)) return false;
    size_t size = static_cast<size_t>(wanted) * sizeof(T);
    // An inline array points into the middle of its node's block, which realloc cannot accept. It
    // is copied out, and its old room stays with the node until the node is freed.
    void* grown = *inline_items ? std::malloc(size) : std::realloc(*items, size);
    // Nothing has been changed yet, so a failure leaves the container with its old items and
    // capacity.
    if (!grown) return false;
    if (*inline_items && count) std::memcpy(grown, *items, static_cast<size_t>(count) * sizeof(T));
    *inline_items = false;
    *items = static_cast<T*>(grown);
    *capacity = wanted;
    return true;
}

char* copy_bytes(const void* bytes, uint64_t length) {
    if (length >= SIZE_MAX) return nullptr;
    // An empty input still gets one byte, so that NULL means failure and nothing else.
    char* copy = static_cast<char*>(std::malloc(length ? static_cast<size_t>(length) : 1));
    if (copy && length) std::memcpy(copy, bytes, static_cast<size_t>(length));
    return copy;
}

// ---- Keyed hash of member names (SipHash-1-3 with a per-process key, so that the keys of an
// outside document cannot be chosen to collide).

struct HashKey {
    uint64_t k0, k1;
};

HashKey make_hash_key() {
    HashKey key{0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull};
    try {
        std::random_device device;
        // Each draw supplies 32 bits, so two are joined for one 64-bit word.
        key.k0 ^= (static_cast<uint64_t>(device()) << 32) ^ device();
        key.k1 ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No random source: the address of this frame still varies between runs.
    }
    key.k1 ^= reinterpret_cast<uintptr_t>(&key);
    return key;
}

const HashKey& hash_key() {
    // Made once, on first use, and constant afterwards: every index places its slots by this key,
    // and a different key would make stored members impossible to find.
    static const HashKey key = make_hash_key();
    return key;
}

uint64_t rotl(uint64_t x, int b) {
    // b must lie in 1 to 63, because shifting a 64-bit value by 64 is undefined.
    return (x << b) | (x >> (64 - b));
}

// The four-word SipHash state. One round per absorbed word here and three closing rounds in
// key_hash make up the 1-3 variant.
struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t key_hash(const void* key, uint64_t length) {
    const HashKey& k = hash_key();
    SipState s{k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull,
               k.k0 ^ 0x6c7967656e657261ull, k.k1 ^ 0x7465646279746573ull};
    const uint8_t* p = static_cast<const uint8_t*>(key);
    uint64_t left = length;
    for (; left >= 8; left -= 8, p += 8) {
        // The word is put together byte by byte, lowest first, so the key needs no alignment.
        uint64_t m = 0;
        for (int i = 7; i >= 0; i--)
            m = (m << 8) | p[i];
        s.absorb(m);
    }
    // The last word holds the low byte of the length on top and the 0 to 7 leftover bytes below.
    // "abc" gives 0x0300000000636261, so keys that differ only in trailing zero bytes still feed
    // in different words.
    uint64_t last = length << 56;
    for (uint64_t i = 0; i < left; i++)
        last |= static_cast<uint64_t>(p[i]) << (8 * i);
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round(), s.round(), s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---- Members and their index.

bool key_equal(const ValueMember& member, const void* key, uint64_t length) {
    // Lengths are compared first, so memcmp never reads past the shorter key, and an empty key is
    // equal without touching its pointer.
    return member.key_length == length &&
           (length == 0 || std::memcmp(member.key, key, static_cast<size_t>(length)) == 0);
}

uint64_t object_lookup(const ValueObject& o, const void* key, uint64_t length) {
    if (o.index) {
        // The slot count is a power of two, so the mask does the work of a remainder.
        uint64_t mask = o.index_size - 1;
        // Linear probing from the hashed slot. The loop ends because the index is kept at most
        // half full, so an empty slot is always reached.
        for (uint64_t i = key_hash(key, length) & mask;; i = (i + 1) & mask) {
            uint64_t slot = o.index[i];
            if (slot == 0) return kNoMember;
            if (key_equal(o.members[slot - 1], key, length)) return slot - 1;
        }
    }
    // Without an index, whether the object is small or memory ran short, a scan gives the same
    // answer more slowly.
    for (uint64_t i = 0; i < o.count; i++)
        if (key_equal(o.members[i], key, length)) return i;
    return kNoMember;
}

void index_put(ValueObject& o, uint64_t position) {
    const ValueMember& member = o.members[position];
    uint64_t mask = o.index_size - 1;
    uint64_t i = key_hash(member.key, member.key_length) & mask;
    while (o.index[i] != 0)
        i = (i + 1) & mask;
    // Slots store the position plus one, because 0 marks an empty slot; object_lookup subtracts it
    // again.
    o.index[i] = position + 1;
}

void index_drop(ValueObject& o) {
    std::free(o.index);
    o.index = nullptr;
    o.index_size = 0;
}

// Builds a fresh index of `size` slots; without memory the object goes on without one.
void index_rebuild(ValueObject& o, uint64_t size) {
    // The old index goes first: its positions may be stale, and it must not survive if the new
    // allocation fails.
    index_drop(o);
    if (size > SIZE_MAX / sizeof(uint64_t)) return;
    // Zeroed memory is needed, since a zero slot means empty.
    o.index = static_cast<uint64_t*>(std::calloc(static_cast<size_t>(size), sizeof(uint64_t)));
    if (!o.index) return;
    o.index_size = size;
    for (uint64_t i = 0; i < o.count; i++)
        index_put(o, i);
}

// The smallest power of two of at least 32 slots that keeps the index at most half full.
uint64_t index_size_for(uint64_t count) {
    // 20 members need 40 slots, so 32 doubles to 64.
    uint64_t size = 32;
    while (size < count * 2) {
        if (size > UINT64_MAX / 4) return 0;
        size *= 2;
    }
    return size;
}

void index_after_append(ValueObject& o) {
    if (o.count < kIndexMin) return;
    // Only the new member is added while the index stays at most half full. With 16 members 32
    // slots suffice; the 17th would need 34, so the index is rebuilt with 64 for the grown
    // capacity of 32.
    if (o.index && o.count * 2 <= o.index_size) return index_put(o, o.count - 1);
    // Sized for the capacity: an object reserved for its final count is indexed only once.
    uint64_t size = index_size_for(o.capacity > o.count ? o.capacity : o.count);
    // An index that lacked the new member would report it as absent, so having none is the correct
    // fallback.
    if (size == 0) return index_drop(o);
    index_rebuild(o, size);
}

// Appends a member whose key is known to be new; takes `key` and `value` only on success.
bool object_append(ValueNode* object, char* key, uint64_t key_length, ValueNode* value) {
    ValueObject& o = object->object;
    // Room is made before anything is stored, so on false the caller still owns both key and
    // value.
    if (!grow_items(&o.members, &o.capacity, &object->items_inline, o.count)) return false;
    o.members[o.count++] = ValueMember{key, key_length, value};
    index_after_append(o);
    return true;
}

uint64_t key_block_field(const char* block, int i) {
    uint64_t value;
    // Copied out with memcpy because the block follows the items directly and its alignment is not
    // relied on.
    std::memcpy(&value, block + 8 * i, sizeof value);
    return value;
}

// A copy of a key in the object's key block, or NULL when it has none or the key does not fit.
char* key_block_take(ValueObject& o, const void* key, uint64_t length) {
    if (!o.key_block) return nullptr;
    uint64_t size = key_block_field(o.key_block, 0), used = key_block_field(o.key_block, 1);
    // used never exceeds size, so the subtraction cannot wrap, as adding length to used could.
    if (length > size - used) return nullptr;
    char* copy = o.key_block + kKeyBlockHead + used;
    if (length) std::memcpy(copy, key, static_cast<size_t>(length));
    // Space is only ever handed out: removing a member does not give its key bytes back to the
    // block.
    used += length;
    std::memcpy(o.key_block + 8, &used, sizeof used);
    return copy;
}

// Frees a member's key unless it lies in the object's key block.
void key_free(const ValueObject& o, char* key) {
    if (o.key_block) {
        uintptr_t start = reinterpret_cast<uintptr_t>(o.key_block) + kKeyBlockHead;
        uintptr_t at = reinterpret_cast<uintptr_t>(key);
        // The upper bound is inclusive because an empty key taken from a full block points exactly
        // one past its last byte. Such a pointer must not reach free.
        if (at >= start && at - start <= key_block_field(o.key_block, 0)) return;
    }
    std::free(key);
}

// The common failure path of the object setters: the value is released because they own it by now,
// and the mark makes value_clone refuse the object later.
bool refuse_member(ValueNode* object, ValueNode* value) {
    value_free(value);
    object->incomplete = true;
    return false;
}

const ValueMember* find_by_text(const ValueNode* object, const char* key) {
    if (!key) return nullptr;
    return value_object_find(object, key, std::strlen(key));
}

bool is_space(char c) {
    // The range from tab to carriage return also covers line feed, vertical tab and form feed,
    // independent of the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

// ---- UTF-8

int str_utf8_char_length(const uint8_t* s, uint64_t length) {
    if (length == 0) return 0;
    uint8_t lead = s[0];
    if (lead < 0x80) return 1;
    int size;
    uint32_t point, lowest;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, point = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, point = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, point = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (length < static_cast<uint64_t>(size)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    for (int i = 1; i < size; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        point = (point << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and points past the Unicode range. E0 80 80, for example,
    // decodes to 0, below the 0x800 that three bytes must reach.
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return size;
}

bool str_utf8_valid(const void* bytes, uint64_t length) {
    const uint8_t* s = static_cast<const uint8_t*>(bytes);
    uint64_t i = 0;
    while (i < length) {
        // ASCII 32 and then 8 bytes at a time: the common case of names, keys and paths.
        constexpr uint64_t high = 0x8080808080808080ull;
        uint64_t w[4];
        // A byte outside ASCII has its top bit set, so one test on the combined words covers all
        // 32 bytes. Because only whole ASCII runs are skipped, i always stands at the start of a
        // character.
        if (length - i >= 32 &&
            (std::memcpy(w, s + i, 32), ((w[0] | w[1] | w[2] | w[3]) & high) == 0)) {
            i += 32;
            continue;
        }
        if (length - i >= 8 && (std::memcpy(w, s + i, 8), (w[0] & high) == 0)) {
            i += 8;
            continue;
        }
        if (s[i] < 0x80) {
            i++;
            continue;
        }
        int size = str_utf8_char_length(s + i, length - i);
        if (size == 0) return false;
        i += static_cast<uint64_t>(size);
    }
    return true;
}

// ---- Construction

ValueNode* value_new(ValueKind kind) {
    uint32_t number = static_cast<uint32_t>(kind);
    if (number < 2 || number > 9) return nullptr;
    // Zeroed memory makes a new container valid and empty: no items, capacity 0, no index, and
    // every inline flag off.
    ValueNode* node = static_cast<ValueNode*>(std::calloc(1, sizeof(ValueNode)));
    if (node) node->kind = kind;
    return node;
}

ValueNode* value_new_object() {
    return value_new(ValueKind::Object);
}
ValueNode* value_new_array() {
    return value_new(ValueKind::Array);
}

ValueNode* value_new_sized(ValueKind kind, uint64_t count, uint64_t key_bytes) {
    bool object = kind == ValueKind::Object;
    if (!object && kind != ValueKind::Array) return nullptr;
    // The capacity follows the usual growth rule, so a count of 10 reserves 16 items.
    uint64_t capacity = count ? capacity_for(0, count) : 0;
    uint64_t item = object ? sizeof(ValueMember) : sizeof(ValueNode*);
    uint64_t keys = object && key_bytes ? kKeyBlockHead + key_bytes : 0;
    // The limit is worked out by subtraction and division, so that the size passed to malloc below
    // cannot wrap.
    uint64_t room = SIZE_MAX - sizeof(ValueNode) - kKeyBlockHead;
    if ((count && capacity == 0) || key_bytes > room || capacity > (room - key_bytes) / item)
        return nullptr;
    // One block holds the node, then the items, then the key block. Only the node is cleared, as
    // the counts of 0 keep the item slots from being read.
    char* block = static_cast<char*>(
        std::malloc(sizeof(ValueNode) + static_cast<size_t>(capacity * item + keys)));
    if (!block) return nullptr;
    ValueNode* node = reinterpret_cast<ValueNode*>(block);
    std::memset(node, 0, sizeof(ValueNode));
    node->kind = kind;
    char* items = capacity ? block + sizeof(ValueNode) : nullptr;
    node->items_inline = items != nullptr;
    if (object) {
        node->object.members = reinterpret_cast<ValueMember*>(items);
        node->object.capacity = capacity;
    } else {
        node->array.items = reinterpret_cast<ValueNode**>(items);
        node->array.capacity = capacity;
    }
    if (keys) {
        node->keys_inline = true;
        node->object.key_block = block + sizeof(ValueNode) + capacity * item;
        // The header starts with the full size and nothing used; key_block_take advances the
        // second word.
        uint64_t head[2] = {key_bytes, 0};
        std::memcpy(node->object.key_block, head, sizeof head);
    }
    return node;
}

ValueNode* value_new_int(int64_t value) {
    ValueNode* node = value_new(ValueKind::Int);
    if (node) node->integer = value;
    return node;
}

// One allocation for the node and its bytes: decoding and copying make many short strings.
ValueNode* value_new_data(ValueKind kind, const void* bytes, uint64_t length) {
    if (!is_data_kind(kind) || (!bytes && length)) return nullptr;
    // Strings are checked here, so a String node made by this function holds valid UTF-8; Bytes
    // may hold anything.
    if (kind == ValueKind::String && !str_utf8_valid(bytes, length)) return nullptr;
    if (length >= SIZE_MAX - sizeof(ValueNode)) return nullptr;
    size_t size = sizeof(ValueNode) + (length ? static_cast<size_t>(length) : 1);
    ValueNode* node = static_cast<ValueNode*>(std::malloc(size));
    if (!node) return nullptr;
    std::memset(node, 0, sizeof(ValueNode));
    node->kind = kind;
    node->bytes_inline = true;
    // The bytes sit right behind the node without a terminator, so readers must go by the length.
    char* copy = reinterpret_cast<char*>(node + 1);
    if (length) std::memcpy(copy, bytes, static_cast<size_t>(length));
    node->data = ValueData{copy, length};
    return node;
}

// Orders by unsigned bytes, and a key that is a prefix of another comes first: "ab" before "abc",
// and both before "b".
int value_key_compare(const char* a, uint64_t a_length, const char* b, uint64_t b_length) {
    uint64_t shorter = a_length < b_length ? a_length : b_length;
    int order = shorter ? std::memcmp(a, b, static_cast<size_t>(shorter)) : 0;
    if (order != 0) return order;
    return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

// ---- Objects

ValueMember* value_object_find(const ValueNode* object, const void* key, uint64_t key_length) {
    if (!object || object->kind != ValueKind::Object || (!key && key_length)) return nullptr;
    uint64_t position = object_lookup(object->object, key, key_length);
    // The pointer leads into the member array, so it must not be used after an append or a
    // removal, which can move the members.
    return position == kNoMember ? nullptr : &object->object.members[position];
}

ValueNode* value_object_get(const ValueNode* object, const char* key) {
    const ValueMember* member = find_by_text(object, key);
    return member ? member->value : nullptr;
}

bool value_object_set_n(ValueNode* object, const void* key, uint64_t key_length, ValueNode* value) {
    if (!object || object->kind != ValueKind::Object) {
        value_free(value);
        return false;
    }
    // A NULL value counts as a failed construction by the caller and marks the object incomplete,
    // so results of value_new_int or value_clone can be passed in unchecked.
    if (!value || !key || !str_utf8_valid(key, key_length)) return refuse_member(object, value);
    ValueObject& o = object->object;
    uint64_t position = object_lookup(o, key, key_length);
    if (position != kNoMember) {
        // The member keeps its key and its position. The old value is freed first, so the new one
        // must be a different node.
        value_free(o.members[position].value);
        o.members[position].value = value;
        return true;
    }
    char* copy = copy_bytes(key, key_length);
    if (copy && object_append(object, copy, key_length, value)) return true;
    // object_append takes the key only on success, so the copy is still ours here; it is NULL if
    // copying failed, which free accepts.
    std::free(copy);
    return refuse_member(object, value);
}

// Skips the lookup, so the caller must know that the key is new: a duplicate would be stored as a
// second member.
bool value_object_append_unique(ValueNode* object, const void* key, uint64_t key_length,
                                ValueNode* value) {
    if (!object || object->kind != ValueKind::Object) {
        value_free(value);
        return false;
    }
    if (!value || (!key && key_length) || !str_utf8_valid(key, key_length))
        return refuse_member(object, value);
    ValueObject& o = object->object;
    // The preallocated key block is tried first; a key that does not fit gets an allocation of its
    // own.
    char* copy = key_block_take(o, key, key_length);
    bool in_block = copy != nullptr;
    if (!copy) copy = copy_bytes(key, key_length);
    if (copy && object_append(object, copy, key_length, value)) return true;
    // A key inside the block is not a separate allocation and must not be freed by itself.
    if (!in_block) std::free(copy);
    return refuse_member(object, value);
}

bool value_object_set(ValueNode* object, const char* key, ValueNode* value) {
    // A NULL key is refused by value_object_set_n, which still frees the value and marks the
    // object incomplete.
    return value_object_set_n(object, key, key ? std::strlen(key) : 0, value);
}

bool value_object_set_bool(ValueNode* object, const char* key, bool flag) {
    ValueNode* node = value_new(ValueKind::Bool);
    if (node) node->flag = flag ? 1 : 0;
    return value_object_set(object, key, node);
}

bool value_object_set_int(ValueNode* object, const char* key, int64_t value) {
    return value_object_set(object, key, value_new_int(value));
}

bool value_object_remove(ValueNode* object, const char* key) {
    const ValueMember* member = find_by_text(object, key);
    if (!member) return false;
    ValueObject& o = object->object;
    uint64_t position = static_cast<uint64_t>(member - o.members);
    key_free(o, o.members[position].key);
    value_free(o.members[position].value);
    // Closing the gap keeps the order of the remaining members but shifts their positions by one.
    std::memmove(o.members + position, o.members + position + 1,
                 static_cast<size_t>(o.count - position - 1) * sizeof(ValueMember));
    o.count--;
    // The shifted positions make every old index entry suspect, so the index is built anew, or
    // dropped once fewer than 16 members remain.
    uint64_t size = o.count < kIndexMin ? 0 : index_size_for(o.count);
    if (size == 0)
        index_drop(o);
    else
        index_rebuild(o, size);
    return true;
}

char* value_string_dup(const ValueNode* node) {
    if (!node || node->kind != ValueKind::String) return nullptr;
    uint64_t length = node->data.length;
    // A zero byte inside the string would cut the C text short, so such a string yields NULL
    // rather than a partial copy. The caller frees a successful result with free.
    if (length && std::memchr(node->data.bytes, 0, static_cast<size_t>(length))) return nullptr;
    if (length >= SIZE_MAX) return nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!text) return nullptr;
    if (length) std::memcpy(text, node->data.bytes, static_cast<size_t>(length));
    text[length] = 0;
    return text;
}

char* value_object_get_string(const ValueNode* object, const char* key) {
    return value_string_dup(value_object_get(object, key));
}

char* value_object_get_trimmed(const ValueNode* object, const char* key) {
    char* text = value_object_get_string(object, key);
    if (!text) return nullptr;
    size_t start = 0, end = std::strlen(text);
    while (start < end && is_space(text[start]))
        start++;
    while (end > start && is_space(text[end - 1]))
        end--;
    // The ranges may overlap, hence memmove. "  ab " has start 2 and end 4, so two bytes move to
    // the front; a text of spaces alone becomes "", not NULL.
    std::memmove(text, text + start, end - start);
    text[end - start] = 0;
    return text;
}

// Zero stands for a missing member, a wrong kind and a value out of range alike, so callers cannot
// tell these from a stored 0.
uint32_t value_object_get_u32(const ValueNode* object, const char* key) {
    const ValueNode* node = value_object_get(object, key);
    if (!node) return 0;
    if (node->kind == ValueKind::Int)
        return node->integer >= 0 && node->integer <= 0xFFFFFFFFll
                   ? static_cast<uint32_t>(node->integer)
                   : 0;
    if (node->kind != ValueKind::Double) return 0;
    double number = node->number;
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined.
    if (!(number >= 0.0 && number <= 4294967295.0)) return 0; // NaN fails here too
    uint32_t whole = static_cast<uint32_t>(number);
    // Converting back exposes a fraction: 3.0 gives 3, while 3.5 gives 0.
    return static_cast<double>(whole) == number ? whole : 0;
}

ValueNode* value_object_copy_array(const ValueNode* object, const char* key) {
    const ValueNode* member = value_object_get(object, key);
    // A missing member gives a fresh empty array. A present one is cloned whatever its kind, and
    // the caller owns the result either way.
    return member ? value_clone(member) : value_new_array();
}

// ---- Arrays

bool value_array_push(ValueNode* array, ValueNode* value) {
    if (!array || array->kind != ValueKind::Array) {
        value_free(value);
        return false;
    }
    // As with objects, a NULL value records a failed construction in the container.
    if (!value) {
        array->incomplete = true;
        return false;
    }
    ValueArray& a = array->array;
    if (!grow_items(&a.items, &a.capacity, &array->items_inline, a.count)) {
        value_free(value);
        array->incomplete = true;
        return false;
    }
    a.items[a.count++] = value;
    return true;
}

ValueNode* value_array_at(const ValueNode* array, uint64_t i) {
    if (!array || array->kind != ValueKind::Array || i >= array->array.count) return nullptr;
    // The array still owns the returned node, so the caller must not free it.
    return array->array.items[i];
}

uint64_t value_count(const ValueNode* node) {
    if (!node) return 0;
    if (node->kind == ValueKind::Array) return node->array.count;
    if (node->kind == ValueKind::Object) return node->object.count;
    return 0;
}

bool value_is_object_array(const ValueNode* node) {
    // More than 128 items count as a mismatch, while an empty array passes.
    if (!node || node->kind != ValueKind::Array || node->array.count > 128) return false;
    for (uint64_t i = 0; i < node->array.count; i++)
        if (node->array.items[i]->kind != ValueKind::Object) return false;
    return true;
}

ValueNode* value_array_find_by_string(const ValueNode* array, const char* key, const char* text) {
    if (!array || array->kind != ValueKind::Array || !text) return nullptr;
    size_t length = std::strlen(text);
    for (uint64_t i = 0; i < array->array.count; i++) {
        // Items that are not objects, or lack the key, give NULL here and are skipped. The first
        // match wins and stays owned by the array.
        const ValueNode* member = value_object_get(array->array.items[i], key);
        if (!member || member->kind != ValueKind::String || member->data.length != length) continue;
        if (length == 0 || std::memcmp(member->data.bytes, text, length) == 0)
            return array->array.items[i];
    }
    return nullptr;
}

// ---- Copy and release

ValueNode* value_clone(const ValueNode* node) {
    // An incomplete container is not copied, so a tree that lost items is not passed on as a whole
    // one.
    if (!node || node->incomplete) return nullptr;
    if (is_data_kind(node->kind))
        return value_new_data(node->kind, node->data.bytes, node->data.length);
    ValueNode* copy = value_new(node->kind);
    if (!copy) return nullptr;
    switch (node->kind) {
    case ValueKind::Array:
        // A child that cannot be cloned arrives as NULL and marks the copy incomplete, so callers
        // should look at that flag as well as at the pointer.
        for (uint64_t i = 0; i < node->array.count; i++)
            value_array_push(copy, value_clone(node->array.items[i]));
        break;
    case ValueKind::Object:
        for (uint64_t i = 0; i < node->object.count; i++) {
            const ValueMember& m = node->object.members[i];
            // Going through the setter gives the copy its own keys and, from 16 members on, its
            // own index.
            value_object_set_n(copy, m.key, m.key_length, value_clone(m.value));
        }
        break;
    case ValueKind::Bool:
        copy->flag = node->flag;
        break;
    case ValueKind::Int:
        copy->integer = node->integer;
        break;
    case ValueKind::Double:
        copy->number = node->number;
        break;
    default:
        copy->bits = node->bits;
        break;
    }
    return copy;
}

// Recursion releases the children first, so stack use grows with the depth of the tree, and each
// node must have exactly one owner.
void value_free(ValueNode* node) {
    if (!node) return;
    if (is_data_kind(node->kind)) {
        if (!node->bytes_inline) std::free(node->data.bytes);
    } else if (node->kind == ValueKind::Array) {
        for (uint64_t i = 0; i < node->array.count; i++)
            value_free(node->array.items[i]);
        if (!node->items_inline) std::free(node->array.items);
    } else if (node->kind == ValueKind::Object) {
        for (uint64_t i = 0; i < node->object.count; i++) {
            // key_free reads the key block's header, so the block has to outlive this loop.
            key_free(node->object, node->object.members[i].key);
            value_free(node->object.members[i].value);
        }
        if (!node->items_inline) std::free(node->object.members);
        std::free(node->object.index);
        if (!node->keys_inline) std::free(node->object.key_block);
    }
    // Freed last, because inline items, keys and bytes live in this same allocation.
    std::free(node);
}

// ---- Container documents

ValueNode* container_configuration_empty() {
    ValueNode* object = value_new_object();
    if (!object) return nullptr;
    for (const char* name : {"mounts", "environment", "publishedPorts", "persistentData"})
        value_object_set(object, name, value_new_array());
    // One test covers the whole loop: a failed array or a failed insert has left its mark on the
    // object.
    if (object->incomplete) {
        value_free(object);
        return nullptr;
    }
    return object;
}

bool value_is_declared(const ValueNode* entry) {
    const ValueNode* flag = value_object_get(entry, "isDeclared");
    // A missing flag counts as declared, and so does an entry that is NULL or not an object. A
    // flag of any kind but Bool counts as not declared.
    if (!flag) return true;
    return flag->kind == ValueKind::Bool && flag->flag != 0;
}

bool container_copy_runtime_options(ValueNode* target, const ValueNode* source) {
    bool copied = true;
    for (const char* name : {"networkMode", "useInit", "restartPolicy"}) {
        const ValueNode* option = value_object_get(source, name);
        // An option absent from the source leaves the target's own value alone. A failure does not
        // end the loop, so the other options are still copied.
        if (option && !value_object_set(target, name, value_clone(option))) copied = false;
    }
    return copied;
}
