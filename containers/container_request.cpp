/*
 * Turns the bytes of a container request into a ContainerRequest and builds the bytes of a reply;
 * no operation is run here. container_request_parse checks the head, the operation code and both
 * references before it decodes the arguments, then takes the identifier from its reference or from
 * those arguments. container_reply_build writes a fixed head followed by the message text, the
 * result and the snapshot. container_request_reply joins the two: it parses, drops the request and
 * answers with a text. A parsed request owns its arguments tree, so a successful parse has to be
 * followed by container_request_clear.
 */
#include "containers/container_request.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_record.h"

#include <cstring>

namespace {

const char* const kInvalid = "The container request is invalid.";
const char* const kUnsupported = "This container operation is not supported on this server.";
const char* const kArguments = "The container request arguments are invalid.";
const char* const kIdentifier = "The container identifier is invalid.";
const char* const kEncode = "Quern Haven could not encode the container response.";

// Message type at byte 0, operation code at 2, options at 4, identifier reference at 8 and
// arguments reference at 16. A reference is a u32 offset and a u32 length, so the head ends at 24.
constexpr uint64_t kRequestHead = 24;
// A u16 type, a u32 failure flag and three references of 8 bytes: 2 + 4 + 24 = 30.
constexpr uint64_t kReplyHead = 30;
constexpr uint32_t kIdentifierLimit = 64;

// Indexed by the operation code, so the order is part of the message format: "list" is 0 and
// "configure" is 30. A new name goes at the end, together with a higher container_operation_count.
const char* const kOperations[container_operation_count] = {
    "list",
    "checkRuntimes",
    "containerStorage",
    "cleanContainerStorage",
    "cleanContainerBuildCache",
    "create",
    "duplicate",
    "changeRuntime",
    "rename",
    "start",
    "stop",
    "restart",
    "delete",
    "mountFolder",
    "unmountFolder",
    "chooseFolder",
    "updateDockerfile",
    "updateContainerConfiguration",
    "updateResources",
    "rebuild",
    "startApp",
    "stopApp",
    "restartApp",
    "appLogs",
    "publishSocket",
    "prepareShare",
    "beginImport",
    "cancelImport",
    "finishImport",
    "supportImage",
    "configure",
};

struct Ref {
    uint32_t offset;
    uint32_t length;
};

// Offset and length are checked apart, so their sum cannot wrap.
bool ref_at(const uint8_t* message, uint64_t length, uint64_t position, Ref& out) {
    out = {bytebuf_load_u32(message + position), bytebuf_load_u32(message + position + 4)};
    // In a message of 100 bytes, offset 90 with length 20 fails because 20 is more than the 10
    // left. The first test keeps the subtraction from going below zero.
    return out.offset <= length && out.length <= length - out.offset;
}

bool fail(ByteBuffer* error, const char* message) {
    bytebuf_set_error(error, "%s", message);
    return false;
}

// Length 0 is an empty object; anything else must decode to an object.
ValueNode* arguments_of(const uint8_t* message, Ref ref) {
    if (ref.length == 0) return value_new_object();
    ValueNode* root = qrwv_decode(message + ref.offset, ref.length);
    if (root && root->kind != ValueKind::Object) {
        value_free(root);
        return nullptr;
    }
    return root;
}

// The referenced text, else the arguments' "workspaceID"; an empty text means none.
bool identifier_of(const uint8_t* message, Ref ref, ContainerRequest& out, ByteBuffer* error) {
    const char* text = reinterpret_cast<const char*>(message + ref.offset);
    uint64_t length = ref.length;
    if (length == 0) {
        const ValueNode* member = value_object_get(out.arguments, "workspaceID");
        // A "workspaceID" of another kind counts as absent, not as an error.
        if (!member || member->kind != ValueKind::String) return true;
        text = member->data.bytes;
        length = member->data.length;
    }
    if (length == 0) return true;
    out.has_identifier = true;
    if (!container_id_normalize(text, length, out.identifier)) {
        out.identifier[0] = '\0';
        return fail(error, kIdentifier);
    }
    return true;
}

bool encode_document(const ValueNode* node, ByteBuffer& out) {
    return !node || qrwv_encode(node, out);
}

// An empty object counts as nothing to send; a value of another kind is sent even when it is
// empty.
bool has_members(const ValueNode* node) {
    return node && (node->kind != ValueKind::Object || node->object.count != 0);
}

} // namespace

