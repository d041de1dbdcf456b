// The daemon's answer writers: one frame each, nothing when the answer cannot be built.
//
// No writer waits for its peer. A frame goes out with one non-blocking send; the bytes the
// socket does not take at once stay with the client slot that owns the descriptor, and the
// reactor writes them when the socket is writable (api_client_flush).
#pragma once

#include "common/ui_response.h"

#include <cstdint>
#include <string>

struct ApiClient;

// Answer 100. Not sent when it would reach 4 GiB.
bool api_command_answer_send(int fd, uint32_t status, const void* output, uint64_t output_length,
                             const void* message, uint64_t message_length);
bool api_command_answer_send_text(int fd, uint32_t status, const std::string& output,
                                  const std::string& message);
// The same answers built into a buffer, for a worker thread that has no connection to send on.
bool api_command_answer_build(ByteBuffer& buffer, uint32_t status, const void* output,
                              uint64_t output_length, const void* message, uint64_t message_length);
bool api_ui_response_build(ByteBuffer& buffer, const UiResponse* response);
// Answer 107 from a captured response; none: status 500, text, empty body.
bool api_ui_response_send(int fd, const UiResponse* response);
bool api_ui_text_send(int fd, uint32_t status, const char* text);
// Answer 109 with status 1 and the message.
bool api_container_error_send(int fd, const char* message);
// An empty list answer (101 to 105, 108) with the status and message.
bool api_list_empty_send(int fd, uint16_t answer_type, uint32_t status, const char* message);
// Any finished message as one frame.
bool api_message_send(int fd, const uint8_t* message, uint64_t length);
// "Out of memory." as the answer type (100 to 109), unless the client was answered already.
// Never throws; false when not even that answer could be sent.
bool api_out_of_memory_send(ApiClient& client, uint16_t answer_type);

// One frame into the client's output: sent at once as far as the socket takes it, the rest
// kept. `owned`, when given, holds `message` and may be taken over instead of copied.
bool api_client_queue(ApiClient& client, const uint8_t* message, uint64_t length,
                      ByteBuffer* owned = nullptr);
// Output still waiting for the socket.
bool api_client_output_pending(const ApiClient& client);
enum class ApiFlush { done, pending, failed };
// Sends what the socket takes of the kept output now, without waiting.
ApiFlush api_client_flush(ApiClient& client);
