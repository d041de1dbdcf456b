// The handler of the host's API pipe: one framed API message per connection, answered in its
// own type. The handler reaches the host only through the hooks below, so the same code serves
// the real pipe on Windows and an in-memory peer in the native tests.
#pragma once

#include "common/byte_buffer.h"
#include "windows/host/pipe_stream.h"

#include <cstdint>

inline constexpr uint32_t api_pipe_message_min = 2;
inline constexpr uint32_t api_pipe_message_max = 16777216;
inline constexpr uint32_t api_environment_header_size = 48;
inline constexpr const char* api_pipe_sync_failed = "Could not update the HTTP pipe allowlist.";
inline constexpr const char* api_pipe_no_discovery = "WSL discovery is unavailable.";
inline constexpr const char* api_pipe_container_failed = "The container operation failed.";

struct ApiPipeHooks {
    void* context;
    // The host lock.
    void (*lock)(void* context);
    void (*unlock)(void* context);
    // The registry request function on the host's registry; false: no answer.
    bool (*registry_request)(void* context, const uint8_t* message, uint64_t length,
                             ByteBuffer& answer);
    // Type 35 outside the host lock; null while the host has no container host. False when it
    // gave no container reply.
    bool (*container_request)(void* context, const uint8_t* message, uint64_t length,
                              ByteBuffer& reply);
    // The environment directory document; null: the empty document.
    bool (*environment_directory)(void* context, ByteBuffer& document);
    // After a successful 31 or 32; optional.
    void (*discovery_wake)(void* context);
    // The pipe allowlist sync after a successful command; false is logged.
    bool (*allowlist_sync)(void* context);
    void (*log)(void* context, const char* message);
    // Under the lock: the change generation grows and every waiter wakes.
    void (*changed)(void* context);
};

// The directory with no entry: the 48-byte head alone.
bool api_environment_directory_empty(ByteBuffer& document);

// Serves one connection: reads one frame (a u32 little-endian length of 2 to 16 MiB and the
// message) and writes one answer frame; a bad or short frame ends it without a byte.
void api_pipe_serve(PipeStream& stream, const ApiPipeHooks& hooks);
