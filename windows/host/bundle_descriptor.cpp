/*
 * Turns the write times and sizes of the two archives into a versioned path, packs that path into
 * a descriptor and matches request paths against it. The path from bundle_path_make is what the
 * other two functions take, so a request matches only while it carries the same times and sizes.
 */
#include "windows/host/bundle_descriptor.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

std::string bundle_path_make(const BundleFileFacts& arm, const BundleFileFacts& x86) {
    // The prefix has 26 characters and each of the four groups adds 17 with its hyphen, 94 in all,
    // so the text fits with its ending zero.
    char text[128];
    auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };
    auto lo = [](uint64_t v) { return static_cast<uint32_t>(v); };
    std::snprintf(text, sizeof text,
                  "%s-%08" PRIx32 "%08" PRIx32 "-%08" PRIx32 "%08" PRIx32 "-%08" PRIx32 "%08" PRIx32
                  "-%08" PRIx32 "%08" PRIx32,
                  BUNDLE_PATH_PREFIX, hi(arm.write_time), lo(arm.write_time), hi(arm.size),
                  lo(arm.size), hi(x86.write_time), lo(x86.write_time), hi(x86.size), lo(x86.size));
    return text;
}

bool bundle_descriptor_write(const std::string& bundle_path, ByteBuffer& out) {
    bytebuf_free(out);
    uint64_t n = bundle_path.size();
    if (!bytebuf_append_zeros(out, BUNDLE_DESCRIPTOR_HEAD + n + 4)) return false;
    uint8_t* d = out.data;
    std::memcpy(d, "QURN", 4);
    bytebuf_store_u32(d + 4, 1);
    bytebuf_store_u64(d + 8, BUNDLE_DESCRIPTOR_HEAD);
    bytebuf_store_u64(d + 16, n);
    // With a path of 94 bytes the trailing field starts at 134 and the whole descriptor is 138
    // bytes.
    bytebuf_store_u64(d + 24, BUNDLE_DESCRIPTOR_HEAD + n);
    bytebuf_store_u64(d + 32, 4);
    std::memcpy(d + BUNDLE_DESCRIPTOR_HEAD, bundle_path.data(), n);
    bytebuf_store_u32(d + BUNDLE_DESCRIPTOR_HEAD + n, 1);
    return true;
}

BundleTarget bundle_target_of(const std::string& bundle_path, const char* request_path) {
    size_t n = bundle_path.size();
    // A path made from other times or sizes already differs within these n characters and names
    // nothing.
    if (std::strncmp(request_path, bundle_path.c_str(), n) != 0) return BundleTarget::none;
    const char* rest = request_path + n;
    if (*rest == '\0') return BundleTarget::listing;
    if (std::strcmp(rest, "/macos-arm") == 0) return BundleTarget::arm;
    if (std::strcmp(rest, "/macos-x86") == 0) return BundleTarget::x86;
    return BundleTarget::none;
}
