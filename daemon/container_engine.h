// The daemon's side of the container engine: the container-request hook that its workers
// call, and the container registry messages that the reactor answers itself.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_environments.h"

#include <cstdint>

// The container-request hook (see api_worker.h): a reply 109 for every message.
uint8_t* daemon_container_request(const uint8_t* message, uint64_t length, uint64_t* reply_length,
                                  uint32_t* status);

// Messages 31, 32 and 33 into their answer; after a change the endpoint names are published
// again and a snapshot refresh is due. False when no answer could be built.
bool daemon_container_registry_request(const uint8_t* message, uint64_t length, ByteBuffer& answer);

// Fills one environment-directory entry from the runtime's inspection of `inspect_name`.
void daemon_registered_runtime_resolve(void* context, RegisteredRuntime& entry,
                                       const char* inspect_name);
