// The API pipe of the host, bound to its state: the handler that the pipe server calls once per
// connection, and the registry callback the container host uses.
#pragma once

#include "windows/host/host_state.h"
#include "windows/host/pipe_stream.h"

#include <cstddef>
#include <cstdint>

// QuernHavenRegistryRequest on the state's registry path; false: no answer.
bool host_registry_callback(HostState& state, const uint8_t* message, size_t length,
                            uint8_t** answer, size_t* answer_length);

// A PipeHandler: `context` is the HostState.
void api_pipe_handle(PipeStream& stream, void* context);
