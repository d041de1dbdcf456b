// publishSocket: a socket inside a running container becomes one of the user's forwarded named
// pipes, the same node (and pipe) that its app list would have made.
#include "windows/containers/winctr_container_request_win32.h"

#include "containers/container_record.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_forward_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/win_memory.h"

#include <cstring>

namespace {

int workspace_kind_of(const char* provider) {
    if (provider && std::strcmp(provider, "docker") == 0) return WORKSPACE_DOCKER;
    if (provider && std::strcmp(provider, "wsl.container") == 0) return WORKSPACE_WSL_CONTAINER;
    return -1;
}

} // namespace

char* ctrhost_socket_publish(void* c, const ContainerRecord& record, const char* socket_path,
                             ByteBuffer*) {
    auto* context = static_cast<ContainerHostContext*>(c);
    int kind = workspace_kind_of(record.provider);
    WorkspaceRecord* found = nullptr;
    EnterCriticalSection(&context->workspace_lock);
    for (WorkspaceRecord* w = context->workspaces; w && !found; w = w->next)
        if (w->kind == kind && w->present && w->running && w->id && _stricmp(w->id, record.id) == 0)
            found = w;
    LeaveCriticalSection(&context->workspace_lock);
    // The operation lock is held: discovery cannot drop the workspace meanwhile.
    ForwardedSocket* node = found ? ctrhost_forwarded_socket(found, socket_path, false) : nullptr;
    if (!node) return nullptr;
    EnterCriticalSection(&context->workspace_lock);
    char* pipe = win_xstrdup(node->pipe_name);
    LeaveCriticalSection(&context->workspace_lock);
    return pipe;
}
