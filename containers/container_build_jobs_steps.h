// The steps of a build job that the replacement, the runtime change and the start-up recovery
// share. Private to the build job files.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_build_jobs.h"
#include "containers/container_host.h"

#include <string>
#include <vector>

struct ValueNode;

// A text value of any bytes (those that start no character replaced).
ValueNode* build_job_text_value(const char* text);
void build_job_set_state(const ContainerHost& host, const char* id, const char* member,
                         ValueNode* value);
// transientState removed, buildProgress "failed" with the detail, lastError the message.
void build_job_set_failed(const ContainerHost& host, const char* id, const char* detail,
                          const char* message);
bool build_job_run_list(const RuntimeProvider& provider, const std::vector<std::string>& arguments,
                        ByteBuffer* out);
bool build_job_rm_force(const RuntimeProvider& provider, const std::string& name);
std::string build_job_first_line_of(std::string text);
// Under the configuration lock; an empty configuration when there is none.
ValueNode* build_job_configuration_load(const RuntimeProvider& provider, const char* id);
// The final Dockerfile and the image with its declared volumes; `dockerfile` gets the text read.
bool build_job_build_image(const RuntimeProvider& provider, const BuildDescription& build,
                           std::string& dockerfile, ByteBuffer* error);
bool build_job_create_container(const ContainerHost* host, const RuntimeProvider& provider,
                                const BuildDescription& build, const char* name,
                                std::string& new_id, ByteBuffer* error);
// Reload, set realized, save.
bool build_job_store_realized(const RuntimeProvider& provider, const BuildDescription& build,
                              const char* dockerfile);

// What a runtime change did.
struct BuildConversion {
    std::vector<std::string> exported; // data ids whose volumes went into archives
    std::string new_id;
    bool old_stopped = false;
    bool started_new = false;
    bool changed = false;
    bool registered = false; // the record names the new runtime
};

// The runtime change: image built by the new runtime, data moved through archives, the old
// container removed only after the new one is registered.
bool build_job_convert(const ContainerHost& host, const RuntimeProvider& old_provider,
                       const RuntimeProvider& target, const BuildDescription& build,
                       BuildConversion& c, ByteBuffer* error);
