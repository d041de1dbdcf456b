/*
 * Talks to the daemon about containers: it looks up who owns a registered container's runtime, and
 * sends container operations with an optional argument document. Both follow the same path of
 * encoding, exchanging, checking length and type, decoding, and only then looking at the daemon's
 * own status. ctl_container_configure builds a value tree from the lists in the request, encodes
 * it and sends it through ctl_container_request. Failures come back as a number with the text in
 * `error`, and only ctl_container_configure prints.
 */
#include "ctl/container_registration.h"

#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "ctl/api_client.h"

#include <cstdio>

// Folds only A to Z, independent of the locale; other bytes must match exactly. "AB-1" equals
// "ab-1".
static bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Gives 0 when the lookup failed, 1 when the container isn't registered, 2 when it is but its
// runtime isn't owned, and 3 when it is owned. Only 0 sets `error`.
int ctl_container_check_registered(const std::string& container_id, std::string& error) {
    ByteBuffer request(BufferGrowth::Ctl), answer(BufferGrowth::Ctl);
    if (!api_container_list_encode(request, {""})) {
        error = "Failed to encode quernhavend API request.";
        return 0;
    }
    if (!ctl_api_exchange(request, answer, error)) return 0;
    ApiContainerListAnswer list;
    std::string ignored;
    // The length is tested first, so a short answer is refused before its type is read. The
    // decoder's own text is dropped for one fixed message.
    if (answer.length < 22 ||
        api_message_type(answer.data, answer.length) != API_ANSWER_CONTAINERS ||
        !api_container_list_answer_decode(answer.data, answer.length, list, ignored)) {
        error = "quernhavend returned an invalid container list.";
        return 0;
    }
    if (list.status != 0) {
        error = list.message.empty() ? "quernhavend could not list the registered containers."
                                     : list.message;
        return 0;
    }
    for (const ApiContainerRecord& record : list.records) {
        // The first record with the id decides. `&` binds tighter than `?:`, so the flag test
        // selects between 3 and 2.
        if (same_ignoring_ascii_case(record.container_id, container_id))
            return record.record_flags & ctl_container_owns_runtime ? 3 : 2;
    }
    return 1;
}

// An operation number carried inside a container request, not a request type; as a type, 30 is
// "resource remove".
static constexpr uint16_t ctl_operation_configure = 30;

static ValueNode* string_node(const std::string& text) {
    return value_new_data(ValueKind::String, text.data(), text.size());
}

// The object of one list, or nullptr when memory ran out.
static ValueNode* mounts_array(const std::vector<CtlMount>& mounts) {
    // The ValuePtr frees a partly built array on the early return, and release() hands a finished
    // one to the caller.
    ValuePtr array(value_new_array());
    for (const CtlMount& mount : mounts) {
        ValueNode* item = value_new_object();
        // Pushed before it is filled, so the array already holds the item while its fields are
        // added.
        if (!value_array_push(array.get(), item)) return nullptr;
        value_object_set(item, "hostPath", string_node(mount.host_path));
        value_object_set(item, "guestPath", string_node(mount.guest_path));
        value_object_set_bool(item, "isReadOnly", mount.read_only);
    }
    return array.release();
}

// Works as mounts_array does, with the same ownership. An empty list gives an empty array, not
// nullptr.
static ValueNode* ports_array(const std::vector<CtlPublishedPort>& ports) {
    ValuePtr array(value_new_array());
    for (const CtlPublishedPort& port : ports) {
        ValueNode* item = value_new_object();
        if (!value_array_push(array.get(), item)) return nullptr;
        value_object_set_int(item, "hostPort", port.host_port);
        value_object_set_int(item, "containerPort", port.container_port);
    }
    return array.release();
}

static ValueNode* environment_array(const std::vector<CtlEnvironmentEntry>& entries) {
    ValuePtr array(value_new_array());
    for (const CtlEnvironmentEntry& entry : entries) {
        ValueNode* item = value_new_object();
        if (!value_array_push(array.get(), item)) return nullptr;
        value_object_set(item, "name", string_node(entry.name));
        value_object_set(item, "value", string_node(entry.value));
    }
    return array.release();
}