const char* container_operation_name(uint16_t code) {
    return code < container_operation_count ? kOperations[code] : nullptr;
}

bool container_request_parse(const uint8_t* message, uint64_t length, ContainerRequest& out,
                             ByteBuffer* error) {
    // Frees the arguments of an earlier parse, so `out` can be reused but must have been
    // initialised.
    container_request_clear(out);
    if (!message || length < kRequestHead || bytebuf_load_u16(message) != 35)
        return fail(error, kInvalid);
    uint16_t code = bytebuf_load_u16(message + 2);
    if (code >= container_operation_count) return fail(error, kUnsupported);
    Ref id, arguments;
    if (!ref_at(message, length, 8, id) || !ref_at(message, length, 16, arguments) ||
        id.length > kIdentifierLimit)
        return fail(error, kInvalid);
    if (std::memchr(message + id.offset, 0, id.length)) return fail(error, kInvalid);
    // Decoded before the identifier, because identifier_of may have to look into the arguments.
    out.arguments = arguments_of(message, arguments);
    if (!out.arguments) return fail(error, kArguments);
    out.operation = kOperations[code];
    out.operation_code = code;
    out.options = bytebuf_load_u32(message + 4);
    if (identifier_of(message, id, out, error)) return true;
    // Frees the arguments, so a failed parse leaves the caller nothing to release.
    container_request_clear(out);
    return false;
}

void container_request_clear(ContainerRequest& request) {
    value_free(request.arguments);
    request = ContainerRequest{};
}

bool container_reply_build(const char* message, const ValueNode* result, const ValueNode* snapshot,
                           ByteBuffer& out) {
    ByteBuffer result_bytes, snapshot_bytes;
    // Both documents are encoded before `out` is touched, so a failure here can still become a
    // reply with only the error text.
    if (!message && !(encode_document(has_members(result) ? result : nullptr, result_bytes) &&
                      encode_document(snapshot, snapshot_bytes))) {
        message = kEncode;
        bytebuf_free(result_bytes);
        bytebuf_free(snapshot_bytes);
    }
    uint64_t text_length = message ? std::strlen(message) : 0;
    uint64_t total = kReplyHead + text_length + result_bytes.length + snapshot_bytes.length;
    // Offsets and lengths are sent as u32. The second call has a short text and no documents, so
    // it does not come back here.
    if (total > UINT32_MAX) return container_reply_build(kEncode, nullptr, nullptr, out);
    bytebuf_free(out);
    if (!bytebuf_reserve(out, total) || !bytebuf_append_zeros(out, kReplyHead)) return false;
    bytebuf_store_u16(out.data, 109);
    bytebuf_store_u32(out.data + 2, message ? 1 : 0);
    // Each item follows the one before it; an empty one points at the current end.
    uint64_t positions[3] = {6, 14, 22};
    const void* bytes[3] = {message, result_bytes.data, snapshot_bytes.data};
    uint64_t lengths[3] = {text_length, result_bytes.length, snapshot_bytes.length};
    for (int i = 0; i < 3; i++) {
        bytebuf_store_u32(out.data + positions[i], static_cast<uint32_t>(out.length));
        bytebuf_store_u32(out.data + positions[i] + 4, static_cast<uint32_t>(lengths[i]));
        if (lengths[i] && !bytebuf_append(out, bytes[i], lengths[i])) return false;
    }
    return true;
}

bool container_request_reply(const uint8_t* message, uint64_t length, ByteBuffer& out) {
    ContainerRequest request;
    ByteBuffer error;
    bool parsed = container_request_parse(message, length, request, &error);
    container_request_clear(request);
    if (!parsed) {
        const char* text = error.length ? reinterpret_cast<const char*>(error.data) : kInvalid;
        return container_reply_build(text, nullptr, nullptr, out);
    }
    return container_reply_build(kUnsupported, nullptr, nullptr, out);
}
