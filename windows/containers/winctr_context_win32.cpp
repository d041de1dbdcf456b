/*
 * Creates and destroys the host context and runs the worker thread that keeps its workspace list
 * current. The worker makes a discovery pass when a client asked within the last 60 seconds or a
 * pass is pending, then sleeps on the stop and wake events. Client requests renew that time and
 * wake the worker when it may be in a long sleep. The records form one linked list under the
 * workspace lock; the context owns them and frees them only after the worker has ended.
 */
#include "windows/containers/winctr_context_win32.h"

#include "common/value_tree.h"
#include "windows/containers/winctr_engine_win32.h"
#include "windows/containers/winctr_forward_win32.h"
#include "windows/containers/winctr_snapshot_win32.h"
#include "windows/host/win_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The registry callback and its context, kept process-wide by the creation call.
std::atomic<CtrRegistryCallback> registry_callback{nullptr};
std::atomic<void*> registry_context{nullptr};

bool any_bridge_active(ContainerHostContext* context) {
    for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
        if (w->bridge_active.load() != 0) return true;
    }
    return false;
}

DWORD WINAPI discovery_worker(void* argument) {
    auto* context = static_cast<ContainerHostContext*>(argument);
    HANDLE handles[2] = {context->stop_event, context->wake_event};
    if (WaitForSingleObject(context->stop_event, 0) == WAIT_OBJECT_0) return 0;
    while (true) {
        EnterCriticalSection(&context->workspace_lock);
        uint64_t now = ctrhost_tick_ms();
        bool bridges = any_bridge_active(context);
        bool clients = now - context->last_request_ms < ctrhost_client_window_ms;
        LeaveCriticalSection(&context->workspace_lock);
        if (clients || context->discovery_pending.exchange(0) != 0) ctrhost_discovery_pass(context);
        // Five seconds between passes with clients, thirty with active bridges alone, otherwise no
        // limit until an event.
        DWORD wait = clients ? ctrhost_active_wait_ms : bridges ? ctrhost_bridge_wait_ms : INFINITE;
        DWORD woke = WaitForMultipleObjects(2, handles, FALSE, wait);
        // Index 0 is the stop event, and the lowest signalled index is reported, so stop wins over
        // wake. A wake alone makes no pass: it only sends the loop back to test for clients and
        // the pending mark.
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return 0;
        if (woke == WAIT_TIMEOUT && bridges) context->discovery_pending.store(1);
        if (WaitForSingleObject(context->stop_event, 0) == WAIT_OBJECT_0) return 0;
    }
}

// The record was built by placement new in allocated memory, so its destructor is called by hand
// before the free. The raw pointers are released first, as the destructor leaves them alone.
void workspace_free(WorkspaceRecord* workspace) {
    process_close(&workspace->keep_alive);
    std::free(workspace->id);
    std::free(workspace->name);
    std::free(workspace->user);
    std::free(workspace->build_context_path);
    std::free(workspace->runtime_id);
    value_free(workspace->apps);
    bytebuf_free(workspace->endpoint_lines);
    workspace->~WorkspaceRecord();
    std::free(workspace);
}

} // namespace

uint64_t ctrhost_tick_ms() {
    return GetTickCount64();
}

bool ctrhost_registry_call(const uint8_t* request, uint64_t length, uint8_t** answer,
                           uint64_t* answer_length) {
    CtrRegistryCallback callback = registry_callback.load();
    if (!callback) return false;
    return callback(registry_context.load(), request, length, answer, answer_length);
}

