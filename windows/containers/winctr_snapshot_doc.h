// The documents of the Windows host's container snapshot: the two provider objects, one
// summary per WSL distribution or container, and the status objects inside them. Built from
// plain views so that the same code serves the host and its tests.
#pragma once

#include <cstdint>

struct ValueNode;

enum : int {
    WORKSPACE_WSL_DISTRIBUTION = 0,
    WORKSPACE_WSL_CONTAINER = 1,
    WORKSPACE_DOCKER = 2,
};

// What a summary shows of one workspace.
struct WorkspaceView {
    const char* id = "";
    const char* name = "";
    const char* user = "";
    int kind = WORKSPACE_DOCKER;
    bool running = false;
    bool managed = false;
    bool owns_build_context = false;
    bool self_modifying = false;
    const char* build_context_path = ""; // the record's, or the container folder
    uint32_t cpus = 0;                   // already defaulted (4 and 8192)
    uint32_t memory_mb = 0;
    const char* runtime_id = "";
    const ValueNode* apps = nullptr;  // the app list last read, or none
    const ValueNode* state = nullptr; // the container's state document, or none
};

// The runtime's display name: "Docker", "WSL containers", else "The container runtime".
const char* winctr_provider_display_name(const char* provider_id);
// Kind 2 for "docker", 1 for "wsl.container", else 0.
int winctr_provider_kind(const char* provider_id);

ValueNode* winctr_status_object(const char* status, const char* detail);
// Kind 1 (WSL containers) or 2 (Docker).
ValueNode* winctr_provider_summary(int kind, bool available);
// The runtime descriptor of a container of the provider (host slot 46).
ValueNode* winctr_runtime_descriptor(const char* provider_id);
// A container workspace (kind 1 or 2); `runtime_available` is the last check of its runtime.
ValueNode* winctr_container_summary(const WorkspaceView& view, bool runtime_available);
// A WSL distribution (kind 0).
ValueNode* winctr_distribution_summary(const WorkspaceView& view);
// {"hostPlatform": "windows", "providers": [...], "workspaces": [...]}; takes both arrays.
ValueNode* winctr_snapshot_document(ValueNode* providers, ValueNode* workspaces);
