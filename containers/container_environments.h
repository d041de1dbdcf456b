// The environment directory: a compact list of every registered container environment with its
// runtime state, for clients that find a container without decoding value-tree documents.
//
// Layout (little-endian; a string reference is a u32 offset from the document's start and a
// u32 length): "QHED", u32 version 1, u32 total size, u32 entries, u32 entry size 72, u32
// header size 48, u32 strings offset, u32 message flag, the message reference, 8 zero bytes;
// then the entries (nine references each) and the strings (the message, then each entry's
// nine texts in order).
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t environment_header_size = 48;
constexpr uint32_t environment_entry_size = 72;
constexpr uint64_t environment_document_limit = 16777216;
constexpr uint64_t environment_batch = 8;
constexpr uint64_t environment_inspect_limit_ms = 4000;

// One entry, its nine texts in document order.
struct RegisteredRuntime {
    std::string id;
    std::string name;
    std::string provider;
    std::string identity; // the runtime's own container identifier
    std::string state;    // the runtime's state text, "absent" or "unavailable"
    std::string image;
    std::string endpoint;     // the Docker host address for "docker"
    std::string error;        // of the resolution
    std::string runtime_name; // as registered (may be empty)
};

// Writes the document; false when it would pass 16 MiB or memory ran out.
bool container_environment_document(const std::string& message,
                                    const std::vector<RegisteredRuntime>& entries, ByteBuffer& out);

// Asks the runtime about `inspect_name` within the inspection limit and fills the entry's
// identity, state and image, "absent", or its error text.
using RegisteredRuntimeResolve = void (*)(void* context, RegisteredRuntime& entry,
                                          const char* inspect_name);

struct EnvironmentSource {
    const ContainerHost* host = nullptr; // slot 10 names a container registered without a name
    const char* docker_host = "";        // field 7 of "docker" entries
    RegisteredRuntimeResolve resolve = nullptr;
    void* context = nullptr;
};

// The name the runtime is asked about: the registered one, else the host's default for the id.
std::string container_environment_inspect_name(const ContainerHost& host,
                                               const RegisteredRuntime& entry);

#ifndef _WIN32
// The Linux writer: the rows of the user registry (its error text as the message when it cannot
// be read), resolved 8 at a time on big-stack threads. A new document (free() it) or null.
uint8_t* container_environment_directory(const EnvironmentSource& source, uint64_t* length);
#endif
