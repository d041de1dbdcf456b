// Growable byte buffer, little-endian field access, string references and API frames.
//
// Every message, record and file image is built here: the fixed part is appended as zeros,
// fields are written in place, and strings go behind it as {u32 offset, u32 length} references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How a buffer grows. The hosts start at 4096 bytes and size by the increase; quernctl starts
// at 64 bytes and sizes by the total. An all-zero buffer uses the host rule.
enum class BufferGrowth : uint8_t { Host = 0, Ctl = 1 };

struct ByteBuffer {
    uint8_t* data = nullptr; // absent until the first reservation
    uint64_t length = 0;     // bytes in use; data[length] is 0 after every append
    uint64_t capacity = 0;   // bytes allocated (the Ctl rule allocates one more for the NUL)
    BufferGrowth growth = BufferGrowth::Host;

    ByteBuffer() = default;
    explicit ByteBuffer(BufferGrowth rule) : growth(rule) {}
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ~ByteBuffer();

    const char* c_str() const { return data ? reinterpret_cast<const char*>(data) : ""; }
};

// Frees the bytes and zeroes the fields (the growth rule stays).
void bytebuf_free(ByteBuffer& buffer);
// Hands the bytes to the caller (free() them) and leaves the buffer empty.
uint8_t* bytebuf_release(ByteBuffer& buffer);

// Field accessors: no bounds checks, the caller owns the memory.
void bytebuf_store_u16(uint8_t* at, uint16_t value);
void bytebuf_store_u32(uint8_t* at, uint32_t value);
void bytebuf_store_u64(uint8_t* at, uint64_t value);
uint16_t bytebuf_load_u16(const uint8_t* at);
uint32_t bytebuf_load_u32(const uint8_t* at);
uint64_t bytebuf_load_u64(const uint8_t* at);

// Growth and appends: false when memory ran out, and the buffer is then unchanged.
bool bytebuf_reserve(ByteBuffer& buffer, uint64_t n);
bool bytebuf_append(ByteBuffer& buffer, const void* bytes, uint64_t n);
bool bytebuf_append_str(ByteBuffer& buffer, const char* text);
bool bytebuf_append_zeros(ByteBuffer& buffer, uint64_t n);
// Fixed-width little-endian appends.
bool bytebuf_append_u16(ByteBuffer& buffer, uint16_t value);
bool bytebuf_append_u32(ByteBuffer& buffer, uint32_t value);
bool bytebuf_append_u64(ByteBuffer& buffer, uint64_t value);

// Writers at a position already inside the buffer; they never grow it.
bool bytebuf_put_u16(ByteBuffer& buffer, uint64_t position, uint16_t value);
bool bytebuf_put_u32(ByteBuffer& buffer, uint64_t position, uint32_t value);
bool bytebuf_put_ref(ByteBuffer& buffer, uint64_t position, uint64_t offset, uint64_t length);
bool bytebuf_put_blob(ByteBuffer& buffer, uint64_t position, const void* bytes, uint64_t n);
bool bytebuf_put_str(ByteBuffer& buffer, uint64_t position, const char* text);
bool bytebuf_put_buffer(ByteBuffer& buffer, uint64_t position, const ByteBuffer* other);

// String-list blob: u32 count, count references counted from the blob, then the bytes.
bool bytebuf_strlist_begin(ByteBuffer& blob);
bool bytebuf_put_strlist(const char* const* strings, uint32_t count, ByteBuffer& blob);

// Growable array of buffers; pushing moves the bytes in and leaves the pushed buffer empty.
struct ByteBufferList {
    ByteBuffer* items = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;

    ByteBufferList() = default;
    ByteBufferList(const ByteBufferList&) = delete;
    ByteBufferList& operator=(const ByteBufferList&) = delete;
    ~ByteBufferList();
};
bool bytebuf_list_push(ByteBufferList& list, ByteBuffer& buffer);
void bytebuf_list_free(ByteBufferList& list);

// Readers of a received message: the StringRef at `position` must lie inside the message and
// point inside it. The copy is malloc()ed and NUL-terminated (free() it).
char* request_copy_string(const uint8_t* message, uint64_t message_length, uint64_t position);
bool request_view_string(const uint8_t* message, uint64_t message_length, uint64_t position,
                         const uint8_t** out, uint64_t* out_length);
// request_view_string into an owned text (its bytes as they are, a NUL inside included).
bool request_view_text(const uint8_t* message, uint64_t message_length, uint64_t position,
                       std::string& out);
