// The daemon's side of the container engine: the container-request hook that its workers
// call, and the container registry messages that the reactor answers itself.
#pragma once

#include "common/byte_buffer.h"

struct ValueNode;

#include <cstdint>

// The container-request hook (see api_worker.h): a reply 109 for every message.
uint8_t* daemon_container_request(const uint8_t* message, uint64_t length, uint64_t* reply_length,
                                  uint32_t* status);

// Messages 31, 32 and 33 into their answer; after a change the endpoint names are published
// again and a snapshot refresh is due. False when no answer could be built.
bool daemon_container_registry_request(const uint8_t* message, uint64_t length, ByteBuffer& answer);

#include "containers/container_environments.h"
#include "containers/container_registration.h"

#include <string>
#include <vector>

// The folder facts of a registration: the program's own folders (kept in `folders`, pointed to
// from `texts`) and the Linux file tests.
ContainerFolderFacts daemon_container_folder_facts(std::vector<std::string>& folders,
                                                   std::vector<const char*>& texts);

// The host's container table. A stand-in serves the registry-backed slots until the full Linux
// table is linked in (container_engine_fallbacks.cpp).
const ContainerHost& linux_container_host();
// The provider object of the Docker runtime for the snapshot (new), or null when the engine
// check is not linked in.
ValueNode* docker_provider_object();
// Brings the opened runtime's support image up to date; `built` tells whether it was built.
bool docker_support_image_ensure(const RuntimeProvider& provider, bool* built, ByteBuffer* output);
// Fills one environment-directory entry from the runtime's inspection of `inspect_name`.
void daemon_registered_runtime_resolve(void* context, RegisteredRuntime& entry,
                                       const char* inspect_name);
