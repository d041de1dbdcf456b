/*
 * Routes one received frame to its handler by the message type behind the 4-byte prefix. The
 * handlers' bool tells the caller whether an answer is still owed: true means a worker or the
 * reactor will send it later, false means nothing more is to come. A handler that defers may leave
 * marks on the client, such as container_operation or answer_as_107, from which the later answer
 * takes its form. Container work can arrive as its own message or inside a web request, and both
 * ways apply the guest and peer checks before acting.
 */
#include "daemon/api_dispatch.h"

#include "common/api_messages.h"
#include "common/url_http.h"
#include "daemon/api_answer.h"
#include "daemon/api_command_args.h"
#include "daemon/api_worker.h"
#include "daemon/container_engine.h"
#include "daemon/control_request.h"
#include "daemon/daemon_settings.h"
#include "daemon/file_opener_query.h"
#include "daemon/icon_store.h"
#include "daemon/registry_commands.h"
#include "daemon/registry_lists.h"
#include "daemon/registry_resources.h"
#include "daemon/service_command_wait.h"
#include "daemon/web_changes.h"
#include "daemon/web_files.h"
#include "daemon/web_layout.h"
#include "daemon/web_overview.h"

#include <cstring>
#include <unistd.h>

namespace {

const char* const kGuest = "Container management is only available on the host.";
const char* const kForeign = "Only this user can manage these containers.";
const char* const kUnavailable = "The registered container provider is unavailable.";
const char* const kUnsupported = "Unsupported API message.\n";
const char* const kNoWorker = "The daemon could not start the request.\n";

// Sends status 1 with empty output. The text goes out as given, so callers bring their own line
// end.
bool send_failure(int fd, const std::string& message) {
    return api_command_answer_send_text(fd, 1, "", message);
}

// A refused 33 is an empty list answer; other refused container messages get answer 100.
// Either way the request is answered, never deferred: false.
bool refuse_container(const ApiClient& client, uint16_t type, const char* message) {
    if (type == API_CONTAINER_LIST)
        api_list_empty_send(client.fd.get(), 108, 1, message);
    else
        send_failure(client.fd.get(), std::string(message) + "\n");
    return false;
}

// Answers 100 or 108 from the container engine; when not even a refusal could be built, an
// out-of-memory answer of the expected type.
void dispatch_container_registry(const ApiClient& client, uint16_t type, const uint8_t* m,
                                 uint64_t n) {
    ByteBuffer answer;
    if (daemon_container_registry_request(m, n, answer))
        api_message_send(client.fd.get(), answer.data, answer.length);
    else if (type == API_CONTAINER_LIST)
        api_list_empty_send(client.fd.get(), 108, 1, "out of memory");
    else
        send_failure(client.fd.get(), "out of memory\n");
}

bool dispatch_container(ApiClient& client, uint16_t type, const uint8_t* m, uint64_t n) {
    // Sent to the worker in place of the client's message, which carries nothing but its type. The
    // collector looks for the same four letters at the start of the reply.
    static const uint8_t environment_request[8] = {'Q', 'H', 'E', 'D', 1, 0, 0, 0};
    // Both checks stand before the switch, so a refused client can neither start a worker nor
    // count as interest in the snapshot.
    if (daemon_settings().container_guest) return refuse_container(client, type, kGuest);
    if (!api_peer_may_manage_containers(client)) return refuse_container(client, type, kForeign);
    switch (type) {
    case API_CONTAINER_REGISTRATION:
    case API_CONTAINER_UNREGISTRATION:
    case API_CONTAINER_LIST:
        dispatch_container_registry(client, type, m, n);
        return false;
    case API_CONTAINER_REQUEST:
        // Reported before the worker starts, and again by the collector once the reply is in, so a
        // snapshot refresh overlapping the operation can be recognised as stale.
        api_container_activity();
        if (!api_worker_start(client, m, n)) {
            api_container_error_send(client.fd.get(), kUnavailable);
            return false;
        }
        // Set only after a successful start. It makes the collector send the reply as a container
        // answer, or a container error if the reply is not one.
        client.container_operation = true;
        return true;
    case API_CONTAINER_SNAPSHOT:
        // This message is deferred even when a snapshot is cached, unlike web route 13. Here
        // wants_109 is set as well, which tells this waiter apart from one that came through the
        // web route.
        api_reactor().last_interest = api_now_ms();
        client.wants_snapshot = true;
        client.wants_109 = true;
        return true;
    default: // 34
        // A length of 2 is the bare type. Anything longer starts no worker and gets the same
        // refusal as a failed start.
        if (n == 2 && api_worker_start(client, environment_request, sizeof environment_request)) {
            client.environment_directory = true;
            return true;
        }
        api_command_answer_send(client.fd.get(), 1, nullptr, 0, kUnavailable,
                                std::strlen(kUnavailable));
        return false;
    }
}

bool is_list_request(uint16_t type) {
    return type == API_BACKEND_LIST || type == API_ENDPOINT_LIST || type == API_LOG_LIST ||
           type == API_CONTENT_TYPE_LIST || type == API_OPENER_LIST;
}

// Keep these numbers in step with the cases in build() behind api_command_args: one listed only
// here would be answered as an invalid command, one listed only there would never reach it.
bool is_command_request(uint16_t type) {
    switch (type) {
    case 10:
    case 11:
    case 13:
    case 14:
    case 16:
    case 17:
    case 19:
    case 20:
    case 22:
    case 23:
        return true;
    default:
        return false;
    }
}

// True when the answer is deferred: the command waits for a managed service to stop.
bool dispatch_command(ApiClient& client, const uint8_t* m, uint64_t n) {
    std::vector<std::string> args;
    if (!api_command_args(m, n, args)) {
        send_failure(client.fd.get(), "Invalid command request.\n");
        return false;
    }
    // The result is inverted because service_command_run returns false while the command is still
    // waiting, whereas this function returns true for a deferred answer.
    return !service_command_run(client, std::move(args));
}

bool dispatch_body_channel(ApiClient& client, const ApiUiRequest& request) {
    const auto* body = reinterpret_cast<const uint8_t*>(request.body.data());
    uint16_t inner = api_message_type(body, request.body.size());
    // The body is itself a message with its own type, and the size test makes sure that both type
    // bytes are there. Types 31 to 33 are answered at once; other bodies go to a worker.
    if (request.body.size() >= 2 && inner >= 31 && inner <= 33) {
        // The container registry operations answer here with their whole answer as the body.
        ByteBuffer answer;
        if (!daemon_container_registry_request(body, request.body.size(), answer)) {
            api_ui_text_send(client.fd.get(), 500, "The container registry request failed.\n");
            return false;
        }
        UiResponse response;
        response.status = 200;
        response.body_kind = UI_BODY_BINARY;
        response.body = std::move(answer);
        api_ui_response_send(client.fd.get(), &response);
        return false;
    }
    api_container_activity();
    // No mark is set on the client here, unlike in dispatch_container, so the collector can pass
    // the worker's status and bytes on as a plain binary web response.
    if (!api_worker_start(client, body, request.body.size())) {
        api_ui_text_send(client.fd.get(), 503, "Could not start the container provider.\n");
        return false;
    }
    return true;
}

bool dispatch_snapshot_route(ApiClient& client) {
    // Interest is noted whether or not a snapshot is cached, so a client served from the cache
    // counts too.
    api_reactor().last_interest = api_now_ms();
    if (api_snapshot_cached()) {
        api_snapshot_answer_send(client);
        return false;
    }
    client.wants_snapshot = true;
    return true;
}

// The web routes answered at once: the handler fills a captured response preset to 500, text.
void dispatch_captured_route(const ApiClient& client, const ApiUiRequest& request) {
    UiResponse response;
    response.status = 500;
    response.body_kind = UI_BODY_TEXT;
    const char* query = request.query.c_str();
    const auto* body = reinterpret_cast<const uint8_t*>(request.body.data());
    switch (request.route) {
    case 1: {
        // Starts as an empty string, so the comparison below has a terminated string even if the
        // query has no such parameter.
        char web[8] = "";
        http_query_get(query, "web", web, sizeof web);
        overview_request(response, std::strcmp(web, "1") == 0);
        break;
    }
    case 2:
        log_request(response, query);
        break;
    case 6:
        folder_listing_request(response, query);
        break;
    case 14:
        icon_serve_web_icon(query, response);
        break;
    default:
        // Routes 11 and 12 end here, told apart by the flag. A route added to the captured group
        // in dispatch_ui without its own case above would land here too.
        layout_storage_request(response, request.route == 12, body, request.body.size());
        break;
    }
    // A handler may leave the status at 0, which is no usable status for the client, so it goes
    // out as 500.
    if (response.status == 0) response.status = 500;
    api_ui_response_send(client.fd.get(), &response);
}

// Route 4 starts commands and a unit: it runs on a worker and the reactor answers it later.
bool dispatch_create_route(ApiClient& client, const ApiUiRequest& request) {
    if (api_worker_start_backend_create(client, request.query.c_str())) return true;
    api_ui_text_send(client.fd.get(), 503, kNoWorker);
    return false;
}

// Message 27 installs or removes an app, which may wait on sudo or a stopping service.
bool dispatch_bundled_app(ApiClient& client, const uint8_t* m, uint64_t n) {
    if (api_worker_start_bundled_app(client, m, n)) return true;
    // Message 27 is not a web route, so a failed start is reported as a command answer, where
    // route 4 sends a web text with status 503.
    send_failure(client.fd.get(), kNoWorker);
    return false;
}

// Route 7 waits (deferred, answered as 107 by the reactor) or answers at once.
bool dispatch_change_route(ApiClient& client, const ApiUiRequest& request) {
    UiResponse response;
    response.status = 500;
    response.body_kind = UI_BODY_TEXT;
    // True means the client now waits for a change; the local response is then discarded and the
    // mark below fixes the form of the later answer.
    if (change_request(client, request.query.c_str(), response)) {
        client.answer_as_107 = true;
        return true;
    }
    if (response.status == 0) response.status = 500;
    api_ui_response_send(client.fd.get(), &response);
    return false;
}

bool dispatch_ui(ApiClient& client, const uint8_t* m, uint64_t n) {
    ApiUiRequest request;
    std::string error;
    if (!api_ui_request_decode(m, n, request, error)) {
        api_ui_text_send(client.fd.get(), 400, "invalid UI API request\n");
        return false;
    }
    // Decided before the route switch because these two routes do not pass through
    // dispatch_container and its checks. A guest is refused first, whoever the peer is.
    bool container_route = request.route == 9 || request.route == 13;
    if (container_route && daemon_settings().container_guest) {
        api_ui_text_send(client.fd.get(), 403, (std::string(kGuest) + "\n").c_str());
        return false;
    }
    // Routes 9 and 13 carry container messages: the same peer check applies.
    if (container_route && !api_peer_may_manage_containers(client)) {
        api_ui_text_send(client.fd.get(), 403, (std::string(kForeign) + "\n").c_str());
        return false;
    }
    switch (request.route) {
    case 9:
        return dispatch_body_channel(client, request);
    case 13:
        return dispatch_snapshot_route(client);
    case 7:
        return dispatch_change_route(client, request);
    case 3:
        // The control request waits for systemctl, sudo and the update server: its own
        // worker answers.
        return control_request_start(client, request.query, request.body);
    case 4:
        return dispatch_create_route(client, request);
    case 1:
    case 2:
    case 6:
    case 11:
    case 12:
    case 14:
        dispatch_captured_route(client, request);
        return false;
    // Every route of the web interface has its handler above; any other is refused.
    default:
        api_ui_text_send(client.fd.get(), 400, "unsupported UI API route\n");
        return false;
    }
}

} // namespace

