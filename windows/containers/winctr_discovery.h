// What runtime discovery reads and writes that needs no system call: the running-list match,
// the runtimes' container listings, the names that mark a container to adopt or restore, the
// old container-names files, and the environment directory that answers message 34.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// True when `name` equals a whole line of `list` (lines end at CR or LF).
bool ctrhost_line_listed(const char* list, const char* name);

// One usable line of a runtime's container listing.
struct ListedContainer {
    std::string id; // 64 lower-case hexadecimal characters
    std::string names;
    std::string state;
    std::string image; // "" unless a single line
};
// The usable lines in order: JSON objects with a 64-character lower-case hexadecimal "ID", a
// non-empty "Names" and a "State"; Docker's lines whose labels mark a tracing worker are left
// out. Malformed lines are skipped.
std::vector<ListedContainer> winctr_listing_parse(const char* text, size_t length, bool docker);

// "quernhaven-" + 36 characters + "-" + decimal digits: the record id of a container that a
// rebuild left under a new name.
bool winctr_adoption_record_id(const std::string& names, std::string& record_id);
// "quernhaven-" + a UUID: the id of a container an earlier host version made.
bool winctr_restore_uuid(const std::string& names, std::string& uuid);

// An old container-names file: the display name line, then cpus, memory and its unit.
struct ContainerNamesFile {
    std::string name;
    uint32_t cpus = 4;
    uint32_t memory_mb = 8192;
};
constexpr size_t container_names_file_limit = 1024;
// False for a file without a line feed, a bad name, or a memory value whose size in MB does
// not fit in 32 bits.
bool winctr_names_file_parse(const char* text, size_t length, ContainerNamesFile& out);

// One present container of the environment directory.
struct DirectoryEntry {
    std::string id, name;
    bool docker = true;
    std::string runtime_id;
    bool running = false;
};
// The "QHED" document: header, one 72-byte entry per container, then the strings.
bool winctr_environment_directory_write(const std::vector<DirectoryEntry>& entries,
                                        ByteBuffer& out);
