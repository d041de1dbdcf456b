/*
 * Serves one pipe connection from its request frame to its answer frame. Container requests run
 * without the host lock, which is taken afterwards only to announce a change. Other messages are
 * answered under the lock, but the answer is written after it is released, so a slow client does
 * not hold up the host. api_pipe_serve owns the message buffer and frees it on each way out.
 */
#include "windows/host/api_pipe.h"

#include "common/api_messages.h"
#include "containers/container_request.h"

#include <cstring>

namespace {

// The length is checked before the buffer grows, so a wrong prefix cannot demand gigabytes. The
// minimum of 2 is what lets the callers load the message type without a check of their own. On
// failure the buffer may already be allocated, and the caller frees it.
bool frame_read(PipeStream& stream, ByteBuffer& message) {
    uint8_t head[4];
    if (!pipe_stream_read_exact(stream, head, sizeof head)) return false;
    uint32_t length = bytebuf_load_u32(head);
    if (length < api_pipe_message_min || length > api_pipe_message_max) return false;
    if (!bytebuf_append_zeros(message, length)) return false;
    return pipe_stream_read_exact(stream, message.data, length);
}

// The length does not count its own four bytes: a 300-byte answer starts with 2C 01 00 00. If the
// head cannot be written, the body is not tried.
void frame_write(PipeStream& stream, const ByteBuffer& answer) {
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(answer.length));
    if (pipe_stream_write_all(stream, head, sizeof head))
        pipe_stream_write_all(stream, answer.data, answer.length);
}

// The length test must come first because it guards both loads. Status 0 after the two-byte type
// means success.
bool command_succeeded(const ByteBuffer& answer) {
    return answer.length >= API_COMMAND_ANSWER_SIZE &&
           bytebuf_load_u16(answer.data) == API_ANSWER_COMMAND &&
           bytebuf_load_u32(answer.data + 2) == 0;
}

// Only a carried-out operation that can change what clients show is news: a waiting client's
// repeated "list" or log reads must not make every web client refetch its backends.
bool container_change(const ByteBuffer& message, const ByteBuffer& reply) {
    if (message.length < 4 || reply.length < API_CONTAINER_ANSWER_SIZE ||
        bytebuf_load_u32(reply.data + 2) != 0)
        return false;
    // The operation code follows the two-byte type. A code without a name is not treated as a
    // change.
    const char* name = container_operation_name(bytebuf_load_u16(message.data + 2));
    return name && std::strcmp(name, "list") != 0 && std::strcmp(name, "appLogs") != 0 &&
           std::strcmp(name, "containerStorage") != 0;
}

// A container request is always answered in its type, also when nothing could take it.
void container_message(PipeStream& stream, const ApiPipeHooks& hooks, const ByteBuffer& message) {
    ByteBuffer reply;
    const char* failure = nullptr;
    if (!hooks.container_request) {
        failure = api_pipe_no_discovery;
    } else if (!hooks.container_request(hooks.context, message.data, message.length, reply) ||
               api_message_type(reply.data, reply.length) != API_ANSWER_CONTAINER) {
        failure = api_pipe_container_failed;
    }
    if (failure) {
        // Drops whatever a failed hook left in the reply, so the error answer is built in an empty
        // buffer.
        bytebuf_free(reply);
        api_container_answer_build(reply, 1, failure, nullptr, 0);
    }
    if (reply.length > 0) frame_write(stream, reply);
    // Decided before the reply is freed, since the test reads its status.
    bool changed = !failure && container_change(message, reply);
    bytebuf_free(reply);
    if (!changed) return;
    hooks.lock(hooks.context);
    hooks.changed(hooks.context);
    hooks.unlock(hooks.context);
}

// Under the host lock: the answer, then what a successful command changes.
bool locked_answer(const ApiPipeHooks& hooks, const ByteBuffer& message, ByteBuffer& answer) {
    uint16_t type = bytebuf_load_u16(message.data);
    // Only a message of exactly two bytes takes this path; a longer one with the same type goes to
    // the registry function.
    if (type == API_ENVIRONMENT_DIRECTORY && message.length == 2) {
        return hooks.environment_directory ? hooks.environment_directory(hooks.context, answer)
                                           : api_environment_directory_empty(answer);
    }
    if (!hooks.registry_request(hooks.context, message.data, message.length, answer)) return false;
    // A failed command or a plain query is still a complete answer, so it is sent without touching
    // discovery, the allowlist or the generation.
    if (!command_succeeded(answer)) return true;
    bool container_change =
        type == API_CONTAINER_REGISTRATION || type == API_CONTAINER_UNREGISTRATION;
    if (container_change && hooks.discovery_wake) hooks.discovery_wake(hooks.context);
    // The command has already been carried out at this point, so a failed sync is logged and the
    // successful answer stands.
    if (!hooks.allowlist_sync(hooks.context)) hooks.log(hooks.context, api_pipe_sync_failed);
    hooks.changed(hooks.context);
    return true;
}

} // namespace

bool api_environment_directory_empty(ByteBuffer& document) {
    bytebuf_free(document);
    if (!bytebuf_append_zeros(document, api_environment_header_size)) return false;
    uint8_t* d = document.data;
    // Fields not stored below keep the zeros from bytebuf_append_zeros. With no entries and no
    // text, the total size, the start of the strings and the message all point to 48, the end of
    // the head.
    d[0] = 'Q', d[1] = 'H', d[2] = 'E', d[3] = 'D';
    bytebuf_store_u32(d + 4, 1);
    bytebuf_store_u32(d + 8, api_environment_header_size);  // total size
    bytebuf_store_u32(d + 16, 72);                          // entry size
    bytebuf_store_u32(d + 20, api_environment_header_size); // header size
    bytebuf_store_u32(d + 24, api_environment_header_size); // strings begin
    bytebuf_store_u32(d + 32, api_environment_header_size); // the empty message
    return true;
}

void api_pipe_serve(PipeStream& stream, const ApiPipeHooks& hooks) {
    ByteBuffer message;
    if (!frame_read(stream, message)) {
        bytebuf_free(message);
        return;
    }
    if (bytebuf_load_u16(message.data) == API_CONTAINER_REQUEST) {
        container_message(stream, hooks, message);
        bytebuf_free(message);
        return;
    }
    ByteBuffer answer;
    hooks.lock(hooks.context);
    bool answered = locked_answer(hooks, message, answer);
    hooks.unlock(hooks.context);
    // Without an answer nothing is written, and the client sees the connection end.
    if (answered) frame_write(stream, answer);
    bytebuf_free(answer);
    bytebuf_free(message);
}