// {mounts, publishedPorts, environment}, each only when the command gave that list.
static bool configure_arguments(const CommandRequest& request, ByteBuffer& document) {
    ValuePtr root(value_new_object());
    if (!root) return false;
    // Tests presence, not size: after --clear-mounts the document has an empty "mounts" array,
    // while without a mount option it has no such key.
    if (request.mounts) value_object_set(root.get(), "mounts", mounts_array(*request.mounts));
    if (request.published_ports)
        value_object_set(root.get(), "publishedPorts", ports_array(*request.published_ports));
    if (request.environment)
        value_object_set(root.get(), "environment", environment_array(*request.environment));
    // A failed insertion marks the root incomplete, and encoding then fails.
    return qrwv_encode(root.get(), document);
}

// A reply document, or nothing for an empty reference. False when the bytes are not a document.
static bool decode_document(const std::string& bytes, ValuePtr* out) {
    // Without a place for the document the bytes aren't looked at, so a malformed one passes
    // unnoticed.
    if (!out) return true;
    // Emptied first, so neither an empty reference nor a failed decode leaves an earlier document
    // behind.
    out->reset();
    if (bytes.empty()) return true;
    out->reset(qrwv_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return *out != nullptr;
}

// Gives 0 on success, 1 when the daemon answered with a failure status, and 255 when the request
// couldn't be encoded or exchanged or the reply couldn't be read. `error` gets a text for a
// refusal or an unreadable reply.
int ctl_container_request(uint16_t operation, const std::string& container_id,
                          const ByteBuffer* arguments, std::string& error, ValuePtr* result,
                          ValuePtr* second) {
    ApiContainerRequest request;
    request.operation = operation;
    request.container_id = container_id;
    // A null or empty buffer leaves the arguments empty.
    if (arguments && arguments->data)
        request.arguments.assign(arguments->c_str(), arguments->length);
    ByteBuffer message(BufferGrowth::Ctl), answer(BufferGrowth::Ctl);
    if (!api_container_request_encode(message, request)) {
        error = "Could not encode the container request.";
        return 255;
    }
    if (!ctl_api_exchange(message, answer, error)) return 255;
    ApiContainerAnswer reply;
    std::string ignored;
    if (answer.length < 30 ||
        api_message_type(answer.data, answer.length) != API_ANSWER_CONTAINER ||
        !api_container_answer_decode(answer.data, answer.length, reply, ignored)) {
        error = "quernhavend returned an invalid container response.";
        return 255;
    }
    // Tested before the documents are decoded, so on a refusal `result` and `second` keep what
    // they held.
    if (reply.status != 0) {
        error = reply.message.empty() ? "The container operation failed." : reply.message;
        return 1;
    }
    // The result is decoded first; if only the snapshot is bad, `result` is already filled
    // although the call gives 255.
    if (!decode_document(reply.result, result) || !decode_document(reply.snapshot, second)) {
        error = "quernhavend returned an invalid container response.";
        return 255;
    }
    return 0;
}

int ctl_container_configure(const CommandRequest& request) {
    std::string error;
    ByteBuffer document(BufferGrowth::Ctl);
    // When the document can't be built, the comma expression sets the message and yields 255
    // without sending anything.
    int result =
        configure_arguments(request, document)
            ? ctl_container_request(ctl_operation_configure, request.container_id, &document, error)
            : (error = "Could not encode the container request.", 255);
    if (result == 0) return 0;
    // A nonzero mask means run_container_upsert has already registered the container, so the
    // message says which half took effect. With a mask of 0 the error stands alone.
    const char* prefix = request.field_mask
                             ? "The container was registered, but its mounts, ports, and "
                               "environment were not changed: "
                             : "";
    std::fprintf(stderr, "%s%s\n", prefix,
                 error.empty() ? "The container operation failed." : error.c_str());
    // Both 1 and 255 become exit status 1.
    return 1;
}
