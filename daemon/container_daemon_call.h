// The host's requests to the daemon inside a managed container: one web-UI request (message
// 26) over the relayed API socket, and the wait after a start until that daemon listens.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_record.h"

#include <cstdint>

constexpr const char* daemon_call_invalid = "The container service manager returned an invalid "
                                            "response.";
constexpr const char* daemon_call_startup_failed = "Container startup failed.";
constexpr uint32_t daemon_call_answer_max = 16777216;

// One API frame of message 26; false when memory ran out.
bool daemon_call_frame(uint16_t route, const char* query, const uint8_t* body, uint64_t length,
                       ByteBuffer& out);
// Checks one answer (its bytes after the length field): type 107 with the body inside it.
bool daemon_call_answer(const uint8_t* message, uint64_t length, uint32_t* status,
                        ByteBuffer* body);
// Sends the frame on a connected socket and reads the answer (15 s limits on the socket).
bool daemon_call_exchange(int fd, const ByteBuffer& frame, uint32_t* status, ByteBuffer* body);

// Host slot 28.
bool container_daemon_call(const ContainerRecord& record, uint16_t route, const char* query,
                           const uint8_t* body, uint64_t body_length, uint32_t* status,
                           ByteBuffer* answer, ByteBuffer* error);
bool ctrhost_service_request_linux(void* context, const ContainerRecord* record, uint16_t route,
                                   const char* query, const uint8_t* body, uint64_t body_length,
                                   uint32_t* status, ByteBuffer* answer, ByteBuffer* error);

// Provider slot 18: "start" is complete once a managed container's daemon made its socket.
bool provider_wait_started_linux(void* context, const char* runtime_name, ByteBuffer* out);