// A peer whose user id could not be determined is refused. With the daemon running as user 1000,
// peers 1000 and 0 pass and 1001 does not.
bool api_peer_may_manage_containers(const ApiClient& client) {
    return client.peer_uid_known && (client.peer_uid == geteuid() || client.peer_uid == 0);
}

bool api_dispatch(ApiClient& client, const uint8_t* frame, uint64_t frame_length) {
    // Six bytes are the prefix plus the two-byte type, which leaves n at 2 or more below. A
    // shorter frame gets no answer at all, since its type cannot be read.
    if (!frame || frame_length < 6) return false;
    const uint8_t* m = frame + 4;
    uint64_t n = frame_length - 4;
    uint16_t type = api_message_type(m, n);
    // Relies on the container types being consecutive: a new type placed between these two bounds
    // would end in the default case of dispatch_container.
    if (type >= API_CONTAINER_REGISTRATION && type <= API_CONTAINER_SNAPSHOT)
        return dispatch_container(client, type, m, n);
    if (is_list_request(type)) {
        registry_list_request(client.fd.get(), m, n);
    } else if (is_command_request(type)) {
        return dispatch_command(client, m, n);
    } else if (type == API_BUNDLED_APP_REQUEST) {
        return dispatch_bundled_app(client, m, n);
    } else if (type >= API_RESOURCE_GET && type <= API_RESOURCE_REMOVE) {
        registry_resource_request(client.fd.get(), m, n);
    } else if (type == API_OPENER_QUERY) {
        file_opener_request(client.fd.get(), m, n);
    } else if (type == API_UI_REQUEST) {
        return dispatch_ui(client, m, n);
    } else {
        // An unknown type is still answered, so its client is not left waiting.
        send_failure(client.fd.get(), kUnsupported);
    }
    return false;
}
