// The engine's own copy of a registered container, how a new one is made and found, and the
// one form of container identifiers that the engine compares.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t container_record_managed = 1u << 0;
constexpr uint32_t container_record_owns_build_context = 1u << 2;
constexpr uint32_t container_record_self_modifying = 1u << 3;
constexpr uint32_t container_record_new_flags = container_record_managed |
                                                container_record_owns_build_context |
                                                container_record_self_modifying;

// Texts are malloc()ed and owned by the record; null reads as "".
struct ContainerRecord {
    char id[container_id_size]; // lower-case 8-4-4-4-12
    char* provider;
    char* display_name;
    char* runtime_name;       // empty: the default of host slot 10
    char* build_context_path; // empty: the container's own build context folder
    uint64_t created_at;      // Unix milliseconds
    uint32_t cpus;            // 0: the host default
    uint32_t memory_mb;       // 0: the host default
    uint32_t flags;           // container_record_* bits
};

// Frees the texts and zeroes every field.
void container_record_clear(ContainerRecord& record);
// Clears each record, then frees the array (null is fine).
void container_records_free(ContainerRecord* records, uint64_t count);
// Hands the record over and leaves the source cleared.
void container_record_move(ContainerRecord& to, ContainerRecord& from);
// A malloc()ed copy of a text (null as ""), or null when memory ran out.
char* container_text_dup(const char* text);

// Exactly 36 characters, "-" at the 9th, 14th, 19th and 24th, hexadecimal digits elsewhere.
bool str_is_uuid(const char* text);
// 32 hexadecimal digits; 36 characters of which the "-" are skipped and the rest are digits;
// or those 36 in "{" and "}". Writes the lower-case 8-4-4-4-12 form; false for anything else.
bool container_id_normalize(const char* text, size_t length, char out[container_id_size]);
bool container_id_normalize_text(const char* text, char out[container_id_size]);

// A new managed record (flags 13) with a fresh identifier from the provider.
bool container_record_new(const ContainerHost& host, const char* provider_id,
                          const char* display_name, uint32_t cpus, uint32_t memory_mb,
                          ContainerRecord& out, ByteBuffer* error);
// The listed record with this identifier. Both sides compare in normalised form, so an id in
// capitals finds the record that the list lowered.
bool container_find(const ContainerHost& host, const char* id, ContainerRecord& out,
                    ByteBuffer* error);
// The same for an identifier in any accepted form.
bool container_find_normalized(const ContainerHost& host, const char* id, ContainerRecord& out,
                               ByteBuffer* error);

// Provider slot 14 on every host: the record found by its normalised id takes this provider
// and runtime name and is saved through host slot 7.
bool container_record_store_runtime_name(const ContainerHost& host, const char* provider_id,
                                         const char* id, const char* runtime_name,
                                         ByteBuffer* error);
