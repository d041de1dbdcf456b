// Engine functions that the container operations call but that live with the build, state and
// storage work. Until those modules are linked in, the defaults in container_operations_jobs.cpp
// answer "not available" (weak symbols: a module that defines one of these replaces them).
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

struct ValueNode;
struct ContainerRecord;

// Sets the container's transient state and starts its build job through host slot 24; the
// source id is set for a duplicate, the provider for a runtime change. False with a message
// when no job was started (the transient state is then removed again).
bool container_build_start(const ContainerHost& host, const char* id, const char* source_id,
                           const char* new_provider_id, const char* transient_state,
                           ByteBuffer* error);

// The Dockerfile with the support lines that it lacks appended, as a new text (free() it); null
// with the instructions to add them in `error` when it must not be changed.
char* dockerfile_ensure_support(const char* text, bool force_instructions, ByteBuffer* error);

// The detail record of one container: its workspace summary with every state-dependent member
// filled. Null when it cannot be made; the snapshot then shows the plain summary.
ValueNode* container_detail(const ContainerHost& host, const ContainerRecord& record);

// Adds mounts, persistentData, definition and buildProgress of an owned container to `detail`;
// false when its Dockerfile cannot be read.
bool container_definition_summary(const ContainerHost& host, const ContainerRecord& record,
                                  ValueNode* detail);

// containerStorage, cleanContainerStorage and cleanContainerBuildCache.
bool container_storage_request(const ContainerHost& host, const ValueNode* arguments,
                               ValueNode* result, const char* operation, ByteBuffer* error);

// The same functions as a table, so that a caller (a test, another host) can put its own in.
struct ContainerJobs {
    bool (*build_start)(const ContainerHost& host, const char* id, const char* source_id,
                        const char* new_provider_id, const char* transient_state,
                        ByteBuffer* error);
    char* (*ensure_support)(const char* text, bool force_instructions, ByteBuffer* error);
    ValueNode* (*detail)(const ContainerHost& host, const ContainerRecord& record);
    bool (*definition_summary)(const ContainerHost& host, const ContainerRecord& record,
                               ValueNode* detail);
    bool (*storage_request)(const ContainerHost& host, const ValueNode* arguments,
                            ValueNode* result, const char* operation, ByteBuffer* error);
};

// The functions above, as linked into this program.
const ContainerJobs& container_jobs_linked();
