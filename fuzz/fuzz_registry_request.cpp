// Any bytes as one request to the Windows host's registry request function on a registry of its
// own: an input shorter than 2 bytes gets no answer, every other one exactly one well-formed
// answer of the type its request expects, and the registry file always decodes afterwards.
#include "common/api_messages.h"
#include "common/registry_store.h"
#include "windows/host/registry_request.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

// Kept apart from the path because the exit handler needs it after the path string is already
// destroyed.
std::string& registry_folder() {
    static std::string folder;
    return folder;
}

// The run's registry folder goes with the run.
void registry_folder_remove() {
    std::error_code ignored;
    std::filesystem::remove_all(registry_folder(), ignored);
}

// The folder is made once per process, on the first call, and the same registry file then serves
// all later inputs, so state carries over from one input to the next.
const std::string& registry_path() {
    static const std::string path = [] {
        char folder[] = "/tmp/qh-fuzz-registry-XXXXXX";
        // mkdtemp replaces the X characters in place, hence a writable array and not a string
        // literal.
        if (!mkdtemp(folder)) std::abort();
        registry_folder() = folder;
        // Registered after the folder string was constructed. Exit work runs in reverse order, so
        // the handler still finds that string alive.
        std::atexit(registry_folder_remove);
        return std::string(folder) + "/registry.qrwa";
    }();
    return path;
}

// Both ranges include their ends. A type outside them must still be answered, with a command
// answer.
uint16_t expected_type(uint16_t type) {
    bool supported = (type >= API_BACKEND_UPSERT && type <= API_OPENER_QUERY) ||
                     (type >= API_RESOURCE_GET && type <= API_CONTAINER_LIST);
    return supported ? api_request_answer_type(type) : uint16_t(API_ANSWER_COMMAND);
}

// Decodes the body with the decoder that belongs to the type. A type without a case counts as a
// failure, so a new answer type needs its own case here.
bool answer_decodes(uint16_t type, const ByteBuffer& a) {
    std::string error;
    switch (type) {
    case API_ANSWER_COMMAND: {
        ApiCommandAnswer out;
        // A command message may be empty but must not end in a line break.
        return api_command_answer_decode(a.data, a.length, out, error) &&
               (out.message.empty() || out.message.back() != '\n');
    }
    case API_ANSWER_BACKENDS: {
        ApiBackendListAnswer out;
        return api_backend_list_answer_decode(a.data, a.length, out, error);
    }
    case API_ANSWER_ENDPOINTS: {
        ApiEndpointListAnswer out;
        return api_endpoint_list_answer_decode(a.data, a.length, out, error);
    }
    case API_ANSWER_LOGS: {
        ApiLogListAnswer out;
        return api_log_list_answer_decode(a.data, a.length, out, error);
    }
    case API_ANSWER_CONTENT_TYPES: {
        ApiContentTypeListAnswer out;
        return api_content_type_list_answer_decode(a.data, a.length, out, error);
    }
    case API_ANSWER_OPENERS: {
        ApiOpenerListAnswer out;
        return api_opener_list_answer_decode(a.data, a.length, out, error);
    }
    case API_ANSWER_FILE_OPENERS: {
        ApiFileOpenersAnswer out;
        return api_file_openers_answer_decode(a.data, a.length, out, error);
    }
    case API_ANSWER_CONTAINERS: {
        ApiContainerListAnswer out;
        return api_container_list_answer_decode(a.data, a.length, out, error);
    }
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = registry_path();
    std::error_code ignored;
    // Starts afresh above 256 KiB so that the carried-over registry cannot grow without bound. For
    // a missing file file_size returns the largest value, so remove runs as well and simply finds
    // nothing.
    if (std::filesystem::file_size(path, ignored) > 262144) std::filesystem::remove(path, ignored);
    ByteBuffer answer;
    bool given = registry_request_answer(path.c_str(), data, size, answer);
    // This return also protects the type load further down, which needs two bytes.
    if (size < 2) {
        if (given) std::abort();
        return 0;
    }
    if (!given) std::abort();
    uint16_t type = expected_type(bytebuf_load_u16(data));
    // The header must name the expected type and the body must decode as that type; either one
    // alone is not enough.
    if (api_message_type(answer.data, answer.length) != type || !answer_decodes(type, answer))
        std::abort();
    bytebuf_free(answer);
    RegistryModel model;
    std::string error;
    // Checked after refused requests as well, so a request that fails must also leave a loadable
    // registry behind.
    if (!registry_load(model, path.c_str(), false, error)) std::abort();
    registry_clear(model);
    return 0;
}
