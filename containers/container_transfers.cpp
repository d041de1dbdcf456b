/*
 * Answers binary transfer messages, each moving one chunk of a share archive, and runs the
 * operations that begin and cancel an import. A message is parsed, the "docker" provider is held,
 * the transfer's folder is looked up by id, and the operation number picks a read (1) or a write
 * (2). An import has to be begun first, because that creates the empty upload file which writes
 * then extend in order. The file's size is the only record of progress, so a client can resume
 * from it. Refusals travel back as message replies, while a false return means that no reply could
 * be built.
 */
#include "containers/container_transfers.h"

#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_operations.h"
#include "containers/container_record.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char* const kIncomplete = "The container transfer request is incomplete.";
const char* const kFormat = "The container transfer request has an unsupported format.";
const char* const kGone = "The shared container is no longer available.";
const char* const kImportGone = "The import is no longer available.";
const char* const kReference = "The container transfer data reference is invalid.";
const char* const kMismatch = "The repeated container transfer chunk does not match.";
const char* const kUnsaved = "Could not save the container transfer chunk.";
const char* const kOperation = "This binary container transfer operation is unsupported.";
// The size hook reports file sizes as int64_t, so an offset or end above this value cannot be a
// position in a file.
constexpr uint64_t kOffsetLimit = static_cast<uint64_t>(INT64_MAX);

// Writes 16 raw bytes as 36 characters of lower-case hex and dashes plus the final null.
// transfer_id_argument lower-cases its text id too, so the binary and the text form of one id ask
// the host for the same folder.
void id_format(const uint8_t* bytes, char out[container_id_size]) {
    std::snprintf(out, container_id_size,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
}

// Owns the joined path and frees it with std::free; copying is deleted because two owners would
// free it twice. A null folder gives a null path, so callers need to test only `path`.
struct ProviderJoin {
    const RuntimeProvider& provider;
    char* path = nullptr;
    ProviderJoin(const RuntimeProvider& p, const char* folder, const char* name)
        : provider(p), path(folder ? provider_path_join_checked(p, folder, name) : nullptr) {}
    ProviderJoin(const ProviderJoin&) = delete;
    ProviderJoin& operator=(const ProviderJoin&) = delete;
    ~ProviderJoin() { std::free(path); }
};

// Turns a refusal into a reply. The result tells whether the reply was built, so a refused request
// still returns true.
bool reply_message(ByteBuffer& reply, const char* message) {
    return transfer_reply_write(reply, 0, 0, nullptr, 0, message);
}

// Replies with the next offset to ask for, the file's total size and the bytes read. A
// 40,000,000-byte export takes three full-size requests: from 0 to 16,000,000, then to 32,000,000,
// then the last 8,000,000 bytes.
bool read_chunk(const ContainerHost& host, const RuntimeProvider& provider, const char* folder,
                const TransferMessage& request, ByteBuffer& reply) {
    ProviderJoin file(provider, folder, transfer_export_file);
    if (!file.path || !host.ctrhost_file_read_at) return reply_message(reply, kGone);
    uint64_t want = request.length < transfer_chunk_limit ? request.length : transfer_chunk_limit;
    // A request for zero bytes reads one, so a client that follows the returned offset still moves
    // forward instead of asking for the same place again.
    if (want == 0) want = 1;
    ByteBuffer data;
    uint64_t size = 0;
    // A read past the end is a client's mistake, not the end of the download: the export stays.
    if (request.offset > kOffsetLimit ||
        !host.ctrhost_file_read_at(host.context, file.path, request.offset, want, &data, &size) ||
        request.offset > size)
        return reply_message(reply, kGone);
    // Counted from the bytes really read, which near the end of the file are fewer than `want`.
    uint64_t next = request.offset + data.length;
    bool made = transfer_reply_write(reply, next, size, data.data, data.length, nullptr);
    // Reaching the end finishes the download and removes the export's folder. The reply already
    // holds its copy of the last bytes, so this has to come after transfer_reply_write. An empty
    // export ends on its first read, since 0 >= 0.
    if (next >= size && host.ctrhost_tree_remove) host.ctrhost_tree_remove(host.context, folder);
    return made;
}

// One mutex for the whole process, built on first use. Without a per-path lock, writes to
// unrelated uploads wait for each other too.
std::mutex& fallback_upload_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The lock of one upload for the length of a write.
struct UploadHold {
    const TransferUploadLock* lock;
    void* token = nullptr;
    std::unique_lock<std::mutex> fallback;
    UploadHold(const TransferUploadLock* l, const char* path) : lock(l) {
        // Both functions must be present: a token from `acquire` alone could never be given back.
        // The lock is borrowed and has to outlive this hold.
        if (lock && lock->acquire && lock->release)
            token = lock->acquire(path);
        else
            fallback = std::unique_lock<std::mutex>(fallback_upload_mutex());
    }
    UploadHold(const UploadHold&) = delete;
    UploadHold& operator=(const UploadHold&) = delete;
    // A token is set only when `lock` and its `release` were found non-null, so neither is tested
    // again. The fallback mutex is unlocked by its own destructor.
    ~UploadHold() {
        if (token) lock->release(token);
    }
    // False only when `acquire` returned null, because the fallback waits until it owns the mutex.
    bool held() const { return token != nullptr || fallback.owns_lock(); }
};

// The size of the file is the offset expected next, so this text tells the client where to resume.
bool offset_message(ByteBuffer& reply, uint64_t size, uint64_t offset) {
    char text[128];
    std::snprintf(text, sizeof text, "The container transfer expected offset %llu, not %llu.",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset));
    return reply_message(reply, text);
}