ContainerHostContext* ctrhost_create(HANDLE stop_event, CtrRegistryCallback callback,
                                     void* callback_context) {
    // The pair is process-wide: a later creation call replaces it for every context, and a null
    // callback makes ctrhost_registry_call return false.
    registry_callback.store(callback);
    registry_context.store(callback_context);
    void* memory = win_xmalloc(sizeof(ContainerHostContext));
    auto* context = new (memory) ContainerHostContext{};
    context->stop_event = stop_event;
    context->generation = 1;
    // Puts the last request exactly 60000 ms back, and the worker's test is `<`, so a new context
    // starts with no client.
    context->last_request_ms = ctrhost_tick_ms() - ctrhost_client_window_ms;
    InitializeCriticalSection(&context->workspace_lock);
    InitializeCriticalSection(&context->operation_lock);
    InitializeCriticalSection(&context->publish_lock);
    InitializeSRWLock(&context->state_lock);
    ctrhost_table_fill(context, context->host);
    ctrhost_engine_setup();
    InitializeConditionVariable(&context->snapshot_changed);
    // Stays signalled until one wait takes it, so a wake that arrives during a pass is not lost.
    context->wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    context->job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last job handle ends the processes still in the job; their own child processes
    // start outside it.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    bool ok = context->wake_event && context->job &&
              SetInformationJobObject(context->job, JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits);
    if (ok) context->worker = CreateThread(nullptr, 0, discovery_worker, context, 0, nullptr);
    if (!ok || !context->worker) {
        ctrhost_destroy(context);
        return nullptr;
    }
    return context;
}

void ctrhost_destroy(ContainerHostContext* context) {
    if (!context) return;
    // The worker leaves on the stop event, so this wait relies on the creator having signalled it.
    // A null worker means that creation failed half way.
    if (context->worker) {
        WaitForSingleObject(context->worker, INFINITE);
        CloseHandle(context->worker);
    }
    while (context->busy.load() != 0)
        Sleep(50);
    // Bridge managers and forwarded sockets end before the workspaces they point at.
    ctrhost_forwarders_destroy(context);
    while (WorkspaceRecord* workspace = context->workspaces) {
        context->workspaces = workspace->next;
        workspace_free(workspace);
    }
    if (context->job) CloseHandle(context->job);
    if (context->wake_event) CloseHandle(context->wake_event);
    DeleteCriticalSection(&context->workspace_lock);
    DeleteCriticalSection(&context->operation_lock);
    DeleteCriticalSection(&context->publish_lock);
    bytebuf_free(context->snapshot);
    context->~ContainerHostContext();
    std::free(context);
}

uint64_t ctrhost_request_discovery(ContainerHostContext* context) {
    if (!context) return 0;
    EnterCriticalSection(&context->workspace_lock);
    uint64_t now = ctrhost_tick_ms();
    // The same boundary as the worker's test: at 60000 ms it sees no client and may sleep without
    // limit, so it must be woken. The event can be set before the new time is stored, because the
    // worker reads that time under this lock.
    if (now - context->last_request_ms > ctrhost_client_window_ms - 1 || !context->snapshot.data) {
        SetEvent(context->wake_event);
    }
    context->last_request_ms = now;
    uint64_t generation = context->generation;
    LeaveCriticalSection(&context->workspace_lock);
    return generation;
}

void ctrhost_wake_discovery(ContainerHostContext* context) {
    if (context) SetEvent(context->wake_event);
}

WorkspaceRecord* ctrhost_workspace_find(ContainerHostContext* context, const char* id) {
    for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
        if (w->kind != 0 && w->id && id && std::strcmp(w->id, id) == 0) return w;
    }
    return nullptr;
}

// Every string field starts as an allocated copy, empty at least, so readers need no null test.
// The record stays out of listings until discovery sets `present`.
WorkspaceRecord* ctrhost_workspace_add(ContainerHostContext* context, int kind, const char* id) {
    void* memory = win_xmalloc(sizeof(WorkspaceRecord));
    auto* workspace = new (memory) WorkspaceRecord{};
    workspace->owner = context;
    workspace->kind = kind;
    workspace->id = win_xstrdup(id);
    workspace->name = win_xstrdup("");
    workspace->user = win_xstrdup(kind == 0 ? "workspace" : "root");
    workspace->build_context_path = win_xstrdup("");
    workspace->runtime_id = win_xstrdup("");
    workspace->cpus = 4;
    workspace->memory_mb = 8192;
    workspace->next = context->workspaces;
    context->workspaces = workspace;
    return workspace;
}
