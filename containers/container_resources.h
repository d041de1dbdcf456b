// Reading the CPUs and memory that a request asks for, checked against the host's limits.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <cstdint>

struct ValueNode;

// An integer member as u32: a missing member, another kind, or a value outside 0..4294967295
// counts as 0 (the whole value is checked, so 2^32 + 8192 is not 8192).
uint32_t container_argument_u32(const ValueNode* arguments, const char* key);

// "cpus" and "memoryInMB" of the arguments, each the host default when absent; false with the
// range message when either lies outside what the provider's host allows.
bool container_resources_read(const ContainerHost& host, const char* provider_id,
                              const ValueNode* arguments, uint32_t& cpus, uint32_t& memory_mb,
                              ByteBuffer* error);
