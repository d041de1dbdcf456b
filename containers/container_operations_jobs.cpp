// The engine functions that the container operations call, as this library links them. A
// host that knows more (its provider view for summaries, the engine's address for the storage
// view) passes a table of its own in ContainerOperations.
#include "containers/container_build_jobs.h"
#include "containers/container_dockerfile.h"
#include "containers/container_jobs.h"
#include "containers/container_state.h"
#include "containers/container_storage.h"

namespace {

ValueNode* detail_of(const ContainerHost& host, const ContainerRecord& record) {
    ContainerDetailSource source{};
    source.summary.host = &host;
    return container_detail(source, record);
}

bool storage_of(const ContainerHost& host, const ValueNode* arguments, ValueNode* result,
                const char* operation, ByteBuffer* error) {
    return container_storage_request(host, arguments, result, operation, "", error);
}

} // namespace

const ContainerJobs& container_jobs_linked() {
    static const ContainerJobs jobs = {container_build_start, dockerfile_ensure_support, detail_of,
                                       container_definition_summary, storage_of};
    return jobs;
}
