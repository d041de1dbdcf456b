// Icons of backends and endpoints for the overview: the frontend icon cache that keeps a
// 96-pixel copy of every large icon, the web icon store that the web interface fetches by key
// (route 14), and the bytes of an icon file put into an API record.
#pragma once

#include "common/byte_buffer.h"
#include "common/ui_response.h"

#include <cstdint>
#include <string>

enum : uint64_t {
    ICON_FILE_LIMIT = 1048576,
    ICON_WEB_LIMIT = 524288,
    ICON_CACHE_SIZE = 96,
    // Larger icons are used uncached: decoding one would cost a large allocation on the
    // dispatcher for every source file version.
    ICON_CACHE_MAX_PIXELS = 4096ull * 4096ull,
};

// Puts the bytes of the icon file at `at` of the record as a data reference; a missing, empty,
// non-regular, too large (over 1 MiB) or short-read file gives an empty reference.
bool icon_put_file(ByteBuffer& record, uint64_t at, const std::string& path);
// "<cache folder>/frontend-icons/v1".
std::string icon_cache_dir();
// The cached file name of a source icon's version (path hash, size, device, inode, size and
// modification time); empty when the source cannot be stated.
std::string icon_cache_name(const std::string& source);
// The icon to use for a source: its cached 96-pixel copy (made when missing) when the source is
// a usable PNG larger than 96 pixels on a side; otherwise, and after every failure, the source.
std::string icon_frontend_cached(const std::string& source);
// "<product home>/web-icons".
std::string icon_web_dir();
// Stores the icon in the web icon store under its FNV-1a key (written to a temporary file and
// then linked to its name, so a short file never appears there); the key is 16 lower-case hex
// digits. False when the icon cannot be read (1 to 524288 bytes) or stored.
bool icon_web_store(const std::string& path, std::string& key);
// Route 14: "key" of 16 or 64 lower-case hex digits; 200 with the PNG bytes, else 404
// "Icon not found.\n".
void icon_serve_web_icon(const char* query, UiResponse& response);
