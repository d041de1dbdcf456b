// The parts of the container request endpoint that run against the host: the reply of one
// request, the WSL-distribution operations and the storage operations.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>

struct ContainerHostContext;
struct ContainerRequest;
struct ValueNode;

// One request on its way through the endpoint.
struct EndpointCall {
    const ContainerRequest* request;
    ValueNode* result;       // starts as an empty object
    ByteBuffer* error;       // the first message wins
    ValueNode* document;     // the configuration-only list's document, owned by the call
    bool configuration_only; // that document replaces the snapshot
};

// The reply bytes of one message 35; false only when they cannot be encoded.
bool ctrhost_container_reply(ContainerHostContext* context, const uint8_t* message, uint64_t length,
                             ByteBuffer& reply);
bool ctrhost_snapshot_bytes_of(const ValueNode* document, ByteBuffer& out);

// start, stop, startApp, stopApp and restartApp on a WSL distribution (the caller holds the
// operation lock).
bool ctrhost_distribution_operation(ContainerHostContext* context, const ContainerRequest& request,
                                    const char* distribution, ByteBuffer* error);
// containerStorage, cleanContainerStorage and cleanContainerBuildCache.
bool ctrhost_storage_operation(ContainerHostContext* context, const ContainerRequest& request,
                               ValueNode* result, ByteBuffer* error);

// The keep-alive of a distribution and the start that the relay shares: a dead keep-alive is
// replaced, "/bin/cat" keeps it running, "/bin/true" waits until it runs (the caller holds the
// operation lock).
bool ctrhost_distribution_start(ContainerHostContext* context, const char* id,
                                const char* distribution);

struct ContainerRecord;
// publishSocket's host hook: the named pipe that forwards `socket_path` inside the record's
// running container (a new text), or null when it has no workspace or the forwarder failed.
char* ctrhost_socket_publish(void* context, const ContainerRecord& record, const char* socket_path,
                             ByteBuffer* error);
