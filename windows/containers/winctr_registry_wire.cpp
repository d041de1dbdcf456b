/*
 * Builds the API messages that save, list and remove container records and that read, write and
 * delete container documents, and turns the answers back into records and value trees. No state is
 * kept: a builder fills a request struct and hands it to its encoder, and the bytes of the answer
 * go to the matching parser. The parsers check length, message type and status before they read
 * further fields, so the order of those checks matters.
 */
#include "windows/containers/winctr_registry_wire.h"

#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"

#include <cstring>

namespace {

constexpr uint64_t list_head = 22;
// Numbers fill a record up to byte 24, then come five text references 8 bytes apart: 24 + 5 * 8 =
// 64.
constexpr uint64_t list_record = 64;

bool text_at(const uint8_t* answer, uint64_t length, uint64_t position, std::string& out) {
    return request_view_text(answer, length, position, out);
}

} // namespace

std::string registry_resource_key(const char* id, const char* name) {
    return std::string("containers/") + id + "/" + name;
}

bool registry_answer_success(const uint8_t* answer, uint64_t length) {
    return answer && length >= API_COMMAND_ANSWER_SIZE &&
           bytebuf_load_u16(answer) == API_ANSWER_COMMAND && bytebuf_load_u32(answer + 2) == 0;
}

bool registry_record_list_parse(const uint8_t* answer, uint64_t length,
                                std::vector<RegistryRecordEntry>& out) {
    out.clear();
    if (!answer || length < list_head || bytebuf_load_u16(answer) != API_ANSWER_CONTAINERS ||
        bytebuf_load_u32(answer + 2) != 0 || bytebuf_load_u32(answer + 18) != list_record) {
        return false;
    }
    uint64_t count = bytebuf_load_u32(answer + 14);
    // The 32-bit count is widened before the product, and length is at least list_head here, so
    // neither side can wrap. An answer of 150 bytes has room for (150 - 22) / 64 = 2 records; a
    // count of 3 needs 192 bytes and fails.
    if (count * list_record > length - list_head) return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = list_head + i * list_record;
        RegistryRecordEntry entry;
        entry.flags = bytebuf_load_u32(answer + at);
        entry.cpus = bytebuf_load_u32(answer + at + 4);
        entry.memory_mb = bytebuf_load_u32(answer + at + 8);
        entry.created_at = bytebuf_load_u64(answer + at + 16);
        if (!text_at(answer, length, at + 24, entry.id) ||
            !text_at(answer, length, at + 32, entry.display_name) ||
            !text_at(answer, length, at + 40, entry.provider) ||
            !text_at(answer, length, at + 48, entry.runtime_name) ||
            !text_at(answer, length, at + 56, entry.build_context)) {
            // Records read before the bad one are dropped too, so false leaves the list empty.
            out.clear();
            return false;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

// The caller owns the returned tree. Null stands for a failed answer as well as for a value that
// is no document.
ValueNode* registry_document_parse(const uint8_t* answer, uint64_t length) {
    if (!registry_answer_success(answer, length)) return nullptr;
    const uint8_t* value = nullptr;
    uint64_t value_length = 0;
    // The reference sits right after the type and the status. The minimum length keeps the reads
    // of the first 8 bytes below inside the value.
    if (!request_view_string(answer, length, 6, &value, &value_length) || value_length < 16) {
        return nullptr;
    }
    if (std::memcmp(value, "QRWV", 4) != 0 || bytebuf_load_u32(value + 4) != 1) return nullptr;
    ValueNode* document = qrwv_decode(value, value_length);
    if (document && document->kind != ValueKind::Object) {
        // Returning null would lose the only pointer to the tree, so it is freed first.
        value_free(document);
        return nullptr;
    }
    return document;
}

bool registry_record_save_message(ByteBuffer& out, const RegistryRecordEntry& record,
                                  uint32_t field_mask) {
    ApiContainerRegistration message;
    message.record_flags = record.flags;
    // The mask does not limit what is copied: the message carries all values of the record beside
    // it.
    message.field_mask = field_mask;
    message.cpus = record.cpus;
    message.memory_mb = record.memory_mb;
    message.created_at = record.created_at;
    message.container_id = record.id;
    message.display_name = record.display_name;
    message.provider_id = record.provider;
    message.runtime_name = record.runtime_name;
    message.build_context = record.build_context;
    return api_container_registration_encode(out, message);
}

bool registry_record_list_message(ByteBuffer& out, const char* id_filter) {
    ApiFilterRequest request;
    request.filter = id_filter ? id_filter : "";
    return api_container_list_encode(out, request);
}

bool registry_record_remove_message(ByteBuffer& out, const char* id) {
    ApiIdRequest request;
    request.id = id;
    return api_container_unregistration_encode(out, request);
}

bool registry_document_read_message(ByteBuffer& out, const char* id, const char* name) {
    ApiResourceRequest request;
    request.key = registry_resource_key(id, name);
    return api_resource_get_encode(out, request);
}

bool registry_document_write_message(ByteBuffer& out, const char* id, const char* name,
                                     const uint8_t* bytes, uint64_t length) {
    ApiResourceRequest request;
    request.key = registry_resource_key(id, name);
    // The explicit length keeps zero bytes, which binary documents may contain.
    request.data.assign(reinterpret_cast<const char*>(bytes), length);
    return api_resource_set_encode(out, request);
}

bool registry_document_delete_message(ByteBuffer& out, const char* id, const char* name) {
    ApiResourceRequest request;
    request.key = registry_resource_key(id, name);
    return api_resource_remove_encode(out, request);
}
