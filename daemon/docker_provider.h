// The "docker" runtime provider of the Linux host: its description, the engine check that
// decides whether it can be used (and learns the machine's limits on the way), the provider
// object of the runtime views, the support image, the image build of a container and the
// volumes that a built image declares.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_build_progress.h"
#include "containers/container_host.h"
#include "daemon/runtime_command.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct ValueNode;

const ProviderDescriptor& docker_provider_descriptor();
// The descriptor of an id (exact comparison), or null.
const ProviderDescriptor* docker_provider_find(const char* provider_id);

// The engine status; a copy is handed out.
struct DockerEngineStatus {
    uint64_t checked_at = 0; // monotonic milliseconds; 0: never
    char status[16] = "";    // "ready", "stopped", "failed", "notInstalled"
    char detail[1024] = "";
    int64_t cpus = 0;         // 0 when not reported
    int64_t memory_bytes = 0; // 0 when not reported
};
constexpr uint64_t docker_engine_cache_ms = 15000;
constexpr uint64_t docker_engine_command_limit_ms = 3000;
// Runs the check unless one was made less than 15 s ago (or when forced).
DockerEngineStatus docker_engine_check(bool force);
// Forgets the cached check (tests and "Check again").
void docker_engine_forget();

// `docker buildx version` succeeds; else the Buildx message with the client's version. Builds
// that pass --build-context ask this whatever the client's version: an older client without
// Buildx would otherwise fail with its own "unknown flag" text.
bool docker_buildx_present(std::string& message);

struct DockerEngineLimits {
    bool known = false;
    uint32_t max_cpus = 0;
    uint32_t max_memory_mb = 0;
    uint32_t default_cpus = 0;
    uint32_t default_memory_mb = 0;
};
DockerEngineLimits docker_engine_limits();

// Host slots 1, 2, 4 and 5.
bool ctrhost_provider_available_linux(void* context, const char* provider_id, int refresh,
                                      ByteBuffer* error);
HostLimits ctrhost_host_limits_linux(void* context, const char* provider_id);
bool ctrhost_provider_open_linux(void* context, const char* provider_id, const char* id,
                                 int report_build_progress, RuntimeProvider* out);
void ctrhost_provider_close_linux(void* context, RuntimeProvider* provider);

// The provider's private part of a RuntimeProvider.
struct RuntimeProviderContext {
    const ProviderDescriptor* descriptor = nullptr;
    char container_id[container_id_size] = "";
    uint8_t report_build_progress = 0;
    BuildProgressReporter progress{}; // the throttle of this build's progress reports
    char platform[32] = "";           // engine architecture, on first use
    bool platform_read = false;
    char* support_folder = nullptr; // once prepared
    char* support_dockerfile = nullptr;
    char** support_files = nullptr;
    uint64_t support_file_count = 0;
};

// Runs the client for the provider: "build" merges its streams, feeds the progress callback
// and, with a log descriptor, writes its output there as it comes (keeping a 1 MiB tail);
// other commands keep the streams apart. `out` receives standard output, then standard error
// when the exit status is not 0, or the error text when nothing ran. True on exit status 0.
bool docker_provider_run(RuntimeProviderContext& context, const char* const* arguments,
                         ByteBuffer* out, int log_fd);
// The build-progress callback (called with the RuntimeProviderContext) of builds that report it.
void docker_provider_set_progress_callback(CommandOutputFn callback);

// The runtime views' provider object (the cached check, not forced).
ValueNode* docker_provider_object();
// Provider choice on Linux: always "docker"; another given id is refused.
const char* container_provider_choose(const char* requested, ByteBuffer* error);

// The engine's architecture ("x86_64", "aarch64", ...), or null.
const char* docker_engine_platform(RuntimeProviderContext& context);

// The program's own folders (canonical): the registry folder, the API socket, the runtime
// folder and the product home, as far as they are known.
constexpr size_t own_folder_size = 4096;
size_t own_folders_list(char out[4][own_folder_size]);
// The container home: QUERNHAVEN_HOME ("~" expanded) or $HOME/.local/state/quernhaven.
std::string container_home_folder();

// Provider slot 4: whether the path includes or lies inside one of the program's own folders.
bool docker_provider_overlaps_own_folders(void* context, const char* path);
// Provider slot 15: the build context copied to <container folder>/Runtime/StagedBuildContext
// (a new path), after the checks of a registered outside context; null with a message line.
char* provider_stage_build_context_linux(void* context, const BuildDescription* build,
                                         ByteBuffer* error);

// Provider slots 13 and 16.
bool provider_prepare_helpers_linux(void* context, const char* helpers_folder);
bool provider_support_resources_linux(void* context, SupportResources* out);

// The image's `Config` object, or null.
ValueNode* docker_image_config(const RuntimeProvider& provider, const char* image);
// Builds the support image unless its label already carries the digest of its inputs.
bool docker_support_image_ensure(const RuntimeProvider& provider, bool& built, ByteBuffer* output);
// The digest of the support folder's files: names and file digests in byte order of names.
bool docker_support_digest(const SupportResources& resources, char out[65]);

// What an image build of one container needs.
struct DockerBuildInputs {
    const char* container_id = "";
    const char* container_folder = "";
    const char* context_folder = ""; // the (staged) build context
    const char* image_tag = "";
};
constexpr uint64_t docker_build_output_tail = 1048576;
// How the Linux provider runs a build for the shared image-build steps: build.log written as the
// output comes, Buildx asked for when --build-context is passed.
struct ContainerBuildRunner;
const ContainerBuildRunner& docker_build_runner();
// Writes Dockerfile.quernhaven and runs the build; its output goes to build.log as it comes
// and its last 1 MiB into `output`. False with a message in `output` on failure.
bool docker_image_build(const RuntimeProvider& provider, const DockerBuildInputs& inputs,
                        const char* dockerfile_text, ByteBuffer* output);
// Records the built image's declared volumes in the configuration; null or a message.
const char* docker_image_volumes_record(const RuntimeProvider& provider, const char* container_id,
                                        const char* image);
