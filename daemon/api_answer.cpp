#include "daemon/api_answer.h"

#include "common/api_messages.h"
#include "daemon/api_reactor.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Writes everything before one deadline for the whole answer, so that a peer that reads slowly
// (or not at all) holds the loop for at most the send time-out.
bool send_before(int fd, const uint8_t* bytes, uint64_t n, int64_t deadline) {
    while (n > 0) {
        int64_t left = deadline - api_now_ms();
        if (left <= 0) return false;
        struct timeval limit;
        limit.tv_sec = left / 1000;
        limit.tv_usec = (left % 1000) * 1000;
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= static_cast<uint64_t>(sent);
    }
    return true;
}

bool send_buffer(int fd, const ByteBuffer& buffer) {
    return api_message_send(fd, buffer.data, buffer.length);
}

} // namespace

bool api_message_send(int fd, const uint8_t* message, uint64_t length) {
    if (fd < 0 || length > UINT32_MAX || (length && !message)) return false;
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(length));
    int64_t deadline = api_now_ms() + api_reactor_timing.send_timeout;
    return send_before(fd, head, 4, deadline) && send_before(fd, message, length, deadline);
}

bool api_command_answer_send(int fd, uint32_t status, const void* output, uint64_t output_length,
                             const void* message, uint64_t message_length) {
    ByteBuffer buffer;
    bool ok = bytebuf_append_zeros(buffer, API_COMMAND_ANSWER_SIZE) &&
              bytebuf_put_u16(buffer, 0, API_ANSWER_COMMAND) &&
              bytebuf_put_u32(buffer, 2, status) &&
              bytebuf_put_blob(buffer, 6, output, output ? output_length : 0) &&
              bytebuf_put_blob(buffer, 14, message, message ? message_length : 0);
    return ok && send_buffer(fd, buffer);
}

bool api_command_answer_send_text(int fd, uint32_t status, const std::string& output,
                                  const std::string& message) {
    return api_command_answer_send(fd, status, output.data(), output.size(), message.data(),
                                   message.size());
}

bool api_ui_response_send(int fd, const UiResponse* response) {
    ApiUiAnswer answer{500, UI_BODY_TEXT, ""};
    if (response) {
        if (response->body.length > UINT32_MAX) return false;
        answer.status = response->status;
        answer.body_kind = response->body_kind;
        answer.body.assign(response->body.c_str(), static_cast<size_t>(response->body.length));
    }
    ByteBuffer buffer;
    return api_ui_answer_encode(buffer, answer) && send_buffer(fd, buffer);
}

bool api_ui_text_send(int fd, uint32_t status, const char* text) {
    UiResponse response;
    api_ui_response_set_text(response, status, text);
    return api_ui_response_send(fd, &response);
}

bool api_container_error_send(int fd, const char* message) {
    ByteBuffer buffer;
    return api_container_answer_build(buffer, 1, message, nullptr, 0) && send_buffer(fd, buffer);
}

bool api_list_empty_send(int fd, uint16_t answer_type, uint32_t status, const char* message) {
    ByteBuffer buffer;
    return api_list_answer_empty_encode(buffer, answer_type, status, message) &&
           send_buffer(fd, buffer);
}
