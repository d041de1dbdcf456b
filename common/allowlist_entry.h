// The record of the allowlist lines that the host itself added, kept in the registry resource
// "quernhaven.allowlist-entries" so that it removes exactly those lines later and never a line
// that the user wrote. Records follow each other with no count and no padding:
// u8 scope ('u' user, 's' system), u32 length + socket path, u32 length + allowlist line.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <string>
#include <string_view>

constexpr const char* allowlist_entries_key = "quernhaven.allowlist-entries";
constexpr char allowlist_scope_user = 'u';
constexpr char allowlist_scope_system = 's';

struct AllowlistEntry {
    char scope = allowlist_scope_user;
    std::string socket_path;
    std::string line;
};

// Appends one record. False when memory ran out or a text does not fit a u32 length; the
// buffer then keeps its old length.
bool allowlist_entry_encode(ByteBuffer& buffer, char scope, std::string_view socket_path,
                            std::string_view line);
// Reads the record at `position` and moves `position` behind it. False at the end of the value
// and at a record that does not fit in what remains (that tail counts as absent).
bool registry_allowlist_entry_next(const uint8_t* data, uint64_t length, uint64_t& position,
                                   AllowlistEntry& entry);
