// The documents that clients render: provider objects, workspace summaries, capabilities,
// runtime descriptors and the web form of the snapshot. Members are added in the order that
// clients show them; the document encoder sorts keys only on the wire.
#pragma once

#include "common/value_tree.h"
#include "containers/container_host.h"
#include "containers/container_record.h"

#include <cstddef>
#include <cstdint>

// What the documents need to know of one runtime provider.
struct ContainerProviderView {
    const char* id;           // "docker"
    const char* display_name; // "Docker"
    const char* runtime_kind; // shown as runtimeKind
    const char* architecture; // the machine name of the running kernel, or ""
    uint8_t limited;          // a limited provider allows no live mounts
};

// The base image that a descriptor describes when none is given.
constexpr const char* container_default_base_image = "debian:trixie";

// Sets the member to the text as a string, every byte that starts no character replaced.
bool value_object_set_text(ValueNode* object, const char* key, const char* text);

ValueNode* container_capabilities(bool managed, bool live_mounts_allowed);

// The operating system that a base image reference names. The buffers get at most size - 1
// bytes and a NUL.
constexpr size_t container_os_text_size = 512;
void container_os_from_base_image(const char* reference, char name[container_os_text_size],
                                  char version[container_os_text_size]);

ValueNode* container_runtime_descriptor(const ContainerProviderView& provider, const char* os_name,
                                        const char* os_version);
// What the Linux host's slot 46 answers: the system of the base image (the default one when
// none is given) on the kernel's architecture.
ValueNode* container_runtime_descriptor_linux(const ContainerProviderView& provider,
                                              const char* base_image);
// Slot 46; a host without it gets a descriptor of the provider's display name on "Linux".
ValueNode* ctrhost_runtime_descriptor(const ContainerHost& host, const char* provider_id,
                                      const char* base_image);

// The provider object of the snapshot. `status` and `detail` are the engine check's;
// `setup_url` is the address of the runtime's setup instructions.
ValueNode* container_provider_object(const ContainerHost& host,
                                     const ContainerProviderView& provider, const char* status,
                                     const char* detail, const char* setup_url);

// The command line that opens a shell in a container; a new text or null.
using ContainerShellCommand = char* (*)(void* context, const ContainerRecord& record,
                                        const char* shell);

struct ContainerSummarySource {
    const ContainerHost* host;
    ContainerProviderView provider;
    ContainerShellCommand shell_command;
    void* shell_context;
};

// One workspace summary; `state` is the container's state document (null when it has none).
ValueNode* container_workspace_summary(const ContainerSummarySource& source,
                                       const ContainerRecord& record, const ValueNode* state,
                                       const char* runtime_state, const char* support_detail);

// Turns the workspaces into the form the web interface fetches: definitions, mounts and data
// are dropped and icon bytes become icon addresses. `icon_folder` is the existing web icon
// folder, or null when it could not be made: the addresses are given all the same. Each icon
// file is written whole under a temporary name through host slot 41 and then renamed into
// place through slot 32, so a reader never finds half an icon; a temporary file that could not
// be renamed is removed through slot 30. False when memory ran out.
bool container_snapshot_web_form(const ContainerHost& host, const char* icon_folder,
                                 ValueNode* workspaces);
