// Bridge links of the Windows host: `quernhaven-socket-bridge` started inside a WSL
// distribution or a container with its standard input and output on pipes of the host, the
// one-shot exchange over it, the two calls built on that (the daemon inside a container, the
// app manager of a distribution), and the bridge processes of the long-lived bridge managers.
#pragma once

#include "common/byte_buffer.h"
#include "windows/containers/winctr_bridge.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_process_win32.h"

#include <cstdint>
#include <windows.h>

struct BridgeManager;

// Starts (does not wait for) the bridge for `socket_path` in the workspace. A container
// without a runtime id starts nothing and fails.
bool bridge_child_start(WorkspaceRecord* workspace, const char* socket_path, bool as_root,
                        ProcessRunner* out);
// One stream, one request, one answer, on the caller's thread.
bool bridge_exchange(WorkspaceRecord* workspace, const char* socket_path, bool as_root,
                     const uint8_t* request, uint64_t length, BridgeSink sink, void* sink_context);
// Message 26 to the daemon inside a container (as root); the answer's status and body.
bool container_daemon_call(WorkspaceRecord* workspace, uint16_t route, const char* query,
                           const uint8_t* body, uint64_t body_length, uint32_t* status,
                           ByteBuffer* out_body);
// GET /api/backends from a distribution's app manager; the body on status 200.
bool wsl_backends_fetch(WorkspaceRecord* workspace, ByteBuffer* out_body);

// One bridge child of a bridge manager, driven by thread-pool I/O under the manager's lock.
struct BridgeProcess {
    BridgeProcess* next;
    BridgeManager* owner;
    ProcessRunner child;
    PTP_IO output_io; // the child's standard output
    PTP_IO input_io;  // the child's standard input
    OVERLAPPED read_overlapped;
    OVERLAPPED write_overlapped;
    uint8_t* read_buffer; // bridge_read_piece bytes
    ByteBuffer output;    // frames being written
    uint8_t read_pending;
    uint8_t write_pending;
    uint8_t in_callback;
    uint8_t stopping;
    uint8_t stop_gracefully;
};

// First call only; later calls only adjust the graceful flag. Caller holds the manager lock.
void bridge_process_stop(BridgeProcess* process, bool graceful);
// Frees the process once it is stopping and nothing is pending. Caller holds the manager lock.
void bridge_process_release(BridgeProcess* process);
