/*
 * Builds binary messages in one malloc()ed block and reads them back. Appends pass through
 * bytebuf_reserve, which picks one of two growth rules, then copy at the end and advance the
 * length; puts overwrite fields already in use. A string takes two steps: its 8-byte reference is
 * first appended as zeros within the fixed part, then bytebuf_put_blob appends the bytes and fills
 * the reference in. Growth may move the block, so positions stay valid across an append while
 * pointers into it may not. The request functions go the other way and check a reference against
 * the message length before following it.
 */
#include "common/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data(other.data), length(other.length), capacity(other.capacity), growth(other.growth) {
    // The source must give up the pointer, or both destructors would free the same block.
    other.data = nullptr;
    other.length = 0;
    other.capacity = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    // Without this test a self-move would free the block and then put the freed pointer back.
    if (this != &other) {
        std::free(data);
        data = std::exchange(other.data, nullptr);
        length = std::exchange(other.length, 0);
        capacity = std::exchange(other.capacity, 0);
        growth = other.growth;
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    std::free(data);
}

void bytebuf_free(ByteBuffer& buffer) {
    std::free(buffer.data);
    buffer.data = nullptr;
    buffer.length = 0;
    buffer.capacity = 0;
}

uint8_t* bytebuf_release(ByteBuffer& buffer) {
    uint8_t* bytes = buffer.data;
    // Clearing the pointer keeps the destructor from freeing bytes the caller now owns.
    buffer.data = nullptr;
    buffer.length = 0;
    buffer.capacity = 0;
    return bytes;
}

// Works byte by byte, so neither the host's byte order nor the alignment of `at` matters: 0x1234
// is stored as 34 12.
void bytebuf_store_u16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void bytebuf_store_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void bytebuf_store_u64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t bytebuf_load_u16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t bytebuf_load_u32(const uint8_t* at) {
    uint32_t value = 0;
    // Starts at the highest byte: 78 56 34 12 in memory gives 0x12345678.
    for (int i = 3; i >= 0; i--)
        value = (value << 8) | at[i];
    return value;
}

uint64_t bytebuf_load_u64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | at[i];
    return value;
}

// Host rule: room for n more bytes plus the NUL, capacity doubling from 4096.
static bool reserve_host(ByteBuffer& buffer, uint64_t n) {
    // Written as a subtraction because length + n + 1 itself could wrap and pass for a small size.
    if (n > UINT64_MAX - buffer.length - 1) return false;
    uint64_t needed = buffer.length + n + 1;
    if (buffer.capacity >= needed) return true;
    // With an empty buffer, 4095 bytes and their NUL fit in 4096, while 4096 bytes need 4097 and
    // so get 8192.
    uint64_t capacity = buffer.capacity ? buffer.capacity : 4096;
    while (capacity < needed) {
        if (capacity > UINT64_MAX / 2) return false;
        capacity *= 2;
    }
    if (capacity > SIZE_MAX) return false;
    // realloc leaves the old block alone when it fails, so the fields change only after the test.
    void* grown = std::realloc(buffer.data, static_cast<size_t>(capacity));
    if (!grown) return false;
    buffer.data = static_cast<uint8_t*>(grown);
    buffer.capacity = capacity;
    return true;
}

// quernctl's rule: the total size needed, capacity doubling from 64 (the needed size itself
// when doubling overflows), one byte more allocated so the NUL fits behind the capacity.
static bool reserve_ctl(ByteBuffer& buffer, uint64_t n) {
    if (n > UINT64_MAX - buffer.length) return false;
    uint64_t needed = buffer.length + n;
    // The data test makes even a reservation of 0 bytes allocate a block when there is none yet.
    if (buffer.data && buffer.capacity >= needed) return true;
    uint64_t capacity = buffer.capacity ? buffer.capacity : 64;
    while (capacity < needed) {
        if (capacity > UINT64_MAX / 2) {
            capacity = needed;
            break;
        }
        capacity *= 2;
    }
    // SIZE_MAX itself is refused too, since the extra byte would wrap the allocation size to 0.
    if (capacity >= SIZE_MAX) return false;
    void* grown = std::realloc(buffer.data, static_cast<size_t>(capacity) + 1);
    if (!grown) return false;
    buffer.data = static_cast<uint8_t*>(grown);
    buffer.capacity = capacity;
    // The bytes read as a C string right after a reservation, before anything is appended.
    buffer.data[buffer.length] = 0;
    return true;
}