// Under the upload's lock: extend the file exactly at its end, or accept a repeat of the last
// chunk byte for byte.
bool write_locked(const ContainerHost& host, const char* path, const TransferMessage& request,
                  const uint8_t* chunk, ByteBuffer& reply) {
    // The size is read again under the lock, since another writer may have extended the file, or a
    // cancel removed it, after write_chunk looked.
    int64_t current = host.ctrhost_file_size(host.context, path);
    if (current < 0) return reply_message(reply, kImportGone);
    uint64_t size = static_cast<uint64_t>(current);
    uint64_t end = request.offset + request.length;
    // Catches sums that wrap around 64 bits: offset 2^64-10 with length 20 gives end 10, which
    // could otherwise pass for a position inside the file.
    if (request.offset > kOffsetLimit || end < request.offset || end > kOffsetLimit)
        return offset_message(reply, size, request.offset);
    // Tested before the append so that a client whose reply was lost can send its last chunk
    // again. With 32,000,000 bytes stored, a chunk at 16,000,000 of the same length ends at the
    // size and is compared, not written. An empty chunk at the end also lands here, and the length
    // test keeps memcmp away from a buffer that may be null.
    if (end == size) {
        ByteBuffer stored;
        uint64_t ignored = 0;
        bool same = host.ctrhost_file_read_at &&
                    host.ctrhost_file_read_at(host.context, path, request.offset, request.length,
                                              &stored, &ignored) &&
                    stored.length == request.length &&
                    (request.length == 0 || std::memcmp(stored.data, chunk, request.length) == 0);
        if (!same) return reply_message(reply, kMismatch);
        return transfer_reply_write(reply, end, end, nullptr, 0, nullptr);
    }
    // Refuses gaps, overlaps and repeats of older chunks. With 16,000,000 bytes stored, offset
    // 20,000,000 gets "expected offset 16000000, not 20000000."
    if (size != request.offset) return offset_message(reply, size, request.offset);
    uint64_t new_size = 0;
    // The write counts only if the file now ends exactly at `end`; a short write is reported as
    // unsaved.
    if (!host.ctrhost_file_write_at ||
        !host.ctrhost_file_write_at(host.context, path, request.offset, chunk, request.length,
                                    &new_size) ||
        new_size != end)
        return reply_message(reply, kUnsaved);
    return transfer_reply_write(reply, end, end, nullptr, 0, nullptr);
}

