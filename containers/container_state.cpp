/*
 * Keeps two documents of a container consistent: the state, whose members are stored one by one
 * through the host, and the configuration, which is loaded, changed and saved whole through a
 * provider. Claims and configuration updates run under separate mutexes, so neither waits for the
 * other. Storing a changed state member takes no lock here. Both are plain mutexes of this process
 * and do not hold back another one.
 */
#include "containers/container_state.h"

#include "common/value_tree.h"
#include "containers/container_configuration.h"

#include <cstring>
#include <mutex>

namespace {

// Serialises the claims: every start tests and sets the marker under it.
std::mutex claim_mutex;

// The caller owns the result. Without a loader the state reads as an empty object, so no marker is
// found in it.
ValueNode* state_load(const ContainerHost& host, const char* id) {
    if (!host.ctrhost_state_load) return value_new_object();
    return host.ctrhost_state_load(host.context, id);
}

} // namespace

std::mutex& container_configuration_mutex() {
    static std::mutex mutex;
    return mutex;
}

// `change` runs with the lock held and must not call this function or lock the mutex again, since
// std::mutex is not recursive.
bool container_configuration_update(const RuntimeProvider& provider, const char* id,
                                    bool (*change)(ValueNode* configuration, void* argument),
                                    void* argument) {
    if (!provider.provider_configuration_load || !provider.provider_configuration_save)
        return false;
    std::lock_guard<std::mutex> guard(container_configuration_mutex());
    ValuePtr configuration(provider.provider_configuration_load(provider.context, id));
    if (!configuration) configuration.reset(container_configuration_empty());
    return configuration && change(configuration.get(), argument) &&
           provider.provider_configuration_save(provider.context, id, configuration.get());
}

ValueNode* container_state_text(const char* text) {
    return value_new_data(ValueKind::String, text, text ? std::strlen(text) : 0);
}

void container_state_set_if_changed(const ContainerHost& host, const ContainerRecord& record,
                                    const ValueNode* state, const char* member, ValueNode* value) {
    ValuePtr loaded;
    if (!state) {
        loaded.reset(state_load(host, record.id));
        state = loaded.get();
    }
    // The comparison is with the caller's copy, which may be older than what the host holds. A
    // null value is passed on when the member exists and dropped when it does not.
    const ValueNode* current = value_object_get(state, member);
    if (current && value && value_encodings_equal(current, value)) {
        value_free(value);
        return;
    }
    if (!current && !value) return;
    ctrhost_state_set_member(host, record, member, value);
}

bool container_state_is_transient(const ValueNode* state) {
    const ValueNode* marker = value_object_get(state, "transientState");
    return marker && marker->kind == ValueKind::String && marker->data.length > 0;
}

bool container_is_transient(const ContainerHost& host, const ContainerRecord& record) {
    ValuePtr state(state_load(host, record.id));
    return container_state_is_transient(state.get());
}

bool container_state_claim_transient(const ContainerHost& host, const char* id, const char* text) {
    std::lock_guard<std::mutex> guard(claim_mutex);
    ValuePtr state(state_load(host, id));
    if (container_state_is_transient(state.get())) return false;
    ValueNode* marker = container_state_text(text);
    if (!marker || !host.ctrhost_state_set) {
        value_free(marker);
        return false;
    }
    host.ctrhost_state_set(host.context, id, "transientState", marker);
    return true;
}
