/*
 * Connects the portable pipe handler to the Windows host state. Each connection fills a fresh hook
 * table whose functions turn the context pointer back into the HostState, then hands it to
 * api_pipe_serve. Registry messages end in QuernHavenRegistryRequest on the state's registry path.
 */
#include "windows/host/api_pipe_win32.h"

#include "windows/containers/winctr_discovery_win32.h"
#include "windows/containers/winctr_http_routes.h"
#include "windows/host/api_pipe.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/registry_request.h"

#include <cstring>

namespace {

HostState& state_of(void* context) {
    return *static_cast<HostState*>(context);
}

// Copies the library's answer into the handler's buffer and returns the original to
// QuernHavenRegistryFree, whether or not the copy succeeded.
bool registry_request(void* context, const uint8_t* message, uint64_t length, ByteBuffer& answer) {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (!host_registry_callback(state_of(context), message, size_t(length), &bytes, &size))
        return false;
    bool copied = bytebuf_append(answer, bytes, size);
    QuernHavenRegistryFree(bytes);
    return copied;
}

} // namespace

bool host_registry_callback(HostState& state, const uint8_t* message, size_t length,
                            uint8_t** answer, size_t* answer_length) {
    // Only a result of exactly 1 counts as an answer.
    return QuernHavenRegistryRequest(state.registry_path, message, length, answer, answer_length) ==
           1;
}

void api_pipe_handle(PipeStream& stream, void* context) {
    // Zeroed, so container_request stays null unless it is set below, and the handler tests for
    // that.
    ApiPipeHooks hooks{};
    hooks.context = context;
    hooks.lock = [](void* c) { host_lock(state_of(c)); };
    hooks.unlock = [](void* c) { host_unlock(state_of(c)); };
    hooks.registry_request = registry_request;
    // Without a container host the handler answers that discovery is unavailable.
    if (state_of(context).containers)
        hooks.container_request = [](void* c, const uint8_t* message, uint64_t length,
                                     ByteBuffer& reply) {
            return ctrhost_pipe_request(state_of(c).containers, message, length, reply);
        };
    hooks.environment_directory = [](void* c, ByteBuffer& document) {
        ContainerHostContext* containers = state_of(c).containers;
        return containers ? ctrhost_environment_directory(containers, document)
                          : api_environment_directory_empty(document);
    };
    hooks.discovery_wake = [](void* c) { ctrhost_wake_discovery(state_of(c).containers); };
    hooks.allowlist_sync = [](void* c) { return sshpub_pipe_allowlist_sync(state_of(c)); };
    hooks.log = [](void* c, const char* text) { host_log_append(state_of(c).state_folder, text); };
    hooks.changed = [](void* c) { host_changed(state_of(c)); };
    // The table lives on this stack frame, which is enough because the connection is served
    // completely before the call returns.
    api_pipe_serve(stream, hooks);
}
