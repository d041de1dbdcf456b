// The container registry messages: 31 registers, 32 unregisters (both answered with 100) and
// 33 lists (answered with 108). Either host calls this with its own table and folder facts.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_registration.h"

#include <cstdint>

// Builds the answer for a message of type 31, 32 or 33. `changed` becomes true after a
// registration or removal took effect, so the host can publish it. False only when not even
// a refusal could be built (memory ran out) or the type is none of the three.
bool container_registry_request(const ContainerHost& host, const ContainerFolderFacts& facts,
                                const uint8_t* message, uint64_t length, ByteBuffer& answer,
                                bool* changed);
