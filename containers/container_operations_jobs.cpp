// Stand-ins for the engine functions of container_jobs.h while their modules are not linked
// in: each says that its work is not available here, so no operation claims a success it did
// not have. Any module that defines the function replaces the stand-in at link time.
#include "containers/container_error.h"
#include "containers/container_jobs.h"

#if defined(__GNUC__)
#define QH_REPLACEABLE __attribute__((weak))
#else
#define QH_REPLACEABLE
#endif

namespace {
const char* const kNotAvailable = "This container operation is not available on this %s.";
const char* noun_of(const ContainerHost& host) {
    return host.host_noun ? host.host_noun : "host";
}
} // namespace

QH_REPLACEABLE bool container_build_start(const ContainerHost&, const char*, const char*,
                                          const char*, const char*, ByteBuffer* error) {
    bytebuf_set_error(error, "Could not start the container build.");
    return false;
}

QH_REPLACEABLE char* dockerfile_ensure_support(const char*, bool, ByteBuffer* error) {
    bytebuf_set_error(error, "The Dockerfile support lines cannot be checked on this server.");
    return nullptr;
}

QH_REPLACEABLE ValueNode* container_detail(const ContainerHost&, const ContainerRecord&) {
    return nullptr;
}

QH_REPLACEABLE bool container_definition_summary(const ContainerHost&, const ContainerRecord&,
                                                 ValueNode*) {
    return false;
}

QH_REPLACEABLE bool container_storage_request(const ContainerHost& host, const ValueNode*,
                                              ValueNode*, const char*, ByteBuffer* error) {
    bytebuf_set_error(error, kNotAvailable, noun_of(host));
    return false;
}

const ContainerJobs& container_jobs_linked() {
    static const ContainerJobs jobs = {container_build_start, dockerfile_ensure_support,
                                       container_detail, container_definition_summary,
                                       container_storage_request};
    return jobs;
}
