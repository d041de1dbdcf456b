// The host's registry request function as the container host sees it, kept in memory: record
// saves (31, honouring the field mask), removals (32), lists (33) and the container documents
// (28 to 30), answered in the registry's own message forms.
#pragma once

#include "common/api_messages.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// One instance is the whole registry for a test: it goes in as the context of memory_registry_call
// and keeps its state between requests. Rows stay in the order of their first save, since new ones
// are appended and removal keeps the order of the rest.
struct MemoryRegistry {
    std::vector<ApiContainerRecord> records;
    std::map<std::string, std::string> resources;
    // Counts each request on arrival, including those that fail to decode or have an unknown type.
    int calls = 0;
};

// Moves the message into a malloc block that the receiver must release with free. The buffer is
// freed here, so callers must not use or free it afterwards.
inline bool memory_registry_answer(ByteBuffer& out, uint8_t** answer, uint64_t* length) {
    *answer = static_cast<uint8_t*>(std::malloc(out.length));
    std::memcpy(*answer, out.data, out.length);
    *length = out.length;
    bytebuf_free(out);
    return true;
}

// The result tells only that an answer was made. Failure travels inside it as the status, so a
// missing key still returns true with status 1.
inline bool memory_registry_status(uint32_t status, const std::string& output, uint8_t** answer,
                                   uint64_t* length) {
    ApiCommandAnswer reply;
    reply.status = status;
    reply.output = output;
    ByteBuffer out;
    api_command_answer_encode(out, reply);
    return memory_registry_answer(out, answer, length);
}

// Updates the row with this id or appends one. A mask of exactly 2 touches only the provider and
// runtime name; any other mask writes the descriptive fields together, and 127 writes everything.
inline void memory_registry_store(MemoryRegistry& registry, const ApiContainerRegistration& r) {
    ApiContainerRecord* row = nullptr;
    for (auto& existing : registry.records) {
        if (existing.container_id == r.container_id) row = &existing;
    }
    if (!row) {
        registry.records.push_back(ApiContainerRecord{});
        row = &registry.records.back();
        row->container_id = r.container_id;
    }
    if (r.field_mask & 2) {
        row->provider_id = r.provider_id;
        row->runtime_name = r.runtime_name;
    }
    if (r.field_mask == 2) return;
    row->display_name = r.display_name;
    row->build_context = r.build_context;
    row->record_flags = r.record_flags;
    row->cpus = r.cpus;
    row->memory_mb = r.memory_mb;
    // Without bit 64 the row keeps its earlier creation time, so a later save cannot reset it by
    // leaving the time out.
    if (r.field_mask & 64) row->created_at = r.created_at;
}

inline bool memory_registry_call(void* context, const uint8_t* request, uint64_t length,
                                 uint8_t** answer, uint64_t* answer_length) {
    auto& registry = *static_cast<MemoryRegistry*>(context);
    registry.calls += 1;
    std::string error;
    // A false return, for a request that does not decode or a type not handled here, leaves answer
    // and answer_length untouched.
    switch (api_message_type(request, length)) {
    case API_RESOURCE_GET: {
        ApiResourceRequest r;
        if (!api_resource_decode(request, length, r, error)) return false;
        auto found = registry.resources.find(r.key);
        if (found == registry.resources.end())
            return memory_registry_status(1, "", answer, answer_length);
        return memory_registry_status(0, found->second, answer, answer_length);
    }
    case API_RESOURCE_SET: {
        ApiResourceRequest r;
        if (!api_resource_decode(request, length, r, error)) return false;
        registry.resources[r.key] = r.data;
        return memory_registry_status(0, "", answer, answer_length);
    }
    case API_RESOURCE_REMOVE: {
        ApiResourceRequest r;
        if (!api_resource_decode(request, length, r, error)) return false;
        // Removing an absent key still gives status 0, unlike the removal of an unknown container
        // below, which gives 1.
        registry.resources.erase(r.key);
        return memory_registry_status(0, "", answer, answer_length);
    }
    case API_CONTAINER_REGISTRATION: {
        ApiContainerRegistration r;
        if (!api_container_registration_decode(request, length, r, error)) return false;
        memory_registry_store(registry, r);
        return memory_registry_status(0, "", answer, answer_length);
    }
    case API_CONTAINER_UNREGISTRATION: {
        ApiIdRequest r;
        if (!api_container_unregistration_decode(request, length, r, error)) return false;
        size_t before = registry.records.size();
        std::erase_if(registry.records,
                      [&](const ApiContainerRecord& row) { return row.container_id == r.id; });
        return memory_registry_status(before == registry.records.size() ? 1 : 0, "", answer,
                                      answer_length);
    }
    case API_CONTAINER_LIST: {
        ApiFilterRequest r;
        if (!api_filter_list_decode(request, length, r, error)) return false;
        ApiContainerListAnswer list;
        for (const auto& row : registry.records) {
            // An empty filter lists every row; otherwise the id must match exactly.
            if (r.filter.empty() || row.container_id == r.filter) list.records.push_back(row);
        }
        ByteBuffer out;
        api_container_list_answer_encode(out, list);
        return memory_registry_answer(out, answer, answer_length);
    }
    }
    return false;
}