bool bytebuf_reserve(ByteBuffer& buffer, uint64_t n) {
    return buffer.growth == BufferGrowth::Ctl ? reserve_ctl(buffer, n) : reserve_host(buffer, n);
}

bool bytebuf_append(ByteBuffer& buffer, const void* bytes, uint64_t n) {
    // Under the Ctl rule an empty append leaves an absent block absent; under the Host rule it
    // goes on to allocate and writes the NUL.
    if (n == 0 && buffer.growth == BufferGrowth::Ctl) return true;
    if (!bytebuf_reserve(buffer, n)) return false;
    // `bytes` must not point into this buffer, as the reservation may just have moved the block.
    // The test also keeps a null source with n = 0 away from memcpy.
    if (n > 0) std::memcpy(buffer.data + buffer.length, bytes, static_cast<size_t>(n));
    buffer.length += n;
    buffer.data[buffer.length] = 0;
    return true;
}

bool bytebuf_append_str(ByteBuffer& buffer, const char* text) {
    return bytebuf_append(buffer, text ? text : "", text ? std::strlen(text) : 0);
}

bool bytebuf_append_u16(ByteBuffer& buffer, uint16_t value) {
    uint8_t bytes[2];
    bytebuf_store_u16(bytes, value);
    return bytebuf_append(buffer, bytes, sizeof bytes);
}

bool bytebuf_append_u32(ByteBuffer& buffer, uint32_t value) {
    uint8_t bytes[4];
    bytebuf_store_u32(bytes, value);
    return bytebuf_append(buffer, bytes, sizeof bytes);
}

bool bytebuf_append_u64(ByteBuffer& buffer, uint64_t value) {
    uint8_t bytes[8];
    bytebuf_store_u64(bytes, value);
    return bytebuf_append(buffer, bytes, sizeof bytes);
}

bool bytebuf_append_zeros(ByteBuffer& buffer, uint64_t n) {
    if (n == 0 && buffer.growth == BufferGrowth::Ctl) return true;
    if (!bytebuf_reserve(buffer, n)) return false;
    // The one byte beyond n is the terminating NUL; both growth rules leave room for it.
    std::memset(buffer.data + buffer.length, 0, static_cast<size_t>(n) + 1);
    buffer.length += n;
    return true;
}

// The position is tested first so that the subtraction cannot wrap. In a buffer of 12 bytes an
// 8-byte field fits at 4 but not at 5, where 7 bytes remain.
static bool field_fits(const ByteBuffer& buffer, uint64_t position, uint64_t size) {
    return buffer.data && position <= buffer.length && size <= buffer.length - position;
}

bool bytebuf_put_u16(ByteBuffer& buffer, uint64_t position, uint16_t value) {
    if (!field_fits(buffer, position, 2)) return false;
    bytebuf_store_u16(buffer.data + position, value);
    return true;
}

bool bytebuf_put_u32(ByteBuffer& buffer, uint64_t position, uint32_t value) {
    if (!field_fits(buffer, position, 4)) return false;
    bytebuf_store_u32(buffer.data + position, value);
    return true;
}

bool bytebuf_put_ref(ByteBuffer& buffer, uint64_t position, uint64_t offset, uint64_t length) {
    if (offset > UINT32_MAX || length > UINT32_MAX) return false;
    if (!field_fits(buffer, position, 8)) return false;
    bytebuf_store_u32(buffer.data + position, static_cast<uint32_t>(offset));
    bytebuf_store_u32(buffer.data + position + 4, static_cast<uint32_t>(length));
    return true;
}

bool bytebuf_put_blob(ByteBuffer& buffer, uint64_t position, const void* bytes, uint64_t n) {
    // Taken before the append, because the bytes land at the current end: putting "abc" for
    // position 8 of a 16-byte buffer writes the reference {16, 3} and leaves length 19.
    uint64_t offset = buffer.length;
    // Checked before appending so that a reference that cannot be written leaves no bytes behind.
    if (offset > UINT32_MAX || n > UINT32_MAX || !field_fits(buffer, position, 8)) return false;
    if (n > 0 && !bytebuf_append(buffer, bytes, n)) return false;
    return bytebuf_put_ref(buffer, position, offset, n);
}

