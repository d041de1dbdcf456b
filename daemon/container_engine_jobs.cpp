/*
 * Binds the general container operations to the Docker provider and this host. One table hands out
 * the build start, the support image check, the detail and summary views and the storage requests;
 * small adapters add what those functions need from the daemon, such as the architecture, the
 * watch relay, the app views and the Docker endpoint. The start function registers the image
 * builder, the progress callback and the user id before it recovers builds.
 */
#include "daemon/container_engine_jobs.h"

#include "common/clock.h"
#include "common/daemon_paths.h"
#include "containers/container_build_jobs.h"
#include "containers/container_dockerfile.h"
#include "containers/container_image_build.h"
#include "containers/container_state.h"
#include "containers/container_storage.h"
#include "daemon/container_apps.h"
#include "daemon/container_host_linux.h"
#include "daemon/container_relay.h"
#include "daemon/docker_provider.h"
#include "daemon/runtime_command.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The source keeps the address of `host`, so the host must outlive it.
ContainerSummarySource summary_source(const ContainerHost& host) {
    static char architecture[MACHINE_ARCH_SIZE] = "";
    // The static initializer makes the architecture read happen once, even with several threads.
    // The buffer is static as well because the returned source points into it.
    static bool read = sys_machine_arch(architecture, sizeof architecture);
    (void)read;
    ContainerSummarySource source{};
    source.host = &host;
    source.provider = {"docker", "Docker", "docker", architecture, 0};
    return source;
}

// Kind 1 keeps (or starts) the container's watch relay, kind 2 ends it.
void watch_request(void*, int kind, const ContainerRecord& record, const char* runtime_name) {
    RelayRequest request;
    // Only kind 1 watches; each other value, not just 2, ends the watch.
    request.kind = kind == 1 ? relay_request_watch : relay_request_end_watch;
    request.descriptor = &docker_provider_descriptor();
    request.container_id = record.id;
    // A null name is sent as empty text.
    request.runtime_name = runtime_name ? runtime_name : "";
    relay_request_queue(std::move(request));
}

ValueNode* apps_read(void*, const ContainerRecord& record) {
    return container_apps_detail_read(record);
}

ValueNode* apps_view(void*, const ValueNode* apps, const ContainerRecord& record, bool watched) {
    return container_apps_view(apps, record, watched);
}

// The callbacks take no context and ignore their first argument. The source itself lives on the
// stack, just for this call.
ValueNode* detail(const ContainerHost& host, const ContainerRecord& record) {
    ContainerDetailSource source{};
    source.summary = summary_source(host);
    source.watch_request = watch_request;
    source.apps_read = apps_read;
    source.apps_view = apps_view;
    return container_detail(source, record);
}

bool storage(const ContainerHost& host, const ValueNode* arguments, ValueNode* result,
             const char* operation, ByteBuffer* error) {
    // The text is held in a local so that the pointer from c_str() stays valid during the request.
    std::string endpoint = docker_host_text();
    return container_storage_request(host, arguments, result, operation, endpoint.c_str(), error);
}

// The image build of the Docker provider, from the staged build context when it has one.
bool image_build(const RuntimeProvider& provider, const BuildDescription& build,
                 const char* dockerfile, ByteBuffer& output) {
    return container_image_build_described(provider, docker_build_runner(), build, dockerfile,
                                           output);
}

const char* volumes_record(const RuntimeProvider& provider, const char* id, const char* image) {
    return docker_image_volumes_record(provider, id, image);
}

void progress_output(void* argument, const ByteBuffer& output) {
    // The cast is unchecked: the argument has to be a RuntimeProviderContext. The monotonic clock
    // keeps progress times unaffected by changes to the system time.
    auto* context = static_cast<RuntimeProviderContext*>(argument);
    build_progress_callback(context->progress, output.data, output.length, time_monotonic_ms());
}

} // namespace

const ContainerJobs& daemon_container_jobs() {
    // The entries are matched by position, so their order must follow the fields of ContainerJobs.
    static const ContainerJobs jobs = {container_build_start, dockerfile_ensure_support, detail,
                                       container_definition_summary, storage};
    return jobs;
}

void daemon_container_jobs_start() {
    // Static because its address is handed over and must stay valid after this function returns.
    static const ContainerImageBuilder builder = {image_build, volumes_record};
    container_image_builder_set(&builder);
    docker_provider_set_progress_callback(progress_output);
    container_storage_set_uid(static_cast<long>(getuid()));
    container_build_recover(linux_container_host());
}

bool daemon_container_jobs_wait(uint64_t timeout_ms) {
    return container_build_jobs_wait(timeout_ms);
}
