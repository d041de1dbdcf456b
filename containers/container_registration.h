// Registering a container (API message 31 and every record save): the checks in their order
// and the one row that the user registry keeps for it, under the registry's lock.
#pragma once

#include "containers/container_host.h"
#include "containers/container_record.h"

#include <cstddef>
#include <cstdint>

// Field-mask bits: which fields of the registration replace the stored ones.
constexpr uint32_t container_field_name = 1u << 0;
constexpr uint32_t container_field_provider = 1u << 1;      // and the runtime name
constexpr uint32_t container_field_build_context = 1u << 2; // and flag bits 2 and 3
constexpr uint32_t container_field_managed = 1u << 3;       // flag bit 0
constexpr uint32_t container_field_cpus = 1u << 4;
constexpr uint32_t container_field_memory = 1u << 5;
constexpr uint32_t container_field_created_at = 1u << 6;
constexpr uint32_t container_fields_all = 127;

// Texts may be null (read as "").
struct ContainerRegistration {
    uint32_t flags = 0; // container_record_* bits
    uint32_t field_mask = 0;
    uint32_t cpus = 0;
    uint32_t memory_mb = 0;
    uint64_t created_at = 0; // Unix milliseconds
    const char* id = nullptr;
    const char* name = nullptr;
    const char* provider = nullptr;
    const char* runtime_name = nullptr;
    const char* build_context_path = nullptr;
};

// What a registration must learn from the host's own file system beyond the host table; each
// host fills one (the program's own folders are gathered into it before the registry opens).
struct ContainerFolderFacts {
    void* context = nullptr;
    const char* const* own_folders = nullptr;
    uint64_t own_folder_count = 0;
    // Paths compare without case and with "\" and "/" alike (Windows).
    bool fold_case = false;
    // An existing folder that is itself no link, examined without following a final link.
    bool (*is_real_folder)(void* context, const char* path) = nullptr;
    // The canonical form of the path (Linux: its real path; Windows: its full path name) as a
    // new text (free() it), or null.
    char* (*canonical_path)(void* context, const char* path) = nullptr;
};

// One path is the other or lies inside it, compared by components: trailing separators are
// ignored and the longer path must continue with a separator right after the shorter one.
bool container_path_inside(const char* path, const char* folder, bool fold_case);

// An attached container's runtime name is handed to the runtime's client as an argument of
// its own: a letter or digit first, then letters, digits, "_", "." and "-".
bool container_runtime_name_valid(const char* name);

// Validates the registration and stores it as the row of its lower-case id (an older row of
// another spelling of the id is that row). False with the first message in `error` (cut to
// error_size - 1 bytes); a refused registration leaves the registry file as it was.
bool container_register(const ContainerHost& host, const ContainerFolderFacts& facts,
                        const ContainerRegistration& registration, char* error, size_t error_size);

// Host slot 7: every field of the record through container_register.
bool container_record_save(const ContainerHost& host, const ContainerFolderFacts& facts,
                           const ContainerRecord* record, ByteBuffer* error);
