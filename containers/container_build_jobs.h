// The long container job: build the image from the container's Dockerfile, create a runtime
// container from it, start it when it should run, register it, and replace the previous
// runtime container without losing it when anything fails. Creates, rebuilds, duplicates and
// runtime changes all end here; the job runs on a worker after the operation has replied, so
// every outcome goes to the container's state document.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"
#include "containers/container_record.h"

#include <cstdint>

// What one build knows about its container; texts are owned (free with
// container_build_description_clear).
struct BuildDescription {
    ContainerRecord record;
    char* container_folder;       // slot 12, created
    char* build_context_folder;   // slot 13, created unless the record names its own
    uint8_t custom_build_context; // the record names its own folder: never rewritten
    uint8_t self_modifying;       // record flags bit 3
    uint32_t cpus;                // effective
    uint32_t memory_mb;           // effective
    char image_tag[container_image_name_size];
    char existing_runtime_name[container_runtime_name_size]; // "" when the runtime has none
    uint8_t running;
};

void container_build_description_clear(BuildDescription& build);
// Fills the description for the record (copied) on the provider it builds with. False when a
// folder could not be made or memory ran out.
bool container_build_description_make(const ContainerHost& host, const ContainerRecord& record,
                                      const char* provider_id, const char* runtime_state,
                                      BuildDescription& out);

// The runtime-specific steps of a build, given by the host at start-up: building the image
// (its output collected, build.log written) and recording the volumes the image declares
// (null on success, else the message).
struct ContainerImageBuilder {
    bool (*image_build)(const RuntimeProvider& provider, const BuildDescription& build,
                        const char* dockerfile, ByteBuffer& output);
    const char* (*image_volumes_record)(const RuntimeProvider& provider, const char* id,
                                        const char* image);
};
// Registers the steps (kept by pointer; null clears them). Without them every build fails
// with the image-build message.
void container_image_builder_set(const ContainerImageBuilder* builder);

struct BuildJob {
    const ContainerHost* host;
    char id[container_id_size];
    char source_id[container_id_size]; // "" unless the job is a duplicate
    char* new_provider;                // a runtime change, or null
};

constexpr const char* container_build_not_started = "Could not start the container build.";
constexpr const char* container_build_failed = "The container build failed.";

// Marks the container as building (transientState tested and set in one step, so two starts
// race to one job) and hands the job to host slot 24. `transient_state` is "creating" or
// "rebuilding". False with the message when the container is already building or no worker
// could be started; the state then says so.
bool container_build_start(const ContainerHost& host, const char* id, const char* source_id,
                           const char* new_provider, const char* transient_state,
                           ByteBuffer* error);
// The rebuild operation's entry.
bool container_rebuild_request(const ContainerHost& host, const ContainerRecord& record,
                               ByteBuffer* error);
// The worker's entry (takes the job and frees it).
void container_build_job(void* job);
// Copies a duplicate's persistent data from the source into the new container's volume
// archives, under the runtime operation lock.
bool container_data_copy(const ContainerHost& host, const char* source_id, const char* new_id,
                         ByteBuffer* error);
// The whole build under the runtime operation lock; results go to the state document.
void container_build_run(const ContainerHost& host, const char* id, const char* new_provider);

// Jobs started by this process and not yet ended (for shutdown waits and start-up recovery).
uint64_t container_build_jobs_running();
bool container_build_job_live(const char* id);
// Waits until no job of this process runs, at most the time given (a shutdown gives 30 s);
// false when some still run. A job cut off is recovered at the next start.
bool container_build_jobs_wait(uint64_t timeout_ms);

// At start-up, before the first container request: every build marker without a live job of
// this process is cleared with the failure recorded, and a container parked as
// "<standard name>-replaced-<ms>" whose standard name is absent gets its name back.
void container_build_recover(const ContainerHost& host);
