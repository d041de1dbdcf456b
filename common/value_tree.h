// The in-memory document model: a JSON-like tree of booleans, integers, doubles, strings,
// byte strings, arrays and objects, plus the opaque 64-bit kind that decoded documents carry.
//
// Every node is one heap allocation owned by its parent (or by whoever holds the root).
// Functions that take a node take ownership of it as described at each one; constructors give
// NULL when memory runs out or the input is refused. Building goes on after a failed insertion:
// the container gets the sticky `incomplete` flag, and encoding or cloning it then fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

enum class ValueKind : uint32_t {
    Bool = 2,
    Int = 3,
    Double = 4,
    String = 5, // strictly valid UTF-8, may hold NUL bytes
    Bytes = 6,
    Array = 7,
    Object = 8,
    Scalar64 = 9, // opaque bits, made only by the document decoder
};

struct ValueNode;

struct ValueMember {
    char* key; // owned, not NUL-terminated, may be empty
    uint64_t key_length;
    ValueNode* value; // owned
};

struct ValueData {
    char* bytes; // owned; NULL only for a zeroed node of length 0
    uint64_t length;
};

struct ValueArray {
    ValueNode** items;
    uint64_t count;
    uint64_t capacity;
};

struct ValueObject {
    ValueMember* members; // in insertion order
    uint64_t count;
    uint64_t capacity;
    // Hash index over the members of a large object (NULL for small ones, or when it could not
    // be allocated: lookups then scan). Slots hold a member position + 1, 0 is free.
    uint64_t* index;
    uint64_t index_size; // a power of two, at least twice the count
    // Room for the keys of the members a decoder appends (NULL when none): {u64 size, u64 used,
    // bytes}. Keys inside it are freed with it, not one by one.
    char* key_block;
};

struct ValueNode {
    ValueKind kind;
    bool incomplete;
    // Parts that lie in the node's own allocation, right behind it, and are freed with it: the
    // bytes of a String or Bytes (value_new_data), the item or member array of an Array or
    // Object until it grows, the key block of an Object (value_new_sized).
    bool bytes_inline;
    bool items_inline;
    bool keys_inline;
    union {
        uint8_t flag;     // Bool: 0 or 1
        int64_t integer;  // Int
        double number;    // Double
        uint64_t bits;    // Scalar64
        ValueData data;   // String, Bytes
        ValueArray array; // Array
        ValueObject object;
    };
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; NUL is allowed.
bool str_utf8_valid(const void* bytes, uint64_t length);
// Length of the valid UTF-8 character at the start of `bytes` (1 to 4), or 0 when none starts
// there within `length` bytes.
int str_utf8_char_length(const uint8_t* bytes, uint64_t length);

// Construction.
ValueNode* value_new(ValueKind kind); // a zeroed node; NULL for a kind outside 2..9
ValueNode* value_new_object();
ValueNode* value_new_array();
ValueNode* value_new_int(int64_t value);
// A new empty Array or Object in one allocation with room for `count` items or members (the
// capacity the usual rule reaches) and, for an Object, a key block of `key_bytes` bytes that
// value_object_append_unique copies keys into. For decoders, which know the sizes beforehand.
ValueNode* value_new_sized(ValueKind kind, uint64_t count, uint64_t key_bytes);
// Kind String or Bytes; `bytes` may be NULL only when `length` is 0. A String that is not
// strict UTF-8 is refused.
ValueNode* value_new_data(ValueKind kind, const void* bytes, uint64_t length);
#ifndef _WIN32
// The contents of a regular file of 1 to `limit` bytes, opened without following a symbolic
// link and without blocking; NULL for a missing, empty, non-regular or larger file.
ValueNode* value_new_file_bytes(const char* path, uint64_t limit);
#endif

// Keys order: byte by byte over the shorter length, the shorter key first on a tie.
int value_key_compare(const char* a, uint64_t a_length, const char* b, uint64_t b_length);

// Objects. Every setter takes ownership of `value`, also when it fails.
ValueMember* value_object_find(const ValueNode* object, const void* key, uint64_t key_length);
ValueNode* value_object_get(const ValueNode* object, const char* key);
bool value_object_set_n(ValueNode* object, const void* key, uint64_t key_length, ValueNode* value);
bool value_object_set(ValueNode* object, const char* key, ValueNode* value);
// Appends a member whose key the caller has found absent (value_object_find), without a second
// lookup; otherwise as value_object_set_n. For decoders that build large objects.
bool value_object_append_unique(ValueNode* object, const void* key, uint64_t key_length,
                                ValueNode* value);
bool value_object_set_bool(ValueNode* object, const char* key, bool flag);
bool value_object_set_int(ValueNode* object, const char* key, int64_t value);
bool value_object_remove(ValueNode* object, const char* key);
// New malloc()ed NUL-terminated copies (free() them); NULL when missing, not a String, or
// holding a NUL byte. The trimmed form drops leading and trailing white space.
char* value_object_get_string(const ValueNode* object, const char* key);
char* value_string_dup(const ValueNode* node);
char* value_object_get_trimmed(const ValueNode* object, const char* key);
// A whole Int or Double between 0 and 4294967295; 0 for anything else.
uint32_t value_object_get_u32(const ValueNode* object, const char* key);
// A deep copy of the member, or a new empty array when it is missing.
ValueNode* value_object_copy_array(const ValueNode* object, const char* key);

// Arrays. The push takes ownership of `value`, also when it fails.
bool value_array_push(ValueNode* array, ValueNode* value);
ValueNode* value_array_at(const ValueNode* array, uint64_t i);
uint64_t value_count(const ValueNode* node);
bool value_is_object_array(const ValueNode* node);
ValueNode* value_array_find_by_string(const ValueNode* array, const char* key, const char* text);

// Copy and release. A clone of NULL or of an incomplete node is NULL.
ValueNode* value_clone(const ValueNode* node);
void value_free(ValueNode* node);

// Container documents.
ValueNode* container_configuration_empty();
bool value_is_declared(const ValueNode* entry);
// Deep copies of "networkMode", "useInit" and "restartPolicy", each only when present; false
// when a present member could not be copied.
bool container_copy_runtime_options(ValueNode* target, const ValueNode* source);

// Owner of a root for C++ callers.
struct ValueDeleter {
    void operator()(ValueNode* node) const { value_free(node); }
};
using ValuePtr = std::unique_ptr<ValueNode, ValueDeleter>;
// Owner of a malloc()ed text given by the getters above.
struct ValueTextDeleter {
    void operator()(char* text) const { std::free(text); }
};
using ValueText = std::unique_ptr<char, ValueTextDeleter>;