bool bytebuf_put_str(ByteBuffer& buffer, uint64_t position, const char* text) {
    if (!text) text = "";
    return bytebuf_put_blob(buffer, position, text, std::strlen(text));
}

bool bytebuf_put_buffer(ByteBuffer& buffer, uint64_t position, const ByteBuffer* other) {
    if (!other || !other->data) return bytebuf_put_blob(buffer, position, nullptr, 0);
    return bytebuf_put_blob(buffer, position, other->data, other->length);
}

bool bytebuf_strlist_begin(ByteBuffer& blob) {
    bytebuf_free(blob);
    // Four zero bytes already form a complete list with a count of 0.
    return bytebuf_append_zeros(blob, 4);
}

// The count and all references go in as zeros first, which fixes their positions before any string
// follows. In an empty blob, "ab" and "c" give a 20-byte head, the references {20, 2} at 4 and
// {22, 1} at 12, and 23 bytes in all. Offsets count from the start of the blob, so they are
// relative to this list only if the blob was empty. After a failure the blob may hold part of a
// list.
bool bytebuf_put_strlist(const char* const* strings, uint32_t count, ByteBuffer& blob) {
    if (!bytebuf_append_zeros(blob, 8ull * count + 4)) return false;
    uint64_t base = blob.length - (8ull * count + 4);
    bytebuf_put_u32(blob, base, count);
    for (uint32_t i = 0; i < count; i++) {
        if (!bytebuf_put_str(blob, base + 4 + 8ull * i, strings[i])) return false;
    }
    return true;
}

ByteBufferList::~ByteBufferList() {
    bytebuf_list_free(*this);
}

// The slots are raw malloc()ed memory, so elements are built with placement new and destroyed by
// hand. Capacity runs 16, 32, 64 and so on. On failure both the list and the pushed buffer are as
// before.
bool bytebuf_list_push(ByteBufferList& list, ByteBuffer& buffer) {
    if (list.count == list.capacity) {
        uint64_t capacity = list.capacity ? list.capacity * 2 : 16;
        if (capacity > SIZE_MAX / sizeof(ByteBuffer)) return false;
        auto* items = static_cast<ByteBuffer*>(std::malloc(capacity * sizeof(ByteBuffer)));
        if (!items) return false;
        for (uint64_t i = 0; i < list.count; i++) {
            new (&items[i]) ByteBuffer(std::move(list.items[i]));
            list.items[i].~ByteBuffer();
        }
        std::free(list.items);
        list.items = items;
        list.capacity = capacity;
    }
    new (&list.items[list.count]) ByteBuffer(std::move(buffer));
    list.count++;
    return true;
}

void bytebuf_list_free(ByteBufferList& list) {
    // Only the first `count` slots hold constructed buffers; the rest up to the capacity must not
    // be destroyed.
    for (uint64_t i = 0; i < list.count; i++)
        list.items[i].~ByteBuffer();
    std::free(list.items);
    list.items = nullptr;
    list.count = 0;
    list.capacity = 0;
}

bool request_view_string(const uint8_t* message, uint64_t message_length, uint64_t position,
                         const uint8_t** out, uint64_t* out_length) {
    *out = nullptr;
    *out_length = 0;
    if (!message || position > message_length || message_length - position < 8) return false;
    uint64_t offset = bytebuf_load_u32(message + position);
    uint64_t length = bytebuf_load_u32(message + position + 4);
    // In a 20-byte message, offset 16 with length 4 passes and length 5 does not. Offset 20 with
    // length 0 passes as well and points just past the end.
    if (offset > message_length || length > message_length - offset) return false;
    *out = message + offset;
    *out_length = length;
    return true;
}

bool request_view_text(const uint8_t* message, uint64_t message_length, uint64_t position,
                       std::string& out) {
    const uint8_t* bytes;
    uint64_t length;
    if (!request_view_string(message, message_length, position, &bytes, &length)) return false;
    out.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return true;
}

// A null result means either a bad reference or no memory. A NUL inside the text is copied too, so
// the result then reads shorter as a C string.
char* request_copy_string(const uint8_t* message, uint64_t message_length, uint64_t position) {
    const uint8_t* bytes;
    uint64_t length;
    if (!request_view_string(message, message_length, position, &bytes, &length)) return nullptr;
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!copy) return nullptr;
    if (length) std::memcpy(copy, bytes, static_cast<size_t>(length));
    copy[length] = 0;
    return copy;
}
