/*
 * Reads, writes and removes single resource values, and maps a connection request onto one of
 * these operations. Reads go through a shared snapshot. Changes open the user registry locked,
 * edit the model in memory and close it with a flag that says whether to save, so a successful
 * open must be followed by exactly one close. The request handler announces a change only when its
 * save succeeded.
 */
#include "daemon/registry_resources.h"

#include "common/api_messages.h"
#include "common/registry_lists.h"
#include "common/registry_store.h"
#include "daemon/api_answer.h"
#include "daemon/quernssh_endpoints.h"

#include <cstring>
#include <new>

bool registry_resource_read(const std::string& key, std::string& data, std::string& error) {
    // Cleared first, so a failed read leaves no value from an earlier call in the caller's string.
    data.clear();
    std::shared_ptr<const RegistrySnapshot> state;
    if (!registry_snapshot(registry_user_path().c_str(), state, error)) return false;
    try {
        registry_resource_lookup(state->model, key, data);
    } catch (const std::bad_alloc&) {
        error = "Out of memory.";
        return false;
    }
    return true;
}

bool registry_resource_write(const std::string& key, const uint8_t* data, uint64_t length,
                             std::string& error) {
    // Null data is accepted with length 0, which stores an empty value; null with length 5 is
    // refused before the registry is opened.
    if (key.empty() || (length != 0 && !data)) {
        error = "Invalid registry resource request.";
        return false;
    }
    RegistryModel model;
    if (!registry_open_user_locked(model, error)) return false;
    if (!registry_resource_put(model, key.c_str(), data, length)) {
        // The model is closed without saving, and the close's own message is dropped so that the
        // reported cause stays the failed put.
        std::string ignored;
        registry_close(model, false, ignored);
        error = "Out of memory.";
        return false;
    }
    // The put changed only the model in memory, so the result of the write is the result of this
    // save.
    return registry_close(model, true, error);
}

bool registry_resource_remove(const std::string& key, std::string& error) {
    if (key.empty()) {
        error = "Invalid registry resource request.";
        return false;
    }
    RegistryModel model;
    if (!registry_open_user_locked(model, error)) return false;
    registry_resource_remove_row(model, key.c_str());
    return registry_close(model, true, error);
}

// The line feed is added here, so errors and fallbacks are passed without one.
static void answer_failure(int fd, const std::string& error, const char* fallback) {
    api_command_answer_send_text(fd, 1, "", (error.empty() ? fallback : error) + "\n");
}

void registry_resource_request(int fd, const uint8_t* message, uint64_t length) {
    ApiResourceRequest request;
    std::string error;
    // Keys are stored as NUL-terminated texts: a NUL would name another key than the one sent.
    if (!api_resource_decode(message, length, request, error) || request.key.empty() ||
        request.key.find('\0') != std::string::npos) {
        api_command_answer_send_text(fd, 1, "", "Invalid resource request.\n");
        return;
    }
    // From here on the text can only come from the operation itself; empty, it makes
    // answer_failure use the fallback.
    error.clear();
    uint16_t type = api_message_type(message, length);
    if (type == API_RESOURCE_GET) {
        std::string data;
        if (registry_resource_read(request.key, data, error))
            api_command_answer_send_text(fd, 0, data, "");
        else
            answer_failure(fd, error, "Failed to read registry resource.");
        return;
    }
    // Whatever is neither a get nor a set is carried out as a removal, so a new request type needs
    // its own branch before this one.
    bool ok = type == API_RESOURCE_SET
                  ? registry_resource_write(request.key,
                                            reinterpret_cast<const uint8_t*>(request.data.data()),
                                            request.data.size(), error)
                  : registry_resource_remove(request.key, error);
    if (ok) {
        app_notify_changed();
        api_command_answer_send_text(fd, 0, "", "");
        return;
    }
    answer_failure(fd, error,
                   type == API_RESOURCE_SET ? "Failed to write registry resource."
                                            : "Failed to remove registry resource.");
}
