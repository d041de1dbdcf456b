// Named-pipe forwarders: every app socket inside a workspace becomes a named pipe of the user,
// published to QuernSSH and relayed, one stream per client, over a bridge child inside the
// workspace. Bridge managers run on the process's default thread pool; every callback takes
// the manager's SRW lock and ends with a pump. Lock order: manager, then workspace.
#pragma once

#include "containers/relay_link.h"
#include "windows/containers/winctr_bridge_win32.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_forward.h"

#include <cstdint>
#include <windows.h>

struct BridgeManager;
struct PipeConnection;

struct ForwardedSocket {
    ForwardedSocket* next;
    WorkspaceRecord* workspace;
    char* socket_path;
    char* pipe_name; // "\\.\pipe\" + name, lower case
    BridgeManager* bridge_manager;
    uint8_t seen;
    uint8_t as_root;
    char* registered_runtime_id; // or null
};

struct BridgeManager {
    ForwardedSocket* node; // null for a workspace's own manager
    WorkspaceRecord* workspace;
    ContainerHostContext* context;
    char* socket_path;
    TP_CALLBACK_ENVIRON environment; // with the cleanup group: timer, wait, intercept jobs
    // Pipe and bridge I/O objects are closed one by one as their owners go, so they stay out
    // of the cleanup group.
    TP_CALLBACK_ENVIRON io_environment;
    PTP_CLEANUP_GROUP cleanup;
    PTP_TIMER timer;
    PTP_WAIT wait;
    PTP_CALLBACK_INSTANCE instance; // the callback holding the lock, if any
    HANDLE done_event;
    RelayLink link;
    PipeConnection* connections;
    PipeConnection* waiting;
    BridgeProcess* processes;
    BridgeProcess* current;
    int64_t live;
    int next_key;
    uint8_t listening;
    uint8_t closing;
    uint8_t app_manager;
    uint8_t as_root;
    uint8_t active;
    char* runtime_id;
    SRWLOCK lock;
};

// The workspace's apps (value-tree array), or null: the caller keeps its previous list.
ValueNode* ctrhost_app_list(WorkspaceRecord* workspace);
// The node of a socket (caller holds the workspace lock), made and published when new.
ForwardedSocket* ctrhost_forwarded_socket(WorkspaceRecord* workspace, const char* socket_path,
                                          bool as_root);

BridgeManager* bridge_manager_create(WorkspaceRecord* workspace, ForwardedSocket* node);
BridgeManager* bridge_manager_for_node(ForwardedSocket* node);
void bridge_manager_destroy(BridgeManager* manager);
// Under the manager's lock.
void bridge_manager_listen(BridgeManager* manager);
void bridge_manager_pump(BridgeManager* manager);

// A running container's own manager, watching its daemon (started by discovery).
BridgeManager* bridge_manager_for_workspace(WorkspaceRecord* workspace);
// Ends every node and manager of the context (teardown).
void ctrhost_forwarders_destroy(ContainerHostContext* context);
