// The shared container engine as the Windows host runs it: the operation table's hooks for
// this host (provider objects, the support image), the image-build steps through the Windows
// providers, and one call that runs a whole container request against a context.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_operations.h"

#include <cstdint>

struct ContainerHostContext;

// Registers the image-build steps of the Windows providers with the engine (once per process;
// ctrhost_create calls it).
void ctrhost_engine_setup();
// The dispatcher's table for a context (valid while the context lives).
void ctrhost_operations_fill(ContainerHostContext* context, ContainerOperations& out);
// Runs one container request (message 35, its type included) and writes answer 109, then
// rebuilds the snapshot so clients see the change. False only when memory ran out.
bool ctrhost_operation_run(ContainerHostContext* context, const uint8_t* message, uint64_t length,
                           ByteBuffer& reply);
