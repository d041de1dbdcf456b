// The registry file image ("QRWA"): a header of table descriptors, fixed-size rows, then a
// heap of strings, string-list arrays and resource values referenced by absolute offset.
//
// The writer always produces the current eight-table layout and is deterministic: the same
// model gives the same bytes on every platform. The reader also accepts the older layouts and
// converts them, setting needs_upgrade where a rewrite is due.
#pragma once

#include "common/byte_buffer.h"
#include "common/registry_model.h"

#include <cstdint>
#include <string>

constexpr uint64_t registry_header_size = 168; // "QRWA", u32 1, eight 20-byte descriptors

enum class RegistryDecode {
    ok,
    invalid,       // the image is not a registry this reader can use (a format error)
    out_of_memory, // the image may be fine; nothing about it is known
};

// Fills the (empty) tables of the model from an image of `size` bytes. On failure the tables
// are left empty and error holds the reader's message.
RegistryDecode registry_decode(RegistryModel& model, const uint8_t* bytes, uint64_t size,
                               std::string& error);

// Builds the image of the model; false with "Registry binary row length mismatch." or
// "Out of memory while writing registry.".
bool registry_encode(const RegistryModel& model, ByteBuffer& image, std::string& error);

// Encodes the model and commits it to `path` (registry_commit). An image larger than the
// reader accepts (registry_file_limit) is refused, so a save never writes a file that the
// next open could not read; the file on disk then stays as it was.
bool registry_save(const RegistryModel& model, const char* path, std::string& error);

// Reference readers over the image bytes [0, size) with the heap starting at heap_start.
// Each gives the value, or false with the reader's message in error.
bool registry_read_string(const uint8_t* bytes, uint64_t size, uint64_t heap_start, uint64_t offset,
                          uint64_t length, std::string& out, std::string& error);
bool registry_read_string_at(const uint8_t* bytes, uint64_t size, uint64_t heap_start,
                             uint64_t position, std::string& out, std::string& error);
bool registry_read_string_at32(const uint8_t* bytes, uint64_t size, uint64_t heap_start,
                               uint64_t position, std::string& out, std::string& error);
bool registry_read_string_list(const uint8_t* bytes, uint64_t size, uint64_t heap_start,
                               uint64_t position, StringList& out, std::string& error);

// Two u64 fields appended together; false when memory ran out.
bool bytebuf_append_u64_pair(ByteBuffer& buffer, uint64_t first, uint64_t second);
