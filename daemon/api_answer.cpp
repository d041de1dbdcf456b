/*
 * Builds the daemon's answers and sends each as a frame of a 4-byte length followed by the
 * message, without ever waiting on the socket. The build functions fill a buffer, which
 * queue_to_fd hands to the client that owns the descriptor. What the socket does not take at once
 * stays in the client's output, and api_client_flush sends it on in later calls. A send error, or
 * a rest that cannot be kept, sets output_failed, after which the client accepts no more output.
 * True from a send function for such a client therefore means sent or queued, not received.
 */
#include "daemon/api_answer.h"

#include "common/api_messages.h"
#include "daemon/api_reactor.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// A few sends per call at most, so that one fast reader of a large answer cannot hold the loop.
constexpr int kSendsPerFlush = 8;
// For answers that carry a message field; the UI and command answers use their own text, which
// ends in a line feed.
const char* const kOutOfMemory = "Out of memory.";

// Sends without waiting: the bytes taken (0 when the socket is full), or -1 on an error.
int64_t send_now(int fd, const uint8_t* head, uint64_t head_n, const uint8_t* body,
                 uint64_t body_n) {
    iovec parts[2] = {{const_cast<uint8_t*>(head), head_n}, {const_cast<uint8_t*>(body), body_n}};
    msghdr message{};
    // With no head the message starts at the second part, so a flush sends the body alone.
    message.msg_iov = head_n ? parts : parts + 1;
    message.msg_iovlen = head_n ? 2 : 1;
    for (;;) {
        // MSG_DONTWAIT keeps a full socket from blocking the loop, and MSG_NOSIGNAL turns a closed
        // peer into an error return in place of SIGPIPE.
        ssize_t sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Keeps what the socket did not take of head + message, `taken` bytes having gone out.
bool keep_rest(ApiClient& client, const uint8_t* head, const uint8_t* message, uint64_t length,
               uint64_t taken, ByteBuffer* owned) {
    bool empty = !api_client_output_pending(client);
    if (empty) {
        // Everything in the old buffer has been sent, so it goes before output_sent returns to 0;
        // otherwise sent bytes would count as pending again.
        bytebuf_free(client.output);
        client.output_sent = 0;
    }
    // Takes over the caller's buffer instead of copying it. That works only if no earlier bytes
    // wait and the whole head is out, because the buffer holds the message without its head. With
    // 30 bytes taken, output_sent becomes 26.
    if (empty && owned && owned->data == message && taken >= 4) {
        client.output = std::move(*owned);
        client.output_sent = taken - 4;
        return true;
    }
    // Splits the count between head and body. Of a 100-byte message with 30 bytes taken, the head
    // is done and 74 body bytes are kept; with 2 taken, 2 head bytes and all 100 body bytes are
    // kept.
    uint64_t head_taken = taken < 4 ? taken : 4;
    uint64_t body_taken = taken - head_taken;
    ByteBuffer& out = client.output;
    uint64_t before = out.length;
    if ((head_taken == 4 || bytebuf_append(out, head + head_taken, 4 - head_taken)) &&
        (body_taken == length || bytebuf_append(out, message + body_taken, length - body_taken)))
        return true;
    out.length = before; // the frame is kept whole or not at all
    return false;
}

// A descriptor that no slot owns (nothing would finish its answer later): what it takes now.
bool send_unowned(int fd, const uint8_t* head, const uint8_t* message, uint64_t length) {
    // A short count is a failure here, even though part of the frame may have gone out.
    return send_now(fd, head, 4, message, length) == static_cast<int64_t>(4 + length);
}

bool queue_to_fd(int fd, const uint8_t* message, uint64_t length, ByteBuffer* owned) {
    // The length must fit the 32-bit head, and a null message is accepted only with length 0,
    // which sends a bare head.
    if (fd < 0 || length > UINT32_MAX || (length && !message)) return false;
    ApiClient* client = api_client_of_fd(fd);
    if (client) return api_client_queue(*client, message, length, owned);
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(length));
    return send_unowned(fd, head, message, length);
}

bool send_buffer(int fd, ByteBuffer& buffer) {
    // Offers the buffer itself for keeping, so after this call it may have been moved from and
    // must not be read again.
    return queue_to_fd(fd, buffer.data, buffer.length, &buffer);
}

} // namespace

bool api_client_output_pending(const ApiClient& client) {
    return client.output_sent < client.output.length;
}

bool api_client_queue(ApiClient& client, const uint8_t* message, uint64_t length,
                      ByteBuffer* owned) {
    if (!client.fd || client.output_failed || length > UINT32_MAX || (length && !message))
        return false;
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(length));
    int64_t now = api_now_ms();
    // Set at the first answer, even if its send then fails. api_out_of_memory_send reads it to
    // learn whether an answer was already begun.
    if (client.output_began == 0) {
        client.output_began = now;
        client.output_progress = now;
    }
    uint64_t taken = 0;
    // Sends directly only when nothing waits. With older bytes pending, a direct send would put
    // this frame into the middle of an earlier one, so it is appended behind them.
    if (!api_client_output_pending(client)) {
        int64_t sent = send_now(client.fd.get(), head, 4, message, length);
        if (sent < 0) {
            client.output_failed = true;
            return false;
        }
        taken = static_cast<uint64_t>(sent);
        if (taken) client.output_progress = now;
        // The common short path: the socket took head and message, and nothing needs to be kept.
        if (taken == 4 + length) return true;
    }
    if (keep_rest(client, head, message, length, taken, owned)) return true;
    // Some of the frame may be out already: the connection cannot carry another answer.
    client.output_failed = true;
    return false;
}

