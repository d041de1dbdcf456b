// The quernframe bundle that remote clients load from the HTTP pipe: its two archive files in
// the program folder, the bundle path that names their current versions, and the descriptor
// ("QURN") that points a client at that path.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <string>

inline constexpr const char* BUNDLE_ARM_FILE = "bundles/QuernHaven.bundle.macos-arm.aar";
inline constexpr const char* BUNDLE_X86_FILE = "bundles/QuernHaven.bundle.macos-x86.aar";
inline constexpr const char* BUNDLE_PATH_PREFIX = "/bundles/QuernHaven.bundle";
inline constexpr const char* BUNDLE_MEDIA_TYPE = "application/vnd.quernframe";
inline constexpr const char* BUNDLE_LISTING = "macos-arm\nmacos-x86\n";
inline constexpr const char* BUNDLE_MISSING = "The macOS quernframe bundles are not installed.";
inline constexpr const char* BUNDLE_NOT_FOUND = "Bundle not found.";
inline constexpr uint64_t BUNDLE_DESCRIPTOR_HEAD = 40;

// Write time (a file time) and size of one archive.
struct BundleFileFacts {
    uint64_t write_time = 0;
    uint64_t size = 0;
};

// "/bundles/QuernHaven.bundle-" and four groups of 16 lower-case hex digits: the arm file's
// time and size, then the x86 file's. Any change of either file gives a new path, so clients
// may cache by it.
std::string bundle_path_make(const BundleFileFacts& arm, const BundleFileFacts& x86);

// The descriptor for the path: "QURN", u32 1, the path's offset and length, the trailing
// field's offset and length (4), the path, u32 1.
bool bundle_descriptor_write(const std::string& bundle_path, ByteBuffer& out);

enum class BundleTarget { none, listing, arm, x86 };
// What a request path under the bundle path names; none for any other path.
BundleTarget bundle_target_of(const std::string& bundle_path, const char* request_path);
