// The engine functions that the container operations call, which live with the build, state
// and storage work, gathered in a table so that a host or a test can put its own in.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

struct ValueNode;
struct ContainerRecord;

// The build start and support lines (container_build_jobs.h, container_dockerfile.h), the detail
// record and definition summary (container_state.h) and the storage view (container_storage.h).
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