bool write_chunk(const ContainerHost& host, const TransferUploadLock* lock,
                 const RuntimeProvider& provider, const char* folder,
                 const TransferMessage& request, const uint8_t* message, uint64_t length,
                 ByteBuffer& reply) {
    // Added in 64 bits, as the sum of two 32-bit fields could wrap and slip past the length test.
    uint64_t data_end = uint64_t(request.data_offset) + request.data_length;
    // The chunk must start after the 48-byte head and end within the message: offset 48 with 100
    // bytes needs a message of at least 148. The two lengths must agree because write_locked uses
    // `length` both for positions and for reading `chunk`.
    if (request.data_offset < transfer_message_head || data_end > length ||
        request.data_length > transfer_chunk_limit || request.data_length != request.length)
        return reply_message(reply, kReference);
    ProviderJoin file(provider, folder, transfer_upload_file);
    // Only an import that was begun has this file, so a write with an unknown id is turned away
    // here and never creates one.
    if (!file.path || !host.ctrhost_file_size ||
        host.ctrhost_file_size(host.context, file.path) < 0)
        return reply_message(reply, kImportGone);
    // Declared after `file`, so the lock is released before the path it was taken for is freed.
    UploadHold hold(lock, file.path);
    if (!hold.held()) return reply_message(reply, kUnsaved);
    return write_locked(host, file.path, request, message + request.data_offset, reply);
}

} // namespace

// Reads fixed positions: magic at 0, version at 4, operation at 6, id at 8, offset at 24, length
// at 32, then the data's offset at 40 and length at 44. The length test comes first because it
// makes all these reads stay in bounds. Operation and ranges are left to the callers.
const char* transfer_message_parse(const uint8_t* message, uint64_t length, TransferMessage& out) {
    if (!message || length < transfer_message_head) return kIncomplete;
    out.version = bytebuf_load_u16(message + 4);
    if (std::memcmp(message, "QHCT", 4) != 0 || out.version != 1) return kFormat;
    out.operation = bytebuf_load_u16(message + 6);
    id_format(message + 8, out.transfer_id);
    out.offset = bytebuf_load_u64(message + 24);
    out.length = bytebuf_load_u64(message + 32);
    out.data_offset = bytebuf_load_u32(message + 40);
    out.data_length = bytebuf_load_u32(message + 44);
    return nullptr;
}

bool transfer_reply_write(ByteBuffer& out, uint64_t first, uint64_t second, const uint8_t* data,
                          uint64_t data_length, const char* message) {
    uint64_t message_length = message ? std::strlen(message) : 0;
    // A message overrides whatever numbers and data were passed, which is why the message always
    // starts right after the head, at 40.
    if (message) {
        first = second = 0;
        data_length = 0;
    }
    // The head stores lengths and positions in 32 bits, so the whole reply must fit that range
    // before the casts below.
    if (data_length > UINT32_MAX - transfer_reply_head - message_length) return false;
    // Drops the previous content of `out`, so `data` and `message` must not point into it.
    bytebuf_free(out);
    if (!bytebuf_reserve(out, transfer_reply_head + data_length + message_length) ||
        !bytebuf_append(out, "QHCT", 4) || !bytebuf_append_u16(out, 1) ||
        !bytebuf_append_u16(out, message ? 1 : 0) || !bytebuf_append_u64(out, first) ||
        !bytebuf_append_u64(out, second) ||
        !bytebuf_append_u32(out, data_length ? uint32_t(transfer_reply_head) : 0) ||
        !bytebuf_append_u32(out, static_cast<uint32_t>(data_length)) ||
        !bytebuf_append_u32(out, message ? uint32_t(transfer_reply_head + data_length) : 0) ||
        !bytebuf_append_u32(out, static_cast<uint32_t>(message_length)))
        return false;
    if (data_length && !bytebuf_append(out, data, data_length)) return false;
    return !message_length || bytebuf_append(out, message, message_length);
}

