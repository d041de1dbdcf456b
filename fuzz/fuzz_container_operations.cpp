// Runs any bytes as a container request against an in-memory host holding one managed and one
// attached container: every input gets exactly one well-formed reply, a failure one with a
// message and no documents, and the host's operation lock is always released again.
#include "common/api_messages.h"
#include "containers/container_operations.h"
#include "tests/containers/operations_fake_host.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OperationsFakeHost host;
    host.add_managed("Demo");
    host.add_attached("Other", "other");
    ByteBuffer reply;
    if (!container_operation_run(host.operations, data, size, reply)) return 0; // out of memory
    ApiContainerAnswer answer;
    std::string error;
    if (api_message_type(reply.data, reply.length) != 109 ||
        !api_container_answer_decode(reply.data, reply.length, answer, error))
        std::abort();
    if (answer.status == 1 &&
        (answer.message.empty() || !answer.result.empty() || !answer.snapshot.empty()))
        std::abort();
    if (answer.status != 1 && !answer.message.empty()) std::abort();
    if (host.lock_depth != 0) std::abort();
    return 0;
}
