// The image inventory of one runtime of the Windows host: its images, whether anything of the
// host still names each one, and which of them may be deleted.
#pragma once

#include "windows/containers/winctr_image_inventory.h"

#include <vector>

struct ContainerHostContext;

// Kind 1 (wslc.exe) or 2 (docker.exe); `excluded` is a container id whose folder does not
// count (compared without regard to case), or null. On failure the list is empty.
bool ctrhost_image_inventory(ContainerHostContext* context, int kind, const char* excluded,
                             std::vector<ImageInventoryEntry>& out);
// Listed, unused and of the host's own families.
bool ctrhost_image_deletable(const std::vector<ImageInventoryEntry>& entries,
                             const char* reference);
// The reference text of the container folders under `containers_folder`; false when the
// folder could not be enumerated (a missing folder is no containers) or a Dockerfile is
// unreadable.
bool ctrhost_image_references(const char* containers_folder, const char* excluded,
                              std::string& out);
