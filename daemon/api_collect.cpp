// Turning a finished worker's result into the answer its client waits for.
#include "common/api_messages.h"
#include "common/hash.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "daemon/api_answer.h"
#include "daemon/api_worker.h"
#include "daemon/daemon_settings.h"
#include "daemon/quernssh_endpoints.h"
#include "daemon/service_command_wait.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

enum class PipeRead { pending, done, failed };

const char* const kUnanswered = "The daemon could not finish the request.";

// At most 32 reads of up to 8192 bytes per call, so one worker cannot hold the loop.
PipeRead read_worker_pipe(ApiClient& client) {
    uint8_t chunk[8192];
    for (int i = 0; i < 32; ++i) {
        ssize_t n = read(client.worker_pipe.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            --i;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PipeRead::pending;
        if (n < 0) return PipeRead::failed;
        if (n == 0) {
            client.worker_pipe.reset();
            client.pipe_end = true;
            return PipeRead::done;
        }
        if (client.worker_output.length + static_cast<uint64_t>(n) > API_MAX_FRAME)
            return PipeRead::failed;
        if (!bytebuf_append(client.worker_output, chunk, static_cast<uint64_t>(n)))
            return PipeRead::failed;
    }
    return PipeRead::pending;
}

// A usable snapshot lists its workspaces and carries no error.
bool snapshot_document_valid(const std::string& document) {
    if (document.empty()) return false;
    ValueNode* root =
        qrwv_decode(reinterpret_cast<const uint8_t*>(document.data()), document.size());
    if (!root) return false;
    bool valid = false;
    if (root->kind == ValueKind::Object) {
        const ValueNode* workspaces = value_object_get(root, "workspaces");
        valid =
            workspaces && workspaces->kind == ValueKind::Array && !value_object_get(root, "error");
    }
    value_free(root);
    return valid;
}

void cache_snapshot(ApiReactor& reactor, uint32_t status, const uint8_t* reply, uint64_t length) {
    ApiContainerAnswer answer;
    std::string error;
    bool valid = status == 200 && length >= API_CONTAINER_ANSWER_SIZE &&
                 api_message_type(reply, length) == API_ANSWER_CONTAINER &&
                 bytebuf_load_u32(reply + 2) == 0 &&
                 api_container_answer_decode(reply, length, answer, error) &&
                 snapshot_document_valid(answer.snapshot);
    if (valid) {
        bool same = reactor.snapshot.length == answer.snapshot.size() &&
                    std::memcmp(reactor.snapshot.c_str(), answer.snapshot.data(),
                                answer.snapshot.size()) == 0;
        if (!same) {
            ByteBuffer copy;
            if (bytebuf_append(copy, answer.snapshot.data(), answer.snapshot.size())) {
                reactor.snapshot = std::move(copy);
                reactor.snapshot_stamp = hash_bytes(reactor.snapshot.data, reactor.snapshot.length);
            } else {
                valid = false;
            }
        }
    }
    reactor.snapshot_failed = !valid;
    reactor.last_refresh = api_now_ms();
}

// A daemon request's worker sent its finished answer; without one the client hears that the
// request ended unanswered, in the answer type it waits for.
void worker_answer_send(const ApiClient& client, uint32_t status, const uint8_t* reply,
                        uint64_t length) {
    int fd = client.fd.get();
    if (status == 200 && api_message_type(reply, length) == client.worker_answer) {
        api_message_send(fd, reply, length);
        return;
    }
    if (client.worker_answer == API_ANSWER_COMMAND)
        api_command_answer_send_text(fd, 1, "", std::string(kUnanswered) + "\n");
    else
        api_ui_text_send(fd, 500, (std::string(kUnanswered) + "\n").c_str());
}

void answer_client(ApiClient& client, uint32_t status, const uint8_t* reply, uint64_t length) {
    ApiReactor& reactor = api_reactor();
    int fd = client.fd.get();
    // What the worker changed is published before its client hears of it.
    if (daemon_settings().endpoints_changed.exchange(false)) sshpub_endpoints_publish_host();
    if (client.worker_answer != 0) {
        worker_answer_send(client, status, reply, length);
        return;
    }
    if (!client.deferred_command.empty()) {
        // Answered here only when the waiting thread's report could not be read.
        service_command_resume(client, status == 200 ? 500 : status, reply, length);
        return;
    }
    if (client.internal_discovery) {
        // A container change since the refresh began makes its result stale; but while no
        // snapshot is cached the waiters would otherwise wait for a quiet moment, so the
        // first result is kept and another refresh is made due at once.
        bool current = client.activity_at_request == reactor.container_activity;
        if (current || !api_snapshot_cached()) cache_snapshot(reactor, status, reply, length);
        if (!current) reactor.last_refresh = 0;
        return;
    }
    if (client.container_operation) {
        bool ok = status == 200 && length >= API_CONTAINER_ANSWER_SIZE &&
                  api_message_type(reply, length) == API_ANSWER_CONTAINER;
        if (ok)
            api_message_send(fd, reply, length);
        else
            api_container_error_send(fd, "The container provider did not answer.");
        api_container_activity();
        return;
    }
    if (client.environment_directory) {
        if (status == 200 && length >= 48 && std::memcmp(reply, "QHED", 4) == 0) {
            api_message_send(fd, reply, length);
        } else {
            const char* text = "The container provider could not resolve registered environments.";
            api_command_answer_send(fd, 1, nullptr, 0, text, std::strlen(text));
        }
        return;
    }
    UiResponse response;
    response.status = status;
    response.body_kind = UI_BODY_BINARY;
    if (length) bytebuf_append(response.body, reply, length);
    api_ui_response_send(fd, &response);
    api_container_activity();
}

void discovery_failed() {
    api_reactor().snapshot_failed = true;
    api_reactor().last_refresh = api_now_ms();
}

bool collect(ApiClient& client) {
    if (client.worker_pipe) {
        PipeRead state = read_worker_pipe(client);
        if (state == PipeRead::pending) return false;
        if (state == PipeRead::failed) {
            client.worker_pipe.reset();
            client.worker_pending = 0;
            // A result that cannot be collected is answered as a worker that said nothing.
            if (client.internal_discovery)
                discovery_failed();
            else
                answer_client(client, 500, nullptr, 0);
            return true;
        }
    }
    client.worker_pending = 0;
    const ByteBuffer& output = client.worker_output;
    uint32_t status = output.length >= 4 ? bytebuf_load_u32(output.data) : 500;
    const uint8_t* reply = output.length >= 4 ? output.data + 4 : nullptr;
    uint64_t length = output.length >= 4 ? output.length - 4 : 0;
    if (!client.deferred_command.empty())
        return service_command_resume(client, status, reply, length);
    answer_client(client, status, reply, length);
    return true;
}

} // namespace

bool container_provider_collect(ApiClient& client) {
    try {
        return collect(client);
    } catch (const std::bad_alloc&) {
        // The result is lost; the waiting client hears why, and the daemon goes on.
        if (client.internal_discovery)
            discovery_failed();
        else
            api_out_of_memory_send(client, api_client_answer_type(client));
        client.worker_pending = 0;
        return true;
    }
}
