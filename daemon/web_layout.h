// Storage of the home-layout record on Linux: the file "<user registry>.layout" beside the user
// registry, guarded by the lock file "<layout>.lock" (shared for reading, exclusive for a save
// and for the start-up conversion). Web routes 11 (read) and 12 (save with a revision check).
#pragma once

#include "common/byte_buffer.h"
#include "common/ui_response.h"

#include <cstdint>
#include <string>

// The layout and lock paths; false when either would be 4096 bytes or longer.
bool layout_paths(std::string& layout_path, std::string& lock_path);
// The record file: a missing file gives the empty record; otherwise a regular file of 8 to
// 262144 bytes (a link is not followed), read whole. Replaces the buffer's content.
bool layout_file_read(const char* path, ByteBuffer& buffer);
// The stored record under the shared lock, validated.
bool layout_read_valid(ByteBuffer& buffer);
// Routes 11 (save false) and 12 (save true, the body is the new record).
void layout_storage_request(UiResponse& response, bool save, const uint8_t* body, uint64_t length);
// Start-up: converts a "QHLAY001" record in place under the exclusive lock; any other content
// is left alone. Failures are logged and start-up goes on.
void layout_convert_at_start();
// The home view's change stamp: the cached container snapshot's hash and the layout file's.
uint64_t layout_stamp();
