// Daemon requests that run on a request worker: they start privileged commands and may wait for
// a managed service to stop, which the reactor must never do. Each worker builds the finished
// answer; the reactor only sends it.
#include "common/api_messages.h"
#include "daemon/api_answer.h"
#include "daemon/api_worker.h"
#include "daemon/app_bundled.h"
#include "daemon/backend_recipes.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// One app install, removal or create at a time: they share app folders, units and the service
// manager's rows. Only workers take it, never the reactor.
std::mutex app_work_mutex;

// The answer as the worker's reply: a malloc()ed copy, status 200; nothing when it is empty.
uint8_t* reply_of(ByteBuffer& answer, bool built, uint64_t* reply_length, uint32_t* status) {
    if (!built || answer.length == 0) return nullptr;
    auto* reply = static_cast<uint8_t*>(std::malloc(answer.length));
    if (!reply) return nullptr;
    std::memcpy(reply, answer.data, answer.length);
    *reply_length = answer.length;
    *status = 200;
    return reply;
}

uint8_t* bundled_app_work(const uint8_t* message, uint64_t length, uint64_t* reply_length,
                          uint32_t* status) {
    std::string text;
    uint32_t result;
    {
        std::lock_guard<std::mutex> hold(app_work_mutex);
        result = app_bundled_request_answer(message, length, text);
    }
    const std::string none;
    const std::string& output = result == 0 ? text : none;
    const std::string& error = result == 0 ? none : text;
    ByteBuffer answer;
    bool built = api_command_answer_build(answer, result == 0 ? 0 : 1, output.data(), output.size(),
                                          error.data(), error.size());
    return reply_of(answer, built, reply_length, status);
}

// The message is the query with its terminating zero.
uint8_t* backend_create_work(const uint8_t* message, uint64_t length, uint64_t* reply_length,
                             uint32_t* status) {
    if (length == 0 || message[length - 1] != 0) return nullptr;
    UiResponse response;
    response.status = 500;
    response.body_kind = UI_BODY_TEXT;
    {
        std::lock_guard<std::mutex> hold(app_work_mutex);
        backend_create_request(response, reinterpret_cast<const char*>(message));
    }
    if (response.status == 0) response.status = 500;
    ByteBuffer answer;
    bool built = api_ui_response_build(answer, &response);
    return reply_of(answer, built, reply_length, status);
}

bool start(ApiClient& client, ContainerRequestHook work, uint16_t answer_type,
           const uint8_t* message, uint64_t length) {
    if (!api_worker_start_request(client, work, message, length)) return false;
    client.worker_answer = answer_type;
    return true;
}

} // namespace

bool api_worker_start_bundled_app(ApiClient& client, const uint8_t* message, uint64_t length) {
    return start(client, bundled_app_work, API_ANSWER_COMMAND, message, length);
}

bool api_worker_start_backend_create(ApiClient& client, const char* query) {
    const char* text = query ? query : "";
    return start(client, backend_create_work, API_ANSWER_UI, reinterpret_cast<const uint8_t*>(text),
                 std::strlen(text) + 1);
}
