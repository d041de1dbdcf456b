// The argument list that creates a container on the runtime, and the persistent data volumes
// that it settles on the way (a volume waiting for its archive is filled first).
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <cstdint>
#include <string>
#include <vector>

struct ValueNode;

// What a build knows about the container it creates.
struct ContainerCreateInputs {
    const char* id = "";                   // lower-case UUID
    const char* container_folder = "";     // the container's own folder
    const char* build_context_folder = ""; // bound into a self-modifying container
    bool self_modifying = false;
    uint32_t cpus = 0;      // effective
    uint32_t memory_mb = 0; // effective
    const char* image_tag = "";
    // Moves an imported archive aside when it cannot be deleted (host slot 32); may be null.
    const ContainerHost* host = nullptr;
};

// One "key=value" field of a --mount value. A value holding "," or a double quote becomes one
// quoted field with its quotes doubled; any other value stays as it is.
std::string container_mount_field(const char* key, const std::string& value);

// "quernhaven-" + container id + "-" + data id, lower-cased; false unless both are UUIDs.
bool container_volume_name(const char* container_id, const char* data_id, std::string& out);

// The data-copy container: a tar of the data (export) into, or from the tar (import) out of,
// the transfer folder, as "<data id>.tar".
bool container_data_tar(const RuntimeProvider& provider, const char* container_id,
                        const char* container_folder, const char* data_id,
                        const char* transfer_folder, bool import);

// The whole list, in order; false with the first message in `error` and an empty list.
bool container_create_arguments(const RuntimeProvider& provider,
                                const ContainerCreateInputs& inputs, const char* runtime_name,
                                const ValueNode* configuration, std::vector<std::string>& out,
                                ByteBuffer* error);
