// The Linux writer of the environment directory.
#include "common/registry_model.h"
#include "common/registry_store.h"
#include "common/thread_util.h"
#include "containers/container_environments.h"

#include <pthread.h>

namespace {

constexpr size_t kRegistryErrorSize = 512;

// Borrowed pointers for one thread. Both targets must stay in place until the join, so `entries`
// must not grow while inspections run.
struct Resolution {
    const EnvironmentSource* source;
    RegisteredRuntime* entry;
};

// Fills in one entry and touches no other, which lets several run side by side. A failure stays in
// the entry's own error text and does not stop the rest.
void resolve_one(const EnvironmentSource& source, RegisteredRuntime& entry) {
    std::string name =
        source.host ? container_environment_inspect_name(*source.host, entry) : entry.runtime_name;
    if (name.empty() || !source.resolve) {
        entry.error = "This provider cannot resolve the registered runtime.";
        return;
    }
    source.resolve(source.context, entry, name.c_str());
}

void* resolve_thread(void* argument) {
    auto* job = static_cast<Resolution*>(argument);
    resolve_one(*job->source, *job->entry);
    return nullptr;
}

// At most eight inspections at once; an entry whose thread did not start is resolved here.
void resolve_all(const EnvironmentSource& source, std::vector<RegisteredRuntime>& entries) {
    // 19 entries run as batches of 8, 8 and 3. A batch starts only after the one before it is
    // fully joined, so its slowest inspection sets the pace.
    for (size_t first = 0; first < entries.size(); first += environment_batch) {
        size_t n = std::min<size_t>(environment_batch, entries.size() - first);
        Resolution jobs[environment_batch];
        pthread_t threads[environment_batch];
        bool started[environment_batch] = {};
        for (size_t i = 0; i < n; i++) {
            jobs[i] = {&source, &entries[first + i]};
            started[i] = thread_create_big_stack(&threads[i], resolve_thread, &jobs[i]);
            if (!started[i]) resolve_one(source, entries[first + i]);
        }
        // The threads use `jobs` on this stack frame, so every started one is joined before the
        // arrays go out of scope.
        for (size_t i = 0; i < n; i++)
            if (started[i]) pthread_join(threads[i], nullptr);
    }
}

// Reads the registry rows without asking any runtime; on failure `entries` stays empty and
// `message` is never empty.
bool rows_read(const EnvironmentSource& source, std::vector<RegisteredRuntime>& entries,
               std::string& message) {
    RegistryModel model;
    std::string error;
    if (!registry_open_user(model, error)) {
        if (error.empty()) error = "Could not read the container registry.";
        // The reason travels in an error text of 512 bytes, as the registry gives it.
        message = error.substr(0, kRegistryErrorSize - 1);
        return false;
    }
    for (const ContainerRow& row : model.containers) {
        RegisteredRuntime entry;
        entry.id = row.container_id;
        entry.name = row.display_name;
        entry.provider = row.provider;
        // The starting value, which remains when no name can be settled or no resolver is given.
        entry.state = "unavailable";
        if (row.provider == "docker") entry.endpoint = source.docker_host ? source.docker_host : "";
        entry.runtime_name = row.runtime_name;
        entries.push_back(std::move(entry));
    }
    return true;
}

} // namespace

uint8_t* container_environment_directory(const EnvironmentSource& source, uint64_t* length) {
    *length = 0;
    std::vector<RegisteredRuntime> entries;
    std::string message;
    // An unreadable registry still produces a document, with no entries and the reason as its
    // message. Null is returned only when the document itself cannot be built.
    if (rows_read(source, entries, message)) resolve_all(source, entries);
    ByteBuffer document;
    if (!container_environment_document(message, entries, document)) return nullptr;
    *length = document.length;
    // Hands the buffer's memory over to the caller.
    return bytebuf_release(document);
}
