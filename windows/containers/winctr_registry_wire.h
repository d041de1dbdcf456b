// The registry messages of the Windows container host: record saves, record lists and
// container documents go to the host's in-process registry request function as API messages
// 28 to 33, and their answers are read here with every length and reference checked.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

struct ValueNode;

struct RegistryRecordEntry {
    std::string id, display_name, provider, runtime_name, build_context;
    uint32_t flags = 0, cpus = 0, memory_mb = 0;
    uint64_t created_at = 0; // Unix milliseconds
};

constexpr uint32_t record_field_runtime = 2; // provider and runtime name only
constexpr uint32_t record_field_all = 127;   // bit 6 is the creation time

// "containers/<id>/<name>".
std::string registry_resource_key(const char* id, const char* name);

// An answer 100 of at least 22 bytes with status 0.
bool registry_answer_success(const uint8_t* answer, uint64_t length);
// The list answer 108 (status 0, record size 64, a count that fits, every reference of every
// record inside the answer); any fault fails the whole list.
bool registry_record_list_parse(const uint8_t* answer, uint64_t length,
                                std::vector<RegistryRecordEntry>& out);
// The document of a successful resource read: a non-empty QRWV object; none otherwise.
ValueNode* registry_document_parse(const uint8_t* answer, uint64_t length);

// Message builders; false only when memory ran out or a size breaks 32 bits.
bool registry_record_save_message(ByteBuffer& out, const RegistryRecordEntry& record,
                                  uint32_t field_mask);
bool registry_record_list_message(ByteBuffer& out, const char* id_filter);
bool registry_record_remove_message(ByteBuffer& out, const char* id);
bool registry_document_read_message(ByteBuffer& out, const char* id, const char* name);
bool registry_document_write_message(ByteBuffer& out, const char* id, const char* name,
                                     const uint8_t* bytes, uint64_t length);
bool registry_document_delete_message(ByteBuffer& out, const char* id, const char* name);
