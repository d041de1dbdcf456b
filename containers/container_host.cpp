/*
 * Wraps the host and provider function tables so that an empty slot becomes a plain outcome:
 * false, null, a fallback value or no action. A runtime is opened into a RuntimeProvider, used
 * through the provider functions and then freed, which closes and clears it. Every client command
 * ends in provider_run_capture, including the verbs and the start sequence. CPU and memory
 * requests are settled against the limits the host reports.
 */
#include "containers/container_host.h"

#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_record.h"

#include <cstdlib>
#include <cstring>
#include <new>

// With known at 0 the zero maximums are not ceilings; the functions below test known before they
// read either one.
HostLimits host_limits_fallback() {
    HostLimits limits;
    limits.known = 0;
    limits.default_cpus = 4;
    limits.max_cpus = 0;
    limits.default_memory_mb = 8192;
    limits.max_memory_mb = 0;
    return limits;
}

bool ctrhost_provider_create(const ContainerHost& host, const char* provider_id,
                             const ContainerRecord* record, int report_build_progress,
                             RuntimeProvider& out) {
    // A host that fills only some fields leaves the others empty, never stale.
    std::memset(&out, 0, sizeof out);
    if (!host.ctrhost_provider_open) return false;
    // The slot gets null when there is no record or the record's id is still empty.
    const char* id = record && record->id[0] ? record->id : nullptr;
    return host.ctrhost_provider_open(host.context, provider_id, id, report_build_progress, &out);
}

// Clearing after the close turns every slot null, so a later call through a checked wrapper fails
// instead of reaching the closed runtime.
void ctrhost_provider_free(const ContainerHost& host, RuntimeProvider& provider) {
    if (host.ctrhost_provider_close) host.ctrhost_provider_close(host.context, &provider);
    std::memset(&provider, 0, sizeof provider);
}

// The result points into the record or into the buffer and is not to be freed; it lasts only as
// long as its source.
const char* ctrhost_runtime_name_of(const ContainerHost& host, const ContainerRecord& record,
                                    char buffer[container_runtime_name_size]) {
    if (record.runtime_name && record.runtime_name[0]) return record.runtime_name;
    buffer[0] = '\0';
    if (host.ctrhost_runtime_name) host.ctrhost_runtime_name(host.context, record.id, buffer);
    // Byte 79 is forced to NUL, so a slot that fills all 80 bytes still yields a terminated name
    // of at most 79 characters.
    buffer[container_runtime_name_size - 1] = '\0';
    return buffer;
}

// The value is consumed either way: the slot keeps it, or it is freed here when the host has no
// such slot. The caller must not touch it afterwards.
void ctrhost_state_set_member(const ContainerHost& host, const ContainerRecord& record,
                              const char* member, ValueNode* value) {
    if (host.ctrhost_state_set)
        host.ctrhost_state_set(host.context, record.id, member, value);
    else
        value_free(value);
}

void ctrhost_notify_changed(const ContainerHost& host) {
    if (host.ctrhost_containers_changed) host.ctrhost_containers_changed(host.context);
}

void ctrhost_notify_image_removed(const ContainerHost& host, const char* provider_id) {
    if (host.ctrhost_provider_image_removed)
        host.ctrhost_provider_image_removed(host.context, provider_id);
}

HostLimits ctrhost_limits(const ContainerHost& host, const char* provider_id) {
    if (!host.ctrhost_host_limits) return host_limits_fallback();
    return host.ctrhost_host_limits(host.context, provider_id);
}

// Zero asks for the default. Under the fallback limits 0 gives 4 and 64 stays 64; with a known
// maximum of 8, 64 becomes 8.
uint32_t ctrhost_effective_cpus(const ContainerHost& host, const char* provider_id,
                                uint32_t requested) {
    HostLimits limits = ctrhost_limits(host, provider_id);
    uint32_t cpus = requested ? requested : limits.default_cpus;
    if (limits.known && cpus > limits.max_cpus) cpus = limits.max_cpus;
    return cpus;
}

