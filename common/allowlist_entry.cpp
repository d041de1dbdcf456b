/*
 * Writes and reads allowlist records packed one after another in a byte buffer. Encoding appends a
 * whole record or takes it back, and decoding advances a position record by record until nothing
 * complete remains.
 */
#include "common/allowlist_entry.h"

#include <cstring>

static bool append_text(ByteBuffer& buffer, std::string_view text) {
    uint8_t size[4];
    bytebuf_store_u32(size, static_cast<uint32_t>(text.size()));
    return bytebuf_append(buffer, size, 4) && bytebuf_append(buffer, text.data(), text.size());
}

bool allowlist_entry_encode(ByteBuffer& buffer, char scope, std::string_view socket_path,
                            std::string_view line) {
    if (socket_path.size() > UINT32_MAX || line.size() > UINT32_MAX) return false;
    uint64_t old_length = buffer.length;
    uint8_t scope_byte = static_cast<uint8_t>(scope);
    if (bytebuf_append(buffer, &scope_byte, 1) && append_text(buffer, socket_path) &&
        append_text(buffer, line))
        return true;
    // Undoes a half-written record and puts the zero byte back behind the old content.
    buffer.length = old_length;
    if (buffer.data) buffer.data[old_length] = 0;
    return false;
}

static bool read_text(const uint8_t* data, uint64_t length, uint64_t& at, std::string& out) {
    // Since `at` never exceeds length, subtracting cannot wrap, whereas adding a large stored size
    // to `at` could.
    if (length - at < 4) return false;
    uint64_t n = bytebuf_load_u32(data + at);
    at += 4;
    if (length - at < n) return false;
    out.assign(reinterpret_cast<const char*>(data + at), static_cast<size_t>(n));
    at += n;
    return true;
}

bool registry_allowlist_entry_next(const uint8_t* data, uint64_t length, uint64_t& position,
                                   AllowlistEntry& entry) {
    if (!data || position >= length) return false;
    uint64_t at = position + 1;
    // Parsing into a local leaves entry and position unchanged when the record is cut short.
    AllowlistEntry read;
    read.scope = static_cast<char>(data[position]);
    if (!read_text(data, length, at, read.socket_path) || !read_text(data, length, at, read.line))
        return false;
    entry = std::move(read);
    position = at;
    return true;
}
