/*
 * Reads numbers from a request's arguments and checks the wanted CPUs and memory against the
 * limits of the provider's host. container_resources_read fetches the limits once, then handles
 * CPUs before memory and stops at the first value out of range. requested tells an absent member,
 * which gets the host default, from an unusable one, which container_argument_u32 turns into 0.
 */
#include "containers/container_resources.h"

#include "common/value_tree.h"
#include "containers/container_error.h"

uint32_t container_argument_u32(const ValueNode* arguments, const char* key) {
    const ValueNode* node = arguments ? value_object_get(arguments, key) : nullptr;
    if (!node || node->kind != ValueKind::Int) return 0;
    if (node->integer < 0 || node->integer > 0xFFFFFFFFll) return 0;
    return static_cast<uint32_t>(node->integer);
}

// Only an absent member gets the fallback. "cpus": "4" is present but is text, so it becomes 0 and
// fails the range check instead of silently turning into the default.
static uint32_t requested(const ValueNode* arguments, const char* key, uint32_t fallback) {
    if (!arguments || !value_object_get(arguments, key)) return fallback;
    return container_argument_u32(arguments, key);
}

bool container_resources_read(const ContainerHost& host, const char* provider_id,
                              const ValueNode* arguments, uint32_t& cpus, uint32_t& memory_mb,
                              ByteBuffer* error) {
    HostLimits limits = ctrhost_limits(host, provider_id);
    long long max_cpus = container_cpus_maximum(limits);
    long long max_memory = container_memory_maximum(limits);
    const char* name = ctrhost_display_name_of(host, provider_id);
    const char* noun = host.host_noun ? host.host_noun : "";
    // Stored before the check, so after a false return the output may hold the refused value. A
    // refused CPU count also leaves memory_mb unset.
    cpus = requested(arguments, "cpus", limits.default_cpus);
    if (cpus < 1 || cpus > max_cpus) {
        if (limits.known)
            bytebuf_set_error(error, "Choose between 1 and %lld CPUs. %s on this %s has %lld.",
                              max_cpus, name, noun, max_cpus);
        else
            bytebuf_set_error(error, "Choose between 1 and %lld CPUs.", max_cpus);
        return false;
    }
    memory_mb = requested(arguments, "memoryInMB", limits.default_memory_mb);
    if (memory_mb < container_memory_minimum_mb || memory_mb > max_memory) {
        if (limits.known)
            bytebuf_set_error(error,
                              "Choose between %d MB and %lld MB of memory. %s on this %s has "
                              "%lld MB.",
                              static_cast<int>(container_memory_minimum_mb), max_memory, name, noun,
                              max_memory);
        else
            bytebuf_set_error(error, "Choose between %d MB and %lld MB of memory.",
                              static_cast<int>(container_memory_minimum_mb), max_memory);
        return false;
    }
    return true;
}
