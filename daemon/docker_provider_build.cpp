/*
 * Adapts the shared container image build to the Docker client. Build inputs are repacked and
 * handed to container_image_build together with a runner of two functions, one that runs the
 * client with a log descriptor and one that asks for Buildx. The image config and volume calls are
 * passed straight on to the shared code.
 */
#include "common/file_util.h"
#include "common/unique_fd.h"
#include "containers/container_image_build.h"
#include "daemon/docker_provider.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

ValueNode* docker_image_config(const RuntimeProvider& provider, const char* image) {
    return container_image_config(provider, image);
}

namespace {

// The cast is unchecked, so the provider's context must be a RuntimeProviderContext.
RuntimeProviderContext* ctx(const RuntimeProvider& provider) {
    return static_cast<RuntimeProviderContext*>(provider.context);
}

// The log gets every byte as it comes; memory keeps only the tail for messages.
bool run_build(const RuntimeProvider& provider, const char* const* arguments, const char* log_path,
               ByteBuffer* out) {
    // O_TRUNC drops the previous build's log, and O_NOFOLLOW refuses a link at that path.
    UniqueFd log(open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    ByteBuffer collected;
    bool ok = docker_provider_run(*ctx(provider), arguments, &collected, log.get());
    // Without a log descriptor the build still runs; whatever was collected in memory is then
    // written as the log afterwards.
    if (!log && collected.length) {
        file_write_atomic(log_path, collected.data, collected.length, 0600);
    }
    if (out) bytebuf_append(*out, collected.data, collected.length);
    return ok;
}

bool buildx_present(std::string& message) {
    return docker_buildx_present(message);
}

} // namespace

const ContainerBuildRunner& docker_build_runner() {
    // Being static, the runner outlives any build that holds the reference.
    static const ContainerBuildRunner runner = {run_build, buildx_present};
    return runner;
}

bool docker_image_build(const RuntimeProvider& provider, const DockerBuildInputs& inputs,
                        const char* dockerfile_text, ByteBuffer* output) {
    ContainerImageInputs shared;
    shared.container_id = inputs.container_id;
    shared.container_folder = inputs.container_folder;
    shared.context_folder = inputs.context_folder;
    shared.image_tag = inputs.image_tag;
    return container_image_build(provider, docker_build_runner(), shared, dockerfile_text, output);
}

const char* docker_image_volumes_record(const RuntimeProvider& provider, const char* container_id,
                                        const char* image) {
    return container_image_volumes_record(provider, container_id, image);
}