bool transfer_handle_message(const ContainerHost& host, const TransferUploadLock* lock,
                             const uint8_t* message, uint64_t length, ByteBuffer& reply) {
    TransferMessage request;
    // Parsing comes before the provider is opened, so a malformed message costs no provider work.
    if (const char* refused = transfer_message_parse(message, length, request))
        return reply_message(reply, refused);
    ContainerProviderHold hold(host, "docker", nullptr);
    if (!hold.open) return reply_message(reply, container_transfer_unprepared);
    ValueText folder(host.ctrhost_transfer_folder
                         ? host.ctrhost_transfer_folder(host.context, request.transfer_id, 0)
                         : nullptr);
    // A null folder may be passed on: ProviderJoin turns it into a null path and the read answers
    // that the shared container is gone.
    if (request.operation == 1)
        return read_chunk(host, hold.provider, folder.get(), request, reply);
    if (request.operation == 2) {
        if (!folder) return reply_message(reply, kImportGone);
        return write_chunk(host, lock, hold.provider, folder.get(), request, message, length,
                           reply);
    }
    return reply_message(reply, kOperation);
}

bool transfer_id_argument(const ValueNode* arguments, char out[container_id_size],
                          ByteBuffer* error) {
    ValueText given(value_object_get_string(arguments, "transferID"));
    out[0] = '\0';
    // The length test bounds the copy below. Text of another length leaves `out` empty, which then
    // fails the UUID check like other bad input.
    if (given && std::strlen(given.get()) == 36) {
        for (size_t i = 0; i < 36; i++) {
            char c = given.get()[i];
            out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        out[36] = '\0';
    }
    if (str_is_uuid(out)) return true;
    out[0] = '\0';
    bytebuf_set_error(error, "The transfer identifier is invalid.");
    return false;
}

// Creates an id, its folder and an empty upload file, then returns the id as "transferID" for the
// chunk writes to carry.
bool container_op_begin_import(ContainerOperationCall& call) {
    const ContainerHost& host = *call.host;
    ContainerProviderHold hold(host, "docker", nullptr);
    if (!hold.open) {
        bytebuf_set_error(call.error, "%s", container_transfer_unprepared);
        return false;
    }
    const RuntimeProvider& provider = hold.provider;
    char id[container_id_size];
    ValueText folder;
    if (provider.provider_new_identifier &&
        provider.provider_new_identifier(provider.context, id) && host.ctrhost_transfer_folder)
        folder.reset(host.ctrhost_transfer_folder(host.context, id, 1));
    ProviderJoin file(provider, folder.get(), transfer_upload_file);
    // The empty file marks the import as begun and gives size 0, so the first chunk has to start
    // at offset 0.
    bool ok = file.path && provider.provider_write_file &&
              provider.provider_write_file(provider.context, file.path,
                                           reinterpret_cast<const uint8_t*>(""), 0);
    if (!ok) {
        // A folder made before the failure is removed again, so that a failed begin leaves no
        // half-prepared import behind.
        if (folder && host.ctrhost_tree_remove)
            host.ctrhost_tree_remove(host.context, folder.get());
        bytebuf_set_error(call.error, "Could not prepare the import.");
        return false;
    }
    return value_object_set(call.result, "transferID",
                            value_new_data(ValueKind::String, id, std::strlen(id)));
}

// Succeeds when the folder does not exist, so cancelling twice, or after the import is gone, is no
// error. Only a malformed id fails.
bool container_op_cancel_import(ContainerOperationCall& call) {
    char id[container_id_size];
    if (!transfer_id_argument(call.request->arguments, id, call.error)) return false;
    const ContainerHost& host = *call.host;
    ValueText folder(
        host.ctrhost_transfer_folder ? host.ctrhost_transfer_folder(host.context, id, 0) : nullptr);
    if (folder && host.ctrhost_is_directory &&
        host.ctrhost_is_directory(host.context, folder.get()) && host.ctrhost_tree_remove)
        host.ctrhost_tree_remove(host.context, folder.get());
    return true;
}
