/*
 * Decodes the container registry messages, carries them out and builds their answers.
 * container_registry_request picks a handler by message type: registration passes the decoded
 * fields to container_register, removal edits the locked model itself, and listing walks a
 * read-only model. Refusals travel inside the answer, so a handler returns false only when no
 * answer could be built. The changed flag starts false and is set once the registry has been
 * written.
 */
#include "containers/container_registry_request.h"

#include "common/api_messages.h"
#include "common/registry_model.h"
#include "common/registry_store.h"
#include "containers/container_record.h"
#include "containers/container_registry_records.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kErrorSize = 1024;
// The five text references start at byte 28 and take 8 bytes each: 28 + 5 * 8 = 68.
constexpr uint64_t kRegistrationHead = 68;
const char* const kNotUuid = "A container identifier must be a UUID.";

// A referenced text inside the message that holds no NUL byte.
bool text_at(const uint8_t* message, uint64_t length, uint64_t position, std::string& out) {
    if (!request_view_text(message, length, position, out)) return false;
    // The texts are passed on as C strings, where a NUL would silently cut them: "ab", NUL, "cd"
    // would be stored as "ab".
    return out.find('\0') == std::string::npos;
}

// Answer 100: the text is cut so that it and its line feed fit in the error buffer.
bool command_answer(ByteBuffer& answer, const char* error) {
    ApiCommandAnswer reply;
    if (error) {
        reply.status = 1;
        reply.message = error[0] ? error : "The container registration failed.";
        // At most 1022 characters stay; with the line feed and a closing NUL that makes 1024.
        if (reply.message.size() > kErrorSize - 2) reply.message.resize(kErrorSize - 2);
        reply.message += "\n";
    }
    // Whatever the answer held is released first, so the buffer must be a valid one, filled or
    // empty.
    bytebuf_free(answer);
    return api_command_answer_encode(answer, reply);
}

// A row whose id cannot be normalised matches nothing and stays in the table.
bool row_matches(const ContainerRow& row, const char* wanted) {
    char id[container_id_size];
    return container_id_normalize(row.container_id.data(), row.container_id.size(), id) &&
           std::strcmp(id, wanted) == 0;
}

bool register_message(const ContainerHost& host, const ContainerFolderFacts& facts,
                      const uint8_t* m, uint64_t n, ByteBuffer& answer, bool* changed) {
    // These own the copied texts; the registration below only points into them, so they must live
    // until container_register returns.
    std::string texts[5];
    bool valid = n >= kRegistrationHead;
    // Reads the references at 28, 36, 44, 52 and 60, and stops at the first bad one. The length
    // test comes first, so a short message is not read at all.
    for (int i = 0; valid && i < 5; i++)
        valid = text_at(m, n, 28 + 8 * static_cast<uint64_t>(i), texts[i]);
    if (!valid) return command_answer(answer, "Invalid container registration.");
    ContainerRegistration registration;
    // The fixed fields end at byte 28, which the length test above has covered.
    registration.flags = bytebuf_load_u32(m + 4);
    registration.field_mask = bytebuf_load_u32(m + 8);
    registration.cpus = bytebuf_load_u32(m + 12);
    registration.memory_mb = bytebuf_load_u32(m + 16);
    registration.created_at = bytebuf_load_u64(m + 20);
    registration.id = texts[0].c_str();
    registration.name = texts[1].c_str();
    registration.provider = texts[2].c_str();
    registration.runtime_name = texts[3].c_str();
    registration.build_context_path = texts[4].c_str();
    char error[kErrorSize] = "";
    if (!container_register(host, facts, registration, error, sizeof error))
        return command_answer(answer, error);
    *changed = true;
    return command_answer(answer, nullptr);
}