// Sends from output_sent onwards. The result is pending when the socket is full or when the sends
// for this call are used up, and done once the buffer is empty and freed. A failure is lasting:
// later calls return failed without trying the socket.
ApiFlush api_client_flush(ApiClient& client) {
    if (client.output_failed || !client.fd) return ApiFlush::failed;
    for (int i = 0; i < kSendsPerFlush && api_client_output_pending(client); ++i) {
        int64_t sent =
            send_now(client.fd.get(), nullptr, 0, client.output.data + client.output_sent,
                     client.output.length - client.output_sent);
        if (sent < 0) {
            client.output_failed = true;
            return ApiFlush::failed;
        }
        if (sent == 0) return ApiFlush::pending;
        client.output_sent += static_cast<uint64_t>(sent);
        // Moves forward only when bytes were accepted, so it shows how long a reader has taken
        // nothing.
        client.output_progress = api_now_ms();
    }
    if (api_client_output_pending(client)) return ApiFlush::pending;
    bytebuf_free(client.output);
    client.output_sent = 0;
    return ApiFlush::done;
}

// With no buffer to take over, an unsent rest is copied, so the caller may free the message as
// soon as this returns.
bool api_message_send(int fd, const uint8_t* message, uint64_t length) {
    return queue_to_fd(fd, message, length, nullptr);
}

bool api_command_answer_build(ByteBuffer& buffer, uint32_t status, const void* output,
                              uint64_t output_length, const void* message,
                              uint64_t message_length) {
    // The fixed part is laid down as zeros first and then filled by offset: the type at 0, the
    // status at 2, the output at 6 and the message at 14. The offsets count from the start of the
    // buffer, so it must come in empty. A null pointer is written with length 0, whatever length
    // was passed.
    return bytebuf_append_zeros(buffer, API_COMMAND_ANSWER_SIZE) &&
           bytebuf_put_u16(buffer, 0, API_ANSWER_COMMAND) && bytebuf_put_u32(buffer, 2, status) &&
           bytebuf_put_blob(buffer, 6, output, output ? output_length : 0) &&
           bytebuf_put_blob(buffer, 14, message, message ? message_length : 0);
}

bool api_command_answer_send(int fd, uint32_t status, const void* output, uint64_t output_length,
                             const void* message, uint64_t message_length) {
    ByteBuffer buffer;
    return api_command_answer_build(buffer, status, output, output_length, message,
                                    message_length) &&
           send_buffer(fd, buffer);
}

bool api_command_answer_send_text(int fd, uint32_t status, const std::string& output,
                                  const std::string& message) {
    return api_command_answer_send(fd, status, output.data(), output.size(), message.data(),
                                   message.size());
}

bool api_ui_response_build(ByteBuffer& buffer, const UiResponse* response) {
    // A null response still gives a valid answer, status 500 with an empty text body.
    ApiUiAnswer answer{500, UI_BODY_TEXT, ""};
    if (response) {
        if (response->body.length > UINT32_MAX) return false;
        answer.status = response->status;
        answer.body_kind = response->body_kind;
        // The length is passed along, so a body that contains zero bytes is copied whole. The copy
        // can throw std::bad_alloc.
        answer.body.assign(response->body.c_str(), static_cast<size_t>(response->body.length));
    }
    return api_ui_answer_encode(buffer, answer);
}

bool api_ui_response_send(int fd, const UiResponse* response) {
    ByteBuffer buffer;
    return api_ui_response_build(buffer, response) && send_buffer(fd, buffer);
}

bool api_ui_text_send(int fd, uint32_t status, const char* text) {
    UiResponse response;
    api_ui_response_set_text(response, status, text);
    // The response may be local, because the encoder works from a copy of its body and only the
    // encoded buffer can stay with the client.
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

namespace {

bool out_of_memory_answer(int fd, uint16_t answer_type) {
    // The answer keeps the type the client is waiting for, so that it can decode the failure like
    // any other answer. Types without a case of their own get the command answer.
    switch (answer_type) {
    case API_ANSWER_BACKENDS:
    case API_ANSWER_ENDPOINTS:
    case API_ANSWER_LOGS:
    case API_ANSWER_CONTENT_TYPES:
    case API_ANSWER_OPENERS:
    case API_ANSWER_CONTAINERS:
        return api_list_empty_send(fd, answer_type, 1, kOutOfMemory);
    case API_ANSWER_FILE_OPENERS: {
        ApiFileOpenersAnswer answer;
        answer.failed = 1;
        answer.message = kOutOfMemory;
        ByteBuffer buffer;
        return api_file_openers_answer_encode(buffer, answer) && send_buffer(fd, buffer);
    }
    case API_ANSWER_UI:
        return api_ui_text_send(fd, 500, "Out of memory.\n");
    case API_ANSWER_CONTAINER:
        return api_container_error_send(fd, kOutOfMemory);
    default:
        return api_command_answer_send_text(fd, 1, "", "Out of memory.\n");
    }
}

} // namespace

bool api_out_of_memory_send(ApiClient& client, uint16_t answer_type) {
    // A client that has part of an answer already cannot take a second one.
    if (!client.fd || client.output_began != 0) return false;
    try {
        // Building this answer allocates as well, so memory can run out again; the handler turns
        // that into false and keeps the exception from the caller.
        return out_of_memory_answer(client.fd.get(), answer_type);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
