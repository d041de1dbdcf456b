// The container request (message 35) as the engine receives it, and the container reply
// (answer 109) that every operation ends in. Both sides are host-independent: the Linux
// daemon's workers and the Windows request endpoint call the same code.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <cstdint>

struct ValueNode;

constexpr uint16_t container_operation_count = 31;

// The parsed request; the arguments are the request's to free (container_request_clear).
struct ContainerRequest {
    const char* operation = nullptr; // one of the static operation names
    uint16_t operation_code = 0;
    uint32_t options = 0; // bit 0: the web form of the snapshot
    bool has_identifier = false;
    char identifier[container_id_size] = {}; // lower-case 8-4-4-4-12, "" without one
    ValueNode* arguments = nullptr;          // always an object after a successful parse
};

// The name of an operation code, or null at and above container_operation_count.
const char* container_operation_name(uint16_t code);

// The checks in their order; the first failing one gives its message in `error`.
bool container_request_parse(const uint8_t* message, uint64_t length, ContainerRequest& out,
                             ByteBuffer* error);
void container_request_clear(ContainerRequest& request);

// Writes answer 109: with a message, no documents; otherwise the result (when it has members)
// and the snapshot as QRWV. False only when memory ran out.
bool container_reply_build(const char* message, const ValueNode* result, const ValueNode* snapshot,
                           ByteBuffer& out);

// A reply for every message: the parse message, or, for a well-formed request, that this
// server runs no container operation yet. False only when memory ran out.
bool container_request_reply(const uint8_t* message, uint64_t length, ByteBuffer& out);
