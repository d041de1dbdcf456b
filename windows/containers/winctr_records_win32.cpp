/*
 * Reads and writes container records and documents by exchanging messages with the registry, and
 * finds the folders that belong to containers. Callers build a message and pass it to
 * registry_exchange, directly or through winrec_send; it consumes the message and returns an
 * answer to free. Between winrec_batch_begin and winrec_batch_end, reads on that thread are
 * answered from memory where possible. A counter shared by all threads marks writes, and a batch
 * drops what it holds once the counter has moved.
 */
#include "windows/containers/winctr_records_win32.h"

#include "common/api_messages.h"
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// Messages must be shorter than this, so their length fits in 32 bits.
constexpr uint64_t message_limit = 4294967296ull;

using Text = std::unique_ptr<char, decltype(&std::free)>;
using Wide = std::unique_ptr<wchar_t, decltype(&std::free)>;

Text text(char* value) {
    return Text(value, &std::free);
}

Wide wide(const char* value) {
    return Wide(win_utf8_to_wide(value), &std::free);
}

// Reads answered once per batch on this thread; a write from any thread voids them all.
struct ReadBatch {
    int depth = 0;
    // The value of registry_writes for which the stored answers hold.
    uint64_t writes_seen = 0;
    // Keyed by the full bytes of the request, so two reads share an answer only if they ask
    // exactly the same.
    std::map<std::string, std::string> answers;
    bool all_records_read = false;
    std::vector<RegistryRecordEntry> all_records;
};
thread_local ReadBatch batch;
std::atomic<uint64_t> registry_writes{0};

// A message too short to hold a type counts as a write, which at worst empties the batches
// needlessly.
bool is_read(const ByteBuffer& message) {
    uint16_t type = message.length >= 2 ? bytebuf_load_u16(message.data) : 0;
    return type == API_RESOURCE_GET || type == API_CONTAINER_LIST;
}

// Must run before stored answers are used. If writes_seen is 4 and another thread's write has
// moved the counter to 5, everything is dropped and 5 is remembered.
void batch_check() {
    uint64_t writes = registry_writes.load();
    if (batch.writes_seen == writes) return;
    batch.answers.clear();
    batch.all_records_read = false;
    batch.all_records.clear();
    batch.writes_seen = writes;
}

// Hands out a copy, so the caller can free it like a fresh answer while the batch keeps its own.
bool answer_copy(const std::string& bytes, uint8_t** answer, uint64_t* answer_length) {
    *answer = static_cast<uint8_t*>(win_xmalloc(bytes.size() ? bytes.size() : 1));
    std::memcpy(*answer, bytes.data(), bytes.size());
    *answer_length = bytes.size();
    return true;
}

// Calls the registry once; the answer is the caller's to free.
bool registry_exchange(ByteBuffer& message, uint8_t** answer, uint64_t* answer_length) {
    *answer = nullptr;
    *answer_length = 0;
    bool read = is_read(message);
    // Counted before sending too, so other batches stop using their answers as soon as a write
    // starts, even one that later fails.
    if (!read) registry_writes.fetch_add(1);
    std::string key;
    // Outside a batch the key stays empty, which also keeps the answer from being stored below.
    if (read && batch.depth > 0) {
        batch_check();
        key.assign(reinterpret_cast<const char*>(message.data), message.length);
        auto found = batch.answers.find(key);
        if (found != batch.answers.end()) {
            bytebuf_free(message);
            return answer_copy(found->second, answer, answer_length);
        }
    }
    bool ok = message.length < message_limit &&
              ctrhost_registry_call(message.data, message.length, answer, answer_length);
    bytebuf_free(message);
    // Counted again once it has landed, so no batch keeps what it read while it was on the way.
    if (!read) registry_writes.fetch_add(1);
    // Failed exchanges are not stored, so the next read asks again.
    if (ok && !key.empty() && *answer)
        batch.answers[key].assign(reinterpret_cast<const char*>(*answer), *answer_length);
    return ok;
}

// Ignores case, so an id matches whichever way its hex digits are written.
bool ids_equal(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && _stricmp(a.c_str(), b) == 0;
}

// Creates the folder if needed. `out` is set on success alone, and the caller frees it.
bool folder_under(const char* folder, const char* name, char** out) {
    std::string path = std::string(folder) + "\\" + name;
    if (!win_user_dir_ensure(path.c_str())) return false;
    *out = win_xstrdup(path.c_str());
    return true;
}

