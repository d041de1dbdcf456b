// The runtime providers of the Windows host: Docker Desktop's docker.exe ("docker") and
// wslc.exe ("wsl.container"), their capability bytes and slots, the support resources of the
// bootstrap folder beside the executable, and the helper files of installed apps.
#pragma once

#include "containers/container_build_progress.h"
#include "containers/container_host.h"

#include <cstdint>

struct ContainerHostContext;

struct WinProviderContext {
    ContainerHostContext* host;
    int kind;                 // 1 "wsl.container", 2 "docker"
    char* bootstrap_folder;   // "container-bootstrap" beside the executable
    char* support_dockerfile; // %LOCALAPPDATA%\QuernHaven\support-image-<docker|wslc>.Dockerfile
    char container_id[container_id_size];
    uint8_t report_build_progress;
    BuildProgressReporter progress;
};

// The support files, in their order.
extern const char* const winprov_support_files[7];

void winprov_fill(ContainerHostContext* host, int kind, const char* id, int report_build_progress,
                  RuntimeProvider& out);
void winprov_release(RuntimeProvider& provider);
// Whether the path lies inside the host's own folder or holds it (by final path names).
bool winprov_overlaps_own_folders(const char* path);
