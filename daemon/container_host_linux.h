// The Linux daemon's container host table: folders, names, runtime state, jobs, tree and file
// operations, and the providers behind one static table.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_environments.h"
#include "containers/container_host.h"
#include "containers/container_record.h"
#include "containers/container_registration.h"
#include "daemon/docker_provider.h"

#include <cstdint>
#include <string>

const ContainerHost& linux_container_host();

// Jobs started through slot 24 that have not ended yet. The daemon does not leave while any
// runs.
uint64_t container_jobs_running();

// "running", "stopped", "absent" or "unavailable"; `restarting` is set for a restarting
// container, and `error` receives why the state is unavailable.
const char* runtime_state_query(const ContainerRecord& record, bool* restarting, ByteBuffer* error);

constexpr uint64_t registered_runtime_limit_ms = 4000;
// Fills the entry from the runtime's inspection of `inspect_name` within the limit.
void registered_runtime_resolve(RegisteredRuntime& entry, const char* inspect_name);

// The folder facts of a registration: the program's own folders (the registry's folder, the API
// socket, the runtime folder and the product home, which a self-modifying container must not
// reach) and the Linux file tests (links not followed).
struct LinuxFolderFacts {
    LinuxFolderFacts();
    LinuxFolderFacts(const LinuxFolderFacts&) = delete;
    LinuxFolderFacts& operator=(const LinuxFolderFacts&) = delete;
    char folders[4][own_folder_size];
    const char* texts[4] = {};
    ContainerFolderFacts facts;
};

// The container root, <home>/containers, made and set to 0700.
bool container_root_folder(std::string& out);

bool linux_run_async(void* context, CtrAsyncFunction function, void* argument);

// Slot implementations that tests reach directly.
bool linux_tree_copy(const char* source, const char* destination, ByteBuffer* error);
bool linux_tree_has_links(const char* path);
bool linux_file_read_at(const char* path, uint64_t offset, uint64_t length, ByteBuffer* out,
                        uint64_t* file_size);
bool linux_file_write_at(const char* path, uint64_t offset, const uint8_t* data, uint64_t length,
                         uint64_t* new_size);
// Renames, or across file systems copies the tree and then removes the source.
bool linux_path_move(const char* from, const char* to);