// A link or junction is refused even if it leads to a directory.
bool is_plain_directory(const char* path) {
    Wide w = wide(path);
    if (!w) return false;
    DWORD attributes = GetFileAttributesW(w.get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

// True needs both a completed exchange and an answer that reports success. The message is used up
// either way.
bool winrec_send(ByteBuffer& message) {
    uint8_t* answer = nullptr;
    uint64_t length = 0;
    bool ok =
        registry_exchange(message, &answer, &length) && registry_answer_success(answer, length);
    std::free(answer);
    return ok;
}

bool winrec_save(const RegistryRecordEntry& record, uint32_t field_mask) {
    ByteBuffer message;
    if (!registry_record_save_message(message, record, field_mask)) win_out_of_memory();
    return winrec_send(message);
}

// Batches nest, and belong to the thread: begin and end must be called on the same one.
void winrec_batch_begin() {
    batch.depth += 1;
}

// The outermost end drops the answers; an end without a begin does nothing.
void winrec_batch_end() {
    if (batch.depth > 0 && --batch.depth == 0) {
        batch.answers.clear();
        batch.all_records_read = false;
        batch.all_records.clear();
    }
}

// In a batch, an id without a record gives true and an empty list; false means the records could
// not be fetched.
bool winrec_list(const char* id_filter, std::vector<RegistryRecordEntry>& out) {
    out.clear();
    // In a batch one list of every record answers the lists of single ids as well.
    if (batch.depth > 0 && id_filter && *id_filter) {
        batch_check();
        if (!batch.all_records_read) {
            std::vector<RegistryRecordEntry> all;
            // The null filter skips this branch, so the call goes one level deep. On failure
            // nothing is marked as read and the next call tries again.
            if (!winrec_list(nullptr, all)) return false;
            batch.all_records = std::move(all);
            batch.all_records_read = true;
        }
        for (const RegistryRecordEntry& entry : batch.all_records) {
            if (ids_equal(entry.id, id_filter)) out.push_back(entry);
        }
        return true;
    }
    ByteBuffer message;
    if (!registry_record_list_message(message, id_filter)) win_out_of_memory();
    uint8_t* answer = nullptr;
    uint64_t length = 0;
    bool ok = registry_exchange(message, &answer, &length) &&
              registry_record_list_parse(answer, length, out);
    std::free(answer);
    return ok;
}

bool winrec_remove(const char* id) {
    ByteBuffer message;
    if (!registry_record_remove_message(message, id)) win_out_of_memory();
    return winrec_send(message);
}

// Even in a batch each call parses its own copy of the answer. Null when the exchange fails.
ValueNode* winrec_document_read(const char* id, const char* name) {
    ByteBuffer message;
    if (!registry_document_read_message(message, id, name)) win_out_of_memory();
    uint8_t* answer = nullptr;
    uint64_t length = 0;
    ValueNode* document = nullptr;
    if (registry_exchange(message, &answer, &length)) {
        document = registry_document_parse(answer, length);
    }
    std::free(answer);
    return document;
}

// A message that cannot be built gives false here, where the other senders call win_out_of_memory.
bool winrec_document_write(const char* id, const char* name, const uint8_t* bytes,
                           uint64_t length) {
    ByteBuffer message;
    if (!registry_document_write_message(message, id, name, bytes, length)) return false;
    return winrec_send(message);
}

bool winrec_document_delete(const char* id, const char* name) {
    ByteBuffer message;
    if (!registry_document_delete_message(message, id, name)) win_out_of_memory();
    return winrec_send(message);
}

// Creates the folder on first use. The caller frees the text.
char* winrec_state_folder() {
    Text local = text(win_known_folder(FOLDERID_LocalAppData));
    if (!local) return nullptr;
    std::string path = std::string(local.get()) + "\\QuernHaven";
    if (!win_user_dir_ensure(path.c_str())) return nullptr;
    return win_xstrdup(path.c_str());
}

// The id becomes a folder name, so it must be a UUID; this is checked before any folder is made.
char* winrec_container_folder(const char* id) {
    if (!id || !str_is_uuid(id)) return nullptr;
    Text state = text(winrec_state_folder());
    char* containers = nullptr;
    if (!state || !folder_under(state.get(), "containers", &containers)) return nullptr;
    Text owned = text(containers);
    char* folder = nullptr;
    return folder_under(owned.get(), id, &folder) ? folder : nullptr;
}

// A path in the record comes first, then an existing "Recipe" folder, then "BuildContext", which
// is created if needed.
char* winrec_build_context_folder(const char* id) {
    std::vector<RegistryRecordEntry> records;
    if (winrec_list(id, records)) {
        for (const auto& record : records) {
            if (record.build_context.empty()) continue;
            const char* path = record.build_context.c_str();
            // The first recorded path decides: if it is not a plain directory the result is null,
            // without falling back to the folders below.
            return is_plain_directory(path) ? win_xstrdup(path) : nullptr;
        }
    }
    Text folder = text(winrec_container_folder(id));
    if (!folder) return nullptr;
    std::string recipe = std::string(folder.get()) + "\\Recipe";
    Wide w = wide(recipe.c_str());
    if (w && GetFileAttributesW(w.get()) != INVALID_FILE_ATTRIBUTES) {
        return win_xstrdup(recipe.c_str());
    }
    char* context = nullptr;
    return folder_under(folder.get(), "BuildContext", &context) ? context : nullptr;
}

// Without `create` the path is returned whether or not it exists; the parent "container-transfers"
// is made in both cases.
char* winrec_transfer_folder(const char* transfer_id, bool create) {
    if (!transfer_id || !str_is_uuid(transfer_id)) return nullptr;
    Text state = text(winrec_state_folder());
    char* transfers = nullptr;
    if (!state || !folder_under(state.get(), "container-transfers", &transfers)) return nullptr;
    Text owned = text(transfers);
    std::string path = std::string(owned.get()) + "\\" + transfer_id;
    if (create && !win_user_dir_ensure(path.c_str())) return nullptr;
    return win_xstrdup(path.c_str());
}

// The strings are new copies that `out` owns. Its former content is overwritten without being
// freed, so pass an empty record.
bool winrec_to_container_record(const RegistryRecordEntry& entry, ContainerRecord& out) {
    out = ContainerRecord{};
    // Checked before the copies are made, so a bad id leaves no strings to free.
    if (!container_id_normalize(entry.id.data(), entry.id.size(), out.id)) return false;
    out.provider = win_xstrdup(entry.provider.c_str());
    out.display_name =
        win_xstrdup(entry.display_name.empty() ? "Container" : entry.display_name.c_str());
    out.runtime_name = win_xstrdup(entry.runtime_name.c_str());
    out.build_context_path = win_xstrdup(entry.build_context.c_str());
    // Carried over, so that a later save keeps the container's creation time.
    out.created_at = entry.created_at;
    out.cpus = entry.cpus;
    out.memory_mb = entry.memory_mb;
    out.flags = entry.flags;
    return true;
}
