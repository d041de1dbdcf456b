// The container operation dispatcher: one parsed container request runs its operation against
// the host's tables and ends in one container reply, with the operation's result object and,
// for most operations, a snapshot of the whole container environment.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"
#include "containers/container_jobs.h"
#include "containers/container_record.h"
#include "containers/container_request.h"
#include "containers/container_state.h"
#include "containers/container_view.h"

#include <cstdint>
#include <mutex>

struct ValueNode;

// What the dispatcher needs beside the host table. Optional members may be null.
struct ContainerOperations {
    const ContainerHost* host = nullptr;
    // The plain workspace summaries and the provider object are made from this.
    ContainerSummarySource summary{};
    const char* setup_url = "";
    // Null: the engine functions as linked (container_jobs_linked).
    const ContainerJobs* jobs = nullptr;
    void* context = nullptr;
    // The snapshot's provider objects (an array, new). Without the hook, or when it answers
    // null, one is made from the summary's provider and host slot 1.
    ValueNode* (*provider_objects)(void* context) = nullptr;
    // Brings the support image of the opened runtime up to date; `built` tells whether it was
    // (re)built. On failure `output` explains why. Null: supportImage is refused.
    bool (*support_image_ensure)(void* context, const RuntimeProvider& provider, bool* built,
                                 ByteBuffer* output) = nullptr;
    // Publishes the containers' app endpoints for QuernSSH from the snapshot's workspaces.
    void (*publish_endpoints)(void* context, const ValueNode* workspaces) = nullptr;
    // The web icon folder, made when missing, as a new text; null when it cannot be made.
    char* (*web_icon_folder)(void* context) = nullptr;
    // Makes a socket inside the container reachable on the host: the host-side path as a new
    // text, or null with the reason in `error`. Null: publishSocket is refused.
    char* (*socket_publish)(void* context, const ContainerRecord& record, const char* socket_path,
                            ByteBuffer* error) = nullptr;
};

// One running operation: the form that every operation function shares.
struct ContainerOperationCall {
    const ContainerOperations* operations;
    const ContainerHost* host;
    const ContainerJobs* jobs;
    const ContainerRequest* request;
    ContainerRecord* record; // null for operations without a container
    ValueNode* result;       // starts as an empty object
    ByteBuffer* error;       // the first message wins
    ValueNode* document;     // list's configuration-only document replaces the snapshot
    bool no_snapshot;        // the configuration-only form makes none, even when refused
};

using ContainerOperationFunction = bool (*)(ContainerOperationCall& call);

struct ContainerOperationRow {
    const char* name;
    bool needs_container;
    bool snapshot;
    ContainerOperationFunction run; // null: not offered on this server
};

// The 31 rows, indexed by operation code.
const ContainerOperationRow& container_operation_row(uint16_t code);

// Parses, dispatches and writes answer 109. False only when memory ran out.
bool container_operation_run(const ContainerOperations& operations, const uint8_t* message,
                             uint64_t length, ByteBuffer& reply);

// The snapshot {providers, workspaces} as the common flow builds it; `web_form` turns the
// workspaces into their web form. Null when memory ran out.
ValueNode* container_snapshot_build(const ContainerOperations& operations, bool web_form);

// The operations of the table (container_operations_*.cpp).
bool container_op_list(ContainerOperationCall& call);
bool container_op_check_runtimes(ContainerOperationCall& call);
bool container_op_storage(ContainerOperationCall& call);
bool container_op_support_image(ContainerOperationCall& call);
bool container_op_create(ContainerOperationCall& call);
bool container_op_duplicate(ContainerOperationCall& call);
bool container_op_change_runtime(ContainerOperationCall& call);
bool container_op_rename(ContainerOperationCall& call);
bool container_op_start(ContainerOperationCall& call);
bool container_op_stop(ContainerOperationCall& call);
bool container_op_delete(ContainerOperationCall& call);
bool container_op_rebuild(ContainerOperationCall& call);
bool container_op_update_resources(ContainerOperationCall& call);
bool container_op_update_dockerfile(ContainerOperationCall& call);
bool container_op_update_configuration(ContainerOperationCall& call);
bool container_op_configure(ContainerOperationCall& call);
bool container_op_mount_folder(ContainerOperationCall& call);
bool container_op_unmount_folder(ContainerOperationCall& call);
bool container_op_choose_folder(ContainerOperationCall& call);
bool container_op_start_app(ContainerOperationCall& call);
bool container_op_stop_app(ContainerOperationCall& call);
bool container_op_restart_app(ContainerOperationCall& call);
bool container_op_app_logs(ContainerOperationCall& call);
bool container_op_publish_socket(ContainerOperationCall& call);
bool container_op_prepare_share(ContainerOperationCall& call);
bool container_op_begin_import(ContainerOperationCall& call);
bool container_op_cancel_import(ContainerOperationCall& call);
bool container_op_finish_import(ContainerOperationCall& call);

// An opened runtime, closed when the holder ends.
struct ContainerProviderHold {
    const ContainerHost& host;
    RuntimeProvider provider{};
    bool open = false;
    ContainerProviderHold(const ContainerHost& h, const char* provider_id,
                          const ContainerRecord* record)
        : host(h), open(ctrhost_provider_create(h, provider_id, record, 0, provider)) {}
    ContainerProviderHold(const ContainerProviderHold&) = delete;
    ContainerProviderHold& operator=(const ContainerProviderHold&) = delete;
    ~ContainerProviderHold() { close(); }
    void close() {
        if (open) ctrhost_provider_free(host, provider);
        open = false;
    }
};

// Shared by the operations.
constexpr const char* container_op_failed = "The container operation failed.";
constexpr const char* container_op_unmanaged =
    "This container is managed outside Quern Haven. Its Dockerfile and runtime cannot be "
    "changed here.";
constexpr const char* container_op_rebuilding = "The container is already rebuilding.";
bool container_op_require_managed(ContainerOperationCall& call);
// The command's output, trimmed, as the error; "The container operation failed." when nothing
// remains.
void container_op_output_error(ByteBuffer* error, const ByteBuffer& output);
// The state member transientState is a non-empty text.
bool container_op_is_transient(const ContainerHost& host, const ContainerRecord& record);
