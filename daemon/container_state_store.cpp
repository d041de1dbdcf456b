/*
 * Keeps the state of all containers as members of one registry document, and each container's
 * configuration as a resource of its own. A state change reads and decodes the whole document,
 * lets a callback edit it in memory, then encodes and writes it back, all under one mutex. Setting
 * a single member is such a callback. Callers get their own copy of a state object, never a
 * pointer into the shared document. The configuration functions work on separate keys and take no
 * lock.
 */
#include "daemon/container_state_store.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_configuration.h"
#include "daemon/registry_resources.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Not recursive: a change callback runs with it held, so it must not call the state load, set or
// update functions itself.
std::mutex state_mutex;

// The stored document, or a new empty object when it is absent or no object.
ValueNode* read_document() {
    std::string data;
    std::string error;
    ValueNode* document = nullptr;
    if (registry_resource_read(container_state_resource, data, error) && !data.empty())
        document = qrwv_decode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (document && document->kind == ValueKind::Object) return document;
    value_free(document);
    return value_new_object();
}

// Encoding comes first, so a document that cannot be encoded leaves the stored one as it was.
bool write_document(const ValueNode* document) {
    ByteBuffer encoded;
    std::string error;
    return qrwv_encode(document, encoded) &&
           registry_resource_write(container_state_resource, encoded.data, encoded.length, error);
}

struct SetArgument {
    const char* id;
    const char* member;
    ValueNode* value; // owned until set
};

// The callback behind daemon_container_state_set. Returning false makes the update skip the write,
// so edits made so far vanish with the in-memory document.
bool set_member(ValueNode* document, void* argument) {
    SetArgument& set = *static_cast<SetArgument*>(argument);
    if (!set.member) {
        value_object_remove(document, set.id);
        return true;
    }
    ValueNode* entry = value_object_get(document, set.id);
    // An entry that is missing or no object cannot hold members: it is replaced by a new object
    // when there is a value to store, and dropped when a member was to be removed.
    if (!entry || entry->kind != ValueKind::Object) {
        if (!set.value) {
            value_object_remove(document, set.id);
            return true;
        }
        entry = value_new_object();
        if (!value_object_set(document, set.id, entry)) {
            value_free(set.value);
            set.value = nullptr;
            return false;
        }
    }
    if (set.value) {
        // The pointer is cleared before the call because value_object_set takes the value over;
        // otherwise the caller's final value_free would release it a second time.
        ValueNode* value = set.value;
        set.value = nullptr;
        if (!value_object_set(entry, set.member, value)) return false;
    } else {
        value_object_remove(entry, set.member);
    }
    // Removing the last member removes the container too: with {"a": {"x": 1}}, taking x from a
    // leaves {} and not {"a": {}}.
    if (value_count(entry) == 0) value_object_remove(document, set.id);
    return true;
}

} // namespace

ValueNode* daemon_container_state_load(void*, const char* id) {
    ValueNode* copy = nullptr;
    {
        std::lock_guard<std::mutex> guard(state_mutex);
        ValueNode* document = read_document();
        // The clone must be made before the document is freed, since the object found belongs to
        // it.
        copy = value_clone(value_object_get(document, id ? id : ""));
        value_free(document);
    }
    if (copy && copy->kind == ValueKind::Object) return copy;
    value_free(copy);
    return value_new_object();
}

bool daemon_container_state_update(bool (*change)(ValueNode* document, void* argument),
                                   void* argument) {
    std::lock_guard<std::mutex> guard(state_mutex);
    ValueNode* document = read_document();
    // The order matters: a change that declines stops the chain before the write, and the stored
    // document stays untouched.
    bool saved = document && change(document, argument) && write_document(document);
    value_free(document);
    return saved;
}

void daemon_container_state_set(void*, const char* id, const char* member, ValueNode* value) {
    SetArgument set = {id ? id : "", member, value};
    if (!daemon_container_state_update(set_member, &set))
        std::fprintf(stderr, "Could not save the state of container %s.\n", set.id);
    value_free(set.value); // left when the document could not be read
}

ValueNode* daemon_container_configuration_load(const char* id) {
    ValueText key(container_configuration_key(id ? id : ""));
    std::string data;
    std::string error;
    // A missing, unreadable, empty or undecodable configuration all look the same to the caller:
    // null.
    if (!key || !registry_resource_read(key.get(), data, error) || data.empty()) return nullptr;
    ValueNode* document = qrwv_decode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (document && document->kind == ValueKind::Object) return document;
    value_free(document);
    return nullptr;
}

bool daemon_container_configuration_save(const char* id, const ValueNode* configuration) {
    ValueText key(container_configuration_key(id ? id : ""));
    ByteBuffer encoded;
    std::string error;
    return key && qrwv_encode(configuration, encoded) &&
           registry_resource_write(key.get(), encoded.data, encoded.length, error);
}

void daemon_container_configuration_delete(void*, const char* id) {
    ValueText key(container_configuration_key(id ? id : ""));
    std::string ignored;
    if (key) registry_resource_remove(key.get(), ignored);
}
