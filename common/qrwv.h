// QRWV documents: the binary, self-contained form of a value tree, read and written the same
// way by every program.
//
// Layout (little-endian, unpadded, offsets from the first byte): a 16-byte header {"QRWV",
// u32 version 1, u64 root offset}, then 24-byte nodes {u8 type, 7 zero bytes, u64 a, u64 b}
// with their bytes and tables. The encoder writes every node after its children, objects with
// their keys sorted, so the document of a tree is always the same bytes.
#pragma once

#include "common/byte_buffer.h"
#include "common/value_tree.h"

#include <cstdint>

constexpr uint64_t QRWV_HEADER_SIZE = 16;
constexpr uint64_t QRWV_NODE_SIZE = 24;
constexpr int QRWV_MAX_DEPTH = 128; // the root is at depth 0, the deepest node at 127

// The encoder's output: capacity 256 at first, then doubling; an overflow or a failed
// reallocation sets `failed`, after which appends do nothing.
struct QrwvWriter {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
    bool failed = false;

    QrwvWriter() = default;
    QrwvWriter(const QrwvWriter&) = delete;
    QrwvWriter& operator=(const QrwvWriter&) = delete;
    ~QrwvWriter() { std::free(data); }
};

void qrwv_append(QrwvWriter& writer, const void* bytes, uint64_t n);
// Appends one node and gives its offset (the length before appending).
uint64_t qrwv_write_node(QrwvWriter& writer, uint8_t type, uint64_t a, uint64_t b);

uint64_t qrwv_load_u64(const uint8_t* at);
void qrwv_store_u64(uint8_t* at, uint64_t value);

// Encodes a tree into `output`, replacing its contents (capacity equal to the length, one NUL
// byte allocated behind it). Fails for NULL, for an incomplete node anywhere, for a kind that
// is not a value, and below depth 127; `output` is then unchanged.
bool qrwv_encode(const ValueNode* root, ByteBuffer& output);

// The tree of a document, or NULL. Never reads outside the bytes; a document may make at most
// (length - 16) / 24 nodes and copy at most `length` bytes of strings, byte strings and keys,
// so offsets that point at one node many times cannot blow a small document up.
ValueNode* qrwv_decode(const uint8_t* bytes, uint64_t length);
// A document whose root must be an Object; NULL otherwise and for a buffer without data.
ValueNode* qrwv_decode_object(const ByteBuffer& buffer);
