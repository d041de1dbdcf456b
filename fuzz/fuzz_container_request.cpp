// Parses any bytes as a container request and answers them: every input gets exactly one
// well-formed reply, a failed parse one with a message, and a parsed identifier is always the
// lower-case 8-4-4-4-12 form.
#include "common/api_messages.h"
#include "containers/container_request.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool identifier_sound(const char* id) {
    if (std::strlen(id) != 36) return false;
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ContainerRequest request;
    ByteBuffer error;
    bool parsed = container_request_parse(data, size, request, &error);
    if (parsed == (error.length != 0)) std::abort(); // a message exactly when it failed
    if (parsed && (!request.operation || !request.arguments)) std::abort();
    if (parsed && request.has_identifier != identifier_sound(request.identifier)) std::abort();
    if (parsed && !request.has_identifier && request.identifier[0]) std::abort();
    container_request_clear(request);

    ByteBuffer reply;
    if (!container_request_reply(data, size, reply)) return 0; // memory ran out
    ApiContainerAnswer answer;
    std::string decode_error;
    if (!api_container_answer_decode(reply.data, reply.length, answer, decode_error) ||
        api_message_type(reply.data, reply.length) != 109)
        std::abort();
    // Every answer carries a message: the parse's, or that no operation runs here.
    if (answer.status != 1 || answer.message.empty() || !answer.result.empty() ||
        !answer.snapshot.empty())
        std::abort();
    if (!parsed &&
        answer.message != std::string(reinterpret_cast<const char*>(error.data), error.length))
        std::abort();
    return 0;
}
