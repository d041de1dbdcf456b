// The Windows host's container state: the workspaces it knows (WSL distributions and
// containers), the host table that the shared engine calls, the locks that serialise runtime
// work and guard the state documents, the cached snapshot with its generation, and the
// discovery worker that keeps the workspace list current.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"
#include "windows/containers/winctr_process_win32.h"

#include <atomic>
#include <cstdint>
#include <windows.h>

struct ValueNode;
struct ContainerHostContext;

// The host's in-process registry request function: the answer is allocated by the callee
// (malloc) and freed by the caller.
using CtrRegistryCallback = bool (*)(void* context, const uint8_t* request, uint64_t length,
                                     uint8_t** answer, uint64_t* answer_length);
// Writes one QuernSSH endpoint-names file by name; the host gives its own writer.
using CtrEndpointsWriter = bool (*)(const char* file_name, const char* text);

struct WorkspaceRecord {
    WorkspaceRecord* next;
    ContainerHostContext* owner;
    char* id;
    char* name;
    char* user;
    uint32_t uid;
    uint8_t present;
    uint8_t running;
    uint8_t managed;
    uint8_t owns_build_context;
    uint8_t self_modifying;
    char* build_context_path;
    void* bridge_manager; // the workspace's bridge to its daemon, once made
    std::atomic<int32_t> bridge_active;
    int kind; // WORKSPACE_* of winctr_snapshot_doc.h
    uint32_t cpus;
    uint32_t memory_mb;
    char* runtime_id; // the runtime's 64-character container ID, or ""
    ValueNode* apps;
    ByteBuffer endpoint_lines;
    ProcessRunner keep_alive;
};

struct ContainerHostContext {
    HANDLE stop_event; // the host's; not owned
    HANDLE wake_event; // auto-reset
    HANDLE worker;
    HANDLE job;
    CRITICAL_SECTION workspace_lock;
    CRITICAL_SECTION operation_lock;
    CONDITION_VARIABLE snapshot_changed;
    WorkspaceRecord* workspaces; // newest first
    void* forwarded_sockets;
    uint64_t forwarded_socket_count;
    uint8_t list_only;
    // Written by discovery and by host slot 1 on several threads.
    std::atomic<uint8_t> runtime_available[3];
    std::atomic<int32_t> discovery_pending;
    ContainerHost host;
    SRWLOCK state_lock;
    std::atomic<int32_t> busy;
    ByteBuffer snapshot;
    uint64_t generation;
    uint64_t last_request_ms;
    // Endpoint-names publication: numbers taken under the workspace lock, the file written
    // under the publish lock only for a number newer than the last one written.
    uint64_t publish_taken;
    uint64_t publish_written;
    CRITICAL_SECTION publish_lock;
    CtrEndpointsWriter endpoints_writer;
    std::atomic<uint64_t> passes; // discovery passes ended, for the host's diagnostics
};

constexpr uint64_t ctrhost_client_window_ms = 60000;
constexpr DWORD ctrhost_active_wait_ms = 5000;
constexpr DWORD ctrhost_bridge_wait_ms = 30000;

ContainerHostContext* ctrhost_create(HANDLE stop_event, CtrRegistryCallback callback,
                                     void* registry_context);
// The creator signals the stop event first; null is allowed.
void ctrhost_destroy(ContainerHostContext* context);
// Notes a client request; the snapshot generation (0 for none).
uint64_t ctrhost_request_discovery(ContainerHostContext* context);
void ctrhost_wake_discovery(ContainerHostContext* context);
// One pass over the distributions and both runtimes, under the operation lock.
void ctrhost_discovery_pass(ContainerHostContext* context);

// The registry callback kept for the record operations.
bool ctrhost_registry_call(const uint8_t* request, uint64_t length, uint8_t** answer,
                           uint64_t* answer_length);
uint64_t ctrhost_tick_ms();

// The workspace of a container id (caller holds the workspace lock), or null.
WorkspaceRecord* ctrhost_workspace_find(ContainerHostContext* context, const char* id);
// A new workspace at the head of the list (caller holds the workspace lock).
WorkspaceRecord* ctrhost_workspace_add(ContainerHostContext* context, int kind, const char* id);

// The 44 slots of the Windows host table.
void ctrhost_table_fill(ContainerHostContext* context, ContainerHost& host);
// The trampoline of thread-pool jobs.
void CALLBACK ctrhost_job_run(PTP_CALLBACK_INSTANCE instance, void* job);
