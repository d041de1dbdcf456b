// The configuration document of a managed container: validating every part of it, the
// realized configuration that a build records, and the test that tells a rebuild is due.
//
// Validators give the first message that applies (a static text) or null, and change nothing.
#pragma once

#include "containers/container_host.h"

#include <cstdint>

struct ValueNode;

constexpr uint64_t container_configuration_list_limit = 128;
constexpr const char* container_project_guest_path = "/var/lib/quernhaven/project";

// The validated networkMode, useInit and restartPolicy (static texts).
struct ContainerRuntimeOptions {
    const char* network_mode = "bridge";
    uint8_t use_init = 1;
    const char* restart_policy = "no";
};

const char* container_configuration_validate(const RuntimeProvider& provider,
                                             const ValueNode* configuration);
const char* container_mounts_validate(const RuntimeProvider& provider, const ValueNode* mounts);
const char* container_runtime_options_validate(const ValueNode* configuration,
                                               ContainerRuntimeOptions& out);
const char* container_runtime_limits_check(bool supports_restart_policies,
                                           bool supports_host_networking,
                                           const ContainerRuntimeOptions& options);

// What a build adds to the configuration when it records what it used.
struct ContainerRealizedInputs {
    const char* dockerfile = "";
    uint32_t cpus = 0;                   // effective
    uint32_t memory_mb = 0;              // effective
    const char* build_context_path = ""; // empty when none
    bool self_modifying = false;
};

// The realized configuration: dockerfile, mounts, environment, publishedPorts, networkMode,
// useInit, restartPolicy, cpus, memoryInMB, buildContextPath, selfModifying. Options are the
// effective ones (defaults applied; an invalid one counts as its default). Null when memory
// ran out.
ValueNode* container_realized_make(const ValueNode* configuration,
                                   const ContainerRealizedInputs& inputs);
// Both values encode as QRWV and the encodings are the same bytes.
bool value_encodings_equal(const ValueNode* a, const ValueNode* b);
// No realized member yet, or one that differs from what a build would record now.
bool container_needs_rebuild(const ValueNode* configuration, const ContainerRealizedInputs& inputs);

// "containers/" + id + "/configuration", a new text (free() it); null when memory ran out.
char* container_configuration_key(const char* id);
