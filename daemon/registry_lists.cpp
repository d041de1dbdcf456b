/*
 * Answers registry list requests from a shared snapshot of the user registry, and reuses a
 * finished answer while the snapshot's serial, the request type and the filters stay the same.
 * Filters are decoded and the content type normalized before the snapshot is taken, so bad input
 * is refused early and equal filters compare equal in the cache. The cache is shared behind one
 * mutex, which is held for the lookup or the store but not while an answer is built or sent.
 */
#include "daemon/registry_lists.h"

#include "common/registry_lists.h"

#include "common/content_types.h"
#include "common/registry_store.h"
#include "daemon/api_answer.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Finished answers of the registry states kept by registry_snapshot, so that repeated lists of
// an unchanged registry are sent without building them again. A few small answers only: a
// state that is gone is never asked for again, and its answers leave in turn.
constexpr size_t kept_answers = 16;
// 1 << 20 is 1,048,576 bytes, so the 16 slots together hold at most 16 MiB of message bytes.
constexpr uint64_t kept_answer_limit = 1 << 20;

struct KeptAnswer {
    uint64_t serial = 0; // of the registry state; 0: an empty slot
    uint16_t type = 0;
    RegistryListFilters filters;
    // Shared, so an answer that is being sent stays alive when its slot is overwritten meanwhile.
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

struct AnswerCache {
    std::mutex mutex;
    KeptAnswer slots[kept_answers];
    // The slot to overwrite next. It wraps from 15 to 0, so the answer stored longest ago leaves
    // first, however recently it was used.
    size_t next = 0;
};
AnswerCache answer_cache;

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

bool answer_find(uint64_t serial, uint16_t type, const RegistryListFilters& f, Bytes& out) {
    std::lock_guard<std::mutex> guard(answer_cache.mutex);
    for (const KeptAnswer& kept : answer_cache.slots) {
        if (kept.serial == serial && kept.type == type && kept.filters == f) {
            out = kept.bytes;
            return true;
        }
    }
    return false;
}

void answer_keep(uint64_t serial, uint16_t type, const RegistryListFilters& f,
                 const ByteBuffer& bytes) {
    if (bytes.length > kept_answer_limit) return;
    // Copied before the lock is taken, so a large copy does not hold up other requests.
    Bytes copy =
        std::make_shared<const std::vector<uint8_t>>(bytes.data, bytes.data + bytes.length);
    std::lock_guard<std::mutex> guard(answer_cache.mutex);
    KeptAnswer& slot = answer_cache.slots[answer_cache.next];
    slot.bytes = std::move(copy);
    slot.serial = serial;
    slot.type = type;
    slot.filters = f;
    answer_cache.next = (answer_cache.next + 1) % kept_answers;
}

void answer_from(int fd, uint16_t type, const RegistrySnapshot& state,
                 const RegistryListFilters& f) {
    uint16_t answer_type = api_request_answer_type(type);
    // Serial 0 marks an empty slot, whose bytes are null. A state with that serial must not be
    // looked up, so its answer is built each time.
    if (state.serial != 0) {
        Bytes kept;
        if (answer_find(state.serial, type, f, kept)) {
            api_message_send(fd, kept->data(), kept->size());
            return;
        }
    }
    ListAnswer answer;
    bool finished = api_list_begin(answer, answer_type, 0, "") &&
                    registry_list_records_add(answer, type, state.model, f) &&
                    api_list_finish(answer);
    if (!finished) {
        api_list_send(fd, answer, false, answer_type, "out of memory");
        return;
    }
    // Stored before the send and before the builder is freed: the copy needs the head buffer, and
    // an allocation failure here can still be answered by the caller's handler.
    if (state.serial != 0) answer_keep(state.serial, type, f, answer.head);
    api_message_send(fd, answer.head.data, answer.head.length);
    api_list_free(answer);
}

} // namespace

bool api_list_send(int fd, ListAnswer& answer, bool ok, uint16_t kind, const char* message) {
    bool built = api_list_build(answer, ok, kind, message);
    bool sent = built && api_message_send(fd, answer.head.data, answer.head.length);
    api_list_free(answer);
    return sent;
}

void registry_list_request(int fd, const uint8_t* message, uint64_t length) {
    uint16_t type = api_message_type(message, length);
    uint16_t answer_type = api_request_answer_type(type);
    try {
        RegistryListFilters filters;
        if (!registry_list_filters_read(type, message, length, filters)) {
            api_list_empty_send(fd, answer_type, 1, "Invalid list request.");
            return;
        }
        // The normalized type replaces the one sent, so two spellings of one type share a cached
        // answer. An empty filter skips the check and is not an error.
        if (!filters.content_type.empty() &&
            !opener_normalize_content_type(filters.content_type, filters.content_type)) {
            api_list_empty_send(fd, answer_type, 1, "Invalid content type.");
            return;
        }
        std::shared_ptr<const RegistrySnapshot> state;
        std::string error;
        if (!registry_snapshot(registry_user_path().c_str(), state, error)) {
            api_list_empty_send(fd, answer_type, 1, error.c_str());
            return;
        }
        answer_from(fd, type, *state, filters);
    } catch (const std::bad_alloc&) {
        api_list_empty_send(fd, answer_type, 1, "out of memory");
    }
}
