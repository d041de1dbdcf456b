/*
 * Turns a binary registry request into the words of a quernctl call, so that the command executor
 * needs no second way in. The public function at the end hands the message to build(), which picks
 * resource and action by message type, decodes the fields into a request struct and lets a small
 * mapping function add them as options. Options pass through one ArgList, which writes straight
 * into the caller's vector and remembers a failed addition. A list is handed back only when both
 * decoding and additions succeeded; otherwise it is emptied.
 */
#include "daemon/api_command_args.h"

#include "common/api_messages.h"
#include "common/byte_buffer.h"
#include "common/registry_model.h"
#include "common/registry_options.h"

namespace {

using Id = RegistryOptionId;

// Option names come from the executor's own table, so the two cannot spell them differently.
// Entries go in through argv_push and argv_push_option, the one rule for the 64-entry list.
struct ArgList {
    std::vector<std::string>& args;
    // Stays false after the first failed addition, because each later result is combined with it.
    // The mapping functions can therefore ignore failures and leave the check to api_command_args.
    bool ok = true;

    void add(const char* word) { ok = argv_push(args, word) && ok; }
    void option(Id id, const std::string& value) { pair(registry_option_get(id).name, value); }
    // The option's first alias: "--frontend-id" and "--systemd-unit" are the spellings sent.
    void alias(Id id, const std::string& value) { pair(registry_option_get(id).aliases[0], value); }
    // An empty value adds nothing, so empty fields never become options. A NUL would cut the
    // value short and name another record than the one sent: the request is invalid.
    void pair(const char* name, const std::string& value) {
        if (value.find('\0') != std::string::npos) {
            ok = false;
            return;
        }
        ok = argv_push_option(args, name, value.c_str()) && ok;
    }
};

bool backend_upsert(const ApiBackendUpsertRequest& r, ArgList& list) {
    // Refused before an option is added: this flag has no counterpart in the argument list built
    // here.
    if (r.flags & API_BACKEND_WINDOWS_TASK) return false;
    list.option(Id::Backend, r.backend_id);
    list.option(Id::Name, r.display_name);
    // One text field serves two options: the flag decides whether it is passed as a service file
    // or as a unit, so the two never appear together.
    if (r.flags & API_BACKEND_SERVICE_FILE)
        list.option(Id::ServiceFile, r.unit);
    else
        list.alias(Id::Unit, r.unit);
    if (r.flags & API_BACKEND_OWNS_UNIT) list.option(Id::QuernhavenOwns, "true");
    return true;
}

bool endpoint_upsert(const ApiEndpointUpsertRequest& r, ArgList& list) {
    // Scheme and kind run from 0 to 2. Scheme 2 becomes "https", while 0 and 1 add no scheme
    // option.
    if (r.scheme > 2 || r.reserved != 0 || r.kind > 2) return false;
    list.option(Id::Backend, r.backend_id);
    list.option(Id::Name, r.display_name);
    list.alias(Id::EndpointId, r.frontend_id);
    list.option(Id::Path, r.path);
    list.option(Id::IconPath, r.icon_path);
    if (r.scheme == 2) list.option(Id::Scheme, "https");
    // The kind selects the target: 1 passes host and port, 2 passes the socket path, and 0 passes
    // neither, even when those fields are filled. Port 0 means no port was given, so it is left
    // out rather than sent as "0".
    if (r.kind == 1) {
        list.option(Id::Host, r.host);
        if (r.port != 0) list.option(Id::Port, std::to_string(r.port));
    } else if (r.kind == 2) {
        list.option(Id::SocketPath, r.socket_path);
    }
    list.option(Id::ExternalSocketPath, r.external_socket_path);
    return true;
}

void endpoint_remove(const ApiEndpointRemoveRequest& r, ArgList& list) {
    list.option(Id::Backend, r.backend_id);
    list.alias(Id::EndpointId, r.frontend_id);
    // A removal has no kind to choose by, so socket path and port are both passed on when they are
    // present.
    list.option(Id::SocketPath, r.socket_path);
    if (r.port != 0) list.option(Id::Port, std::to_string(r.port));
}

// Request 19: three texts, then three lists read by the list rule of request_copy_string_list
// (a table at offset 0 is refused) and passed on joined with ",".
bool content_type_add(const uint8_t* m, uint64_t n, ArgList& list) {
    std::string backend, type, name, conforms, extensions, mime_types;
    // The length check has to come first, since the reads after it use fixed offsets. The six
    // references start right after the two-byte type and lie 8 bytes apart: 2, 10, 18, 26, 34, 42.
    if (n < api_request_min_length(API_CONTENT_TYPE_ADD) || !request_view_text(m, n, 2, backend) ||
        !request_view_text(m, n, 10, type) || !request_view_text(m, n, 18, name) ||
        !request_copy_string_list(m, n, 26, conforms) ||
        !request_copy_string_list(m, n, 34, extensions) ||
        !request_copy_string_list(m, n, 42, mime_types))
        return false;
    list.option(Id::Backend, backend);
    list.option(Id::ContentType, type);
    list.option(Id::Name, name);
    list.option(Id::ConformsTo, conforms);
    list.option(Id::Extensions, extensions);
    list.option(Id::MimeTypes, mime_types);
    return true;
}

void opener_upsert(const ApiOpenerUpsertRequest& r, ArgList& list) {
    list.option(Id::Backend, r.backend_id);
    list.alias(Id::EndpointId, r.frontend_id);
    list.option(Id::ContentType, r.content_type);
    list.option(Id::UrlTemplate, r.url_template);
    // Rank 0 is left out. The cast prints the rank as an unsigned 32-bit number, so no minus sign
    // can appear in the argument.
    if (r.rank != 0) list.option(Id::Rank, std::to_string(static_cast<uint32_t>(r.rank)));
    // Just the two lowest bits count: 5 & 3 is 1, which gives "view". Both 0 and 3 give
    // "view,edit", so a request that names no capability gets both.
    uint32_t bits = r.capabilities & 3;
    list.option(Id::Capabilities, bits == 1 ? "view" : bits == 2 ? "edit" : "view,edit");
}

void words(ArgList& list, const char* resource, const char* action) {
    list.add("quernctl");
    list.add(resource);
    list.add(action);
}

// False means an unknown type, a failed decode or a broken field rule. The three leading words may
// already be in the list by then. The decoder's error text in e is dropped, as the caller reports
// one fixed message.
bool build(uint16_t type, const uint8_t* m, uint64_t n, ArgList& list) {
    std::string e;
    switch (type) {
    case API_BACKEND_UPSERT: {
        ApiBackendUpsertRequest r;
        words(list, "backend", "upsert");
        return api_backend_upsert_decode(m, n, r, e) && backend_upsert(r, list);
    }
    case API_BACKEND_REMOVE: {
        ApiIdRequest r;
        words(list, "backend", "remove");
        if (!api_backend_remove_decode(m, n, r, e)) return false;
        list.option(Id::Backend, r.id);
        return true;
    }
    case API_ENDPOINT_UPSERT: {
        ApiEndpointUpsertRequest r;
        words(list, "app", "upsert");
        return api_endpoint_upsert_decode(m, n, r, e) && endpoint_upsert(r, list);
    }
    case API_ENDPOINT_REMOVE: {
        ApiEndpointRemoveRequest r;
        words(list, "app", "remove");
        if (!api_endpoint_remove_decode(m, n, r, e)) return false;
        endpoint_remove(r, list);
        return true;
    }
    case API_LOG_ADD:
    case API_LOG_REMOVE: {
        ApiLogRequest r;
        words(list, "log", type == API_LOG_ADD ? "add" : "remove");
        if (!api_log_decode(m, n, r, e)) return false;
        list.option(Id::Backend, r.backend_id);
        list.option(Id::Path, r.path);
        return true;
    }
    case API_CONTENT_TYPE_ADD:
        words(list, "content-type", "add");
        return content_type_add(m, n, list);
    case API_CONTENT_TYPE_REMOVE: {
        ApiContentTypeRequest r;
        words(list, "content-type", "remove");
        if (!api_content_type_decode(m, n, r, e)) return false;
        list.option(Id::Backend, r.backend_id);
        list.option(Id::ContentType, r.content_type);
        return true;
    }
    case API_OPENER_UPSERT: {
        ApiOpenerUpsertRequest r;
        words(list, "opener", "upsert");
        if (!api_opener_upsert_decode(m, n, r, e)) return false;
        opener_upsert(r, list);
        return true;
    }
    case API_OPENER_REMOVE: {
        ApiOpenerRequest r;
        words(list, "opener", "remove");
        if (!api_opener_decode(m, n, r, e)) return false;
        list.option(Id::Backend, r.backend_id);
        list.alias(Id::EndpointId, r.frontend_id);
        list.option(Id::ContentType, r.content_type);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

bool api_command_args(const uint8_t* message, uint64_t length, std::vector<std::string>& args) {
    args.clear();
    ArgList list{args};
    // build() runs before list.ok is read, and both are needed. A backend id with a NUL inside can
    // decode well, so build() returns true while list.ok is false, and the request is still
    // refused.
    bool ok = build(api_message_type(message, length), message, length, list) && list.ok;
    if (!ok) args.clear();
    return ok;
}
