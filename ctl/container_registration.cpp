#include "ctl/container_registration.h"

#include "common/api_messages.h"
#include "ctl/api_client.h"

#include <cstdio>

static bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int ctl_container_check_registered(const std::string& container_id, std::string& error) {
    ByteBuffer request(BufferGrowth::Ctl), answer(BufferGrowth::Ctl);
    if (!api_container_list_encode(request, {""})) {
        error = "Failed to encode quernhavend API request.";
        return 0;
    }
    if (!ctl_api_exchange(request, answer, error)) return 0;
    ApiContainerListAnswer list;
    std::string ignored;
    if (answer.length < 22 ||
        api_message_type(answer.data, answer.length) != API_ANSWER_CONTAINERS ||
        !api_container_list_answer_decode(answer.data, answer.length, list, ignored)) {
        error = "quernhavend returned an invalid container list.";
        return 0;
    }
    if (list.status != 0) {
        error = list.message.empty() ? "quernhavend could not list the registered containers."
                                     : list.message;
        return 0;
    }
    for (const ApiContainerRecord& record : list.records) {
        if (same_ignoring_ascii_case(record.container_id, container_id))
            return record.record_flags & ctl_container_owns_runtime ? 3 : 2;
    }
    return 1;
}

// The configure operation travels in a container request (message 35) whose arguments are a
// value-tree document; this build of quernctl has no container verbs yet, so the operation
// fails the way a failed container operation does.
int ctl_container_configure(const CommandRequest& request) {
    const char* prefix = request.field_mask
                             ? "The container was registered, but its mounts, ports, and "
                               "environment were not changed: "
                             : "";
    std::fprintf(stderr, "%s%s\n", prefix, "The container operation failed.");
    return 1;
}