uint32_t ctrhost_effective_memory(const ContainerHost& host, const char* provider_id,
                                  uint32_t requested_mb) {
    HostLimits limits = ctrhost_limits(host, provider_id);
    uint32_t memory = requested_mb ? requested_mb : limits.default_memory_mb;
    // The minimum is applied before the maximum, so a known machine limit has the last word. A
    // request for 64 becomes 128, and one for 16384 under a known limit of 8192 becomes 8192.
    if (memory < container_memory_minimum_mb) memory = container_memory_minimum_mb;
    if (limits.known && memory > limits.max_memory_mb) memory = limits.max_memory_mb;
    return memory;
}

// Unknown limits carry a maximum of 0, which would refuse every request, so a fixed wide bound
// stands in for it.
uint32_t container_cpus_maximum(const HostLimits& limits) {
    return limits.known ? limits.max_cpus : container_cpus_limit_unknown;
}

uint32_t container_memory_maximum(const HostLimits& limits) {
    return limits.known ? limits.max_memory_mb : container_memory_limit_unknown_mb;
}

// A null part gives null, so the result of a failed join can be passed straight into another. A
// path that is returned belongs to the caller.
char* provider_path_join_checked(const RuntimeProvider& provider, const char* folder,
                                 const char* name) {
    if (!folder || !name || !provider.provider_path_join) return nullptr;
    return provider.provider_path_join(provider.context, folder, name);
}

bool provider_path_exists_checked(const RuntimeProvider& provider, const char* path) {
    if (!path || !provider.provider_path_exists) return false;
    return provider.provider_path_exists(provider.context, path);
}

bool provider_run_capture(const RuntimeProvider& provider, const char* const* arguments,
                          ByteBuffer* out) {
    if (!provider.provider_run) return false;
    if (out) return provider.provider_run(provider.context, arguments, out);
    ByteBuffer scratch;
    return provider.provider_run(provider.context, arguments, &scratch);
}

bool provider_run_verb(const RuntimeProvider& provider, const char* verb, const char* option,
                       const char* name) {
    // Four places hold the longest form and its closing null. Without an option the name moves to
    // index 1 and the remaining nulls end the list.
    const char* arguments[4] = {verb, nullptr, nullptr, nullptr};
    size_t n = 1;
    if (option) arguments[n++] = option;
    arguments[n] = name;
    return provider_run_capture(provider, arguments, nullptr);
}

bool provider_start_container(const RuntimeProvider& provider, const char* runtime_name,
                              const char* failure_message, ByteBuffer& out) {
    bytebuf_free(out);
    const char* arguments[] = {"start", runtime_name, nullptr};
    bool started = provider_run_capture(provider, arguments, nullptr);
    // The wait's text is kept apart from the start command's, which is dropped, so only the wait
    // can add detail to the failure message.
    ByteBuffer waited;
    if (started && provider.provider_wait_started)
        started = provider.provider_wait_started(provider.context, runtime_name, &waited);
    if (started) return true;
    bytebuf_append_str(out, failure_message ? failure_message : "");
    if (waited.length > 0) {
        bytebuf_append_str(out, "\n");
        bytebuf_append(out, waited.data, waited.length);
    }
    return false;
}

char* provider_read_text(const RuntimeProvider& provider, const char* path) {
    if (!path || !provider.provider_read_file) return nullptr;
    ByteBuffer bytes;
    if (!provider.provider_read_file(provider.context, path, provider_text_limit, &bytes))
        return nullptr;
    if (bytes.length > provider_text_limit) return nullptr;
    // The result is used as a C string, where an inner NUL would silently hide the rest of the
    // file.
    if (bytes.length && std::memchr(bytes.data, 0, bytes.length)) return nullptr;
    // An empty file may leave no storage, yet it was read; a new empty text keeps it distinct from
    // the null of a failure.
    if (!bytes.data) return container_text_dup("");
    return reinterpret_cast<char*>(bytebuf_release(bytes));
}

ValueNode* runtime_output_json_object(const ByteBuffer& output) {
    if (!output.data || output.length == 0) return nullptr;
    const char* text = reinterpret_cast<const char*>(output.data);
    const void* brace = std::memchr(text, '{', output.length);
    if (!brace) return nullptr;
    const char* start = static_cast<const char*>(brace);
    // The length shrinks by what was skipped: a brace at offset 12 of 100 bytes leaves 88 to
    // parse.
    return json_parse_object(start, output.length - static_cast<size_t>(start - text));
}