// Every spelling of the id goes; an id with no row is refused.
bool unregister_message(const uint8_t* m, uint64_t n, ByteBuffer& answer, bool* changed) {
    std::string id;
    char wanted[container_id_size];
    // The reference at byte 2 takes 8 bytes, so at least 10 are needed. Only the plain
    // 36-character form is accepted here, in either case of letters.
    if (n <= 9 || !text_at(m, n, 2, id) || !str_is_uuid(id.c_str()) ||
        !container_id_normalize_text(id.c_str(), wanted))
        return command_answer(answer, kNotUuid);
    RegistryModel model;
    std::string reason;
    if (!registry_open_user_locked(model, reason)) return command_answer(answer, reason.c_str());
    bool removed = false;
    // Walks backwards so that an erase moves only rows that were already checked.
    for (size_t i = model.containers.size(); i-- > 0;) {
        if (!row_matches(model.containers[i], wanted)) continue;
        model.containers.erase(model.containers.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
    }
    // Closing comes before the test for a missing row, so the registry is closed in both cases and
    // written only when a row went. A failed write leaves the changed flag false.
    if (!registry_close(model, removed, reason)) return command_answer(answer, reason.c_str());
    if (!removed) return command_answer(answer, "No container is registered with that identifier.");
    *changed = true;
    return command_answer(answer, nullptr);
}

bool already_listed(const std::vector<std::string>& ids, const char* id) {
    for (const std::string& listed : ids)
        if (listed == id) return true;
    return false;
}

bool add_record(ListAnswer& list, const ContainerRow& row, const char* id) {
    // An offset, not a pointer, because the row buffer may move as it grows.
    uint64_t at = 0;
    if (!api_list_add_row(list, at)) return false;
    // Used for the fixed fields only, before any text is added. The texts below go by offset: the
    // id's reference at 24, then the other four at 32, 40, 48 and 56.
    uint8_t* record = list.rows.data + at;
    bytebuf_store_u32(record, row.flags);
    bytebuf_store_u32(record + 4, row.cpus);
    bytebuf_store_u32(record + 8, row.memory_mb);
    bytebuf_store_u64(record + 16, row.created_at_milliseconds);
    const std::string* texts[4] = {&row.display_name, &row.provider, &row.runtime_name,
                                   &row.build_context};
    if (!api_list_put_string(list, list.rows, at + 24, id)) return false;
    for (uint64_t i = 0; i < 4; i++)
        if (!api_list_put_string(list, list.rows, at + 32 + 8 * i, *texts[i])) return false;
    return true;
}

// Rows in registry order whose normalised id equals the filter's ("" lists all); of rows
// that normalise alike the first is listed.
bool add_records(ListAnswer& list, const RegistryModel& model, const std::string& filter) {
    char wanted[container_id_size] = "";
    // A filter that is no identifier matches no row, so the answer is an empty list and not an
    // error.
    if (!filter.empty() && !container_id_normalize(filter.data(), filter.size(), wanted))
        return true;
    // Remembers the ids already listed, so that a later spelling of one of them is skipped.
    std::vector<std::string> ids;
    for (const ContainerRow& row : model.containers) {
        char id[container_id_size];
        if (!container_id_normalize(row.container_id.data(), row.container_id.size(), id)) continue;
        // An empty wanted text means that no filter was given; rows of every provider are then
        // listed.
        if ((wanted[0] && std::strcmp(id, wanted) != 0) || already_listed(ids, id)) continue;
        ids.emplace_back(id);
        if (!add_record(list, row, id)) return false;
    }
    return true;
}

// The user registry read-only; the Windows host shares its kept state instead of a copy.
struct ReadOnlyRegistry {
    // Only one of the two holds the rows: own elsewhere, shared on Windows, where it also keeps
    // the state alive. Since model may point into this object, do not copy or move it after open,
    // and do not use model once it is gone.
    RegistryModel own;
    std::shared_ptr<const RegistryModel> shared;
    const RegistryModel* model = nullptr;
    bool open(std::string& reason) {
#ifdef _WIN32
        if (!registry_load_shared(registry_user_path().c_str(), shared, reason)) return false;
        model = shared.get();
#else
        if (!registry_open_user(own, reason)) return false;
        model = &own;
#endif
        return true;
    }
};

bool list_message(const uint8_t* m, uint64_t n, ByteBuffer& answer) {
    const char* const invalid = "Invalid container list request.";
    std::string filter;
    ListAnswer list;
    ReadOnlyRegistry registry;
    std::string reason;
    bool built = false;
    // The filter may be empty here. A NUL inside it is not refused at this step, since normalising
    // takes the text with its length.
    if (n <= 9 || !request_view_text(m, n, 2, filter)) {
        built = api_list_build(list, false, API_ANSWER_CONTAINERS, invalid);
    } else if (!registry.open(reason)) {
        built = api_list_build(list, false, API_ANSWER_CONTAINERS,
                               reason.empty() ? invalid : reason.c_str());
    } else {
        // If a step fails, ok is false and the list is built as a failure answer instead of a
        // partial list.
        bool ok = api_list_begin(list, API_ANSWER_CONTAINERS, 0, "") &&
                  add_records(list, *registry.model, filter);
        built = api_list_build(list, ok, API_ANSWER_CONTAINERS, "out of memory");
    }
    // The old answer is released only once a new one exists, so a failed build leaves it
    // untouched.
    if (built) {
        bytebuf_free(answer);
        answer = std::move(list.head);
    }
    api_list_free(list);
    return built;
}

} // namespace

bool container_registry_request(const ContainerHost& host, const ContainerFolderFacts& facts,
                                const uint8_t* message, uint64_t length, ByteBuffer& answer,
                                bool* changed) {
    bool ignored = false;
    // Lets callers pass null while the handlers write through the pointer without testing it.
    if (!changed) changed = &ignored;
    *changed = false;
    switch (api_message_type(message, length)) {
    case API_CONTAINER_REGISTRATION:
        return register_message(host, facts, message, length, answer, changed);
    case API_CONTAINER_UNREGISTRATION:
        return unregister_message(message, length, answer, changed);
    case API_CONTAINER_LIST:
        return list_message(message, length, answer);
    // For any other type the answer is left as it was.
    default:
        return false;
    }
}
