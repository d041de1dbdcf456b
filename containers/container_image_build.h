// The support image and a container's image build, written once for both hosts: every file
// and command goes through the runtime provider's slots, so the Linux daemon and the Windows
// host run the same steps against their own runtimes.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <string>

struct ValueNode;
struct BuildDescription;

// The image's `Config` object (slot 17 when the provider has it, else `image inspect`), or null.
ValueNode* container_image_config(const RuntimeProvider& provider, const char* image);
// The digest of the support folder's files: names and file digests in byte order of names.
// Names use "/" between parts; the provider joins them to paths (a null provider joins by "/").
bool container_support_digest(const RuntimeProvider* provider, const SupportResources& resources,
                              char out[65]);
// Builds the support image unless its label already carries the digest of its inputs.
bool container_support_image_ensure(const RuntimeProvider& provider, bool& built,
                                    ByteBuffer* output);

// How a host runs the build command: `run` sends its output to the log file as it comes and
// keeps the last 1 MiB in `out`; `buildx_present` (optional) tells whether the client can take
// --build-context, with the message when it cannot.
struct ContainerBuildRunner {
    bool (*run)(const RuntimeProvider& provider, const char* const* arguments, const char* log_path,
                ByteBuffer* out);
    bool (*buildx_present)(std::string& message);
};

// What an image build of one container needs.
struct ContainerImageInputs {
    const char* container_id = "";
    const char* container_folder = "";
    const char* context_folder = ""; // the (staged) build context
    const char* image_tag = "";
};
constexpr uint64_t container_build_output_tail = 1048576;

// Writes Dockerfile.quernhaven into the container folder (the support image made first when
// the text uses it, and the helpers' stage added when there are helpers) and runs the build.
// False with a message in `output` on failure.
bool container_image_build(const RuntimeProvider& provider, const ContainerBuildRunner& runner,
                           const ContainerImageInputs& inputs, const char* dockerfile_text,
                           ByteBuffer* output);
// The same from a build description, staging the build context first when the provider does.
bool container_image_build_described(const RuntimeProvider& provider,
                                     const ContainerBuildRunner& runner,
                                     const BuildDescription& build, const char* dockerfile_text,
                                     ByteBuffer& output);
// Records the built image's declared volumes in the configuration; null or a message.
const char* container_image_volumes_record(const RuntimeProvider& provider,
                                           const char* container_id, const char* image);
