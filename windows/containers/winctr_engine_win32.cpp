/*
 * Binds the shared container engine to one Windows host context. Setup hands the engine a
 * process-wide pair of image-build steps, while a request gets a fresh operations table on the
 * stack, goes through the shared dispatcher and ends with a snapshot rebuild. The table points
 * into the context rather than owning anything, and provider_objects casts its void pointer back
 * to that same context.
 */
#include "windows/containers/winctr_engine_win32.h"

#include "common/value_tree.h"
#include "containers/container_build_jobs.h"
#include "containers/container_image_build.h"
#include "windows/containers/winctr_container_request_win32.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/containers/winctr_snapshot_win32.h"

#include <mutex>

namespace {

// The Windows providers write build.log themselves for "build" as the output comes; the tail
// they keep is the output.
bool run_build(const RuntimeProvider& provider, const char* const* arguments, const char*,
               ByteBuffer* out) {
    return provider.provider_run && provider.provider_run(provider.context, arguments, out);
}

bool image_build(const RuntimeProvider& provider, const BuildDescription& build,
                 const char* dockerfile, ByteBuffer& output) {
    // Docker Desktop and wslc.exe both carry Buildx, so --build-context needs no check.
    static const ContainerBuildRunner runner = {run_build, nullptr};
    return container_image_build_described(provider, runner, build, dockerfile, output);
}

const char* volumes_record(const RuntimeProvider& provider, const char* id, const char* image) {
    return container_image_volumes_record(provider, id, image);
}

// The flag is reported even when the call fails, and a caller that doesn't need it may pass null.
bool support_image(void*, const RuntimeProvider& provider, bool* built, ByteBuffer* output) {
    bool made = false;
    bool ok = container_support_image_ensure(provider, made, output);
    if (built) *built = made;
    return ok;
}

ValueNode* provider_objects(void* context) {
    auto* c = static_cast<ContainerHostContext*>(context);
    ValuePtr list(value_new_array());
    for (int kind : {WORKSPACE_DOCKER, WORKSPACE_WSL_CONTAINER}) {
        ValueNode* object = winctr_provider_summary(kind, c->runtime_available[kind].load() != 0);
        // On either failure the object is freed here and ValuePtr drops the list, so the result is
        // null rather than a list with a provider missing.
        if (!object || !value_array_push(list.get(), object)) {
            value_free(object);
            return nullptr;
        }
    }
    return list.release();
}

} // namespace

void ctrhost_engine_setup() {
    // Static storage matters because the engine is given the builder's address, which must outlive
    // this call.
    static const ContainerImageBuilder builder = {image_build, volumes_record};
    static std::once_flag once;
    std::call_once(once, [] { container_image_builder_set(&builder); });
}

void ctrhost_operations_fill(ContainerHostContext* context, ContainerOperations& out) {
    // The reset clears whatever the caller's table held, so hooks not set below keep their default
    // values.
    out = ContainerOperations{};
    out.host = &context->host;
    out.summary.host = &context->host;
    out.summary.provider = {"docker", "Docker", "docker", "", 0};
    out.context = context;
    out.provider_objects = provider_objects;
    out.support_image_ensure = support_image;
    out.socket_publish = ctrhost_socket_publish;
}

bool ctrhost_operation_run(ContainerHostContext* context, const uint8_t* message, uint64_t length,
                           ByteBuffer& reply) {
    ContainerOperations operations;
    ctrhost_operations_fill(context, operations);
    bool ok = container_operation_run(operations, message, length, reply);
    // Runs after a failed operation too, and leaves that operation's result unchanged.
    ctrhost_snapshot_rebuild(context);
    return ok;
}
