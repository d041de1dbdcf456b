/*
 * Turns a parsed command into the bytes of one API message, choosing the encoder by the request's
 * type. The endpoint upsert is handled apart, because its fields must first be worked out from the
 * URL and the separate options. Other types go to encode_other, and those it has no case for fall
 * through to encode_registry. A type that neither knows comes back as false, which the entry point
 * turns into an error text. The encoders write into the caller's buffer, and nothing here sends
 * it.
 */
#include "ctl/request_encoder.h"

#include "common/registry_model.h"

#include <new>

// Comma list items with blanks around them removed; empty items are skipped (the rule the
// daemon's executor splits them with again).
static std::vector<std::string> split_comma_list(const std::string& text) {
    StringList items;
    // A failed parse leaves as an exception, because the returned list goes straight into an
    // encoder's arguments, where a short list would pass for a complete one. None of the functions
    // here catches it, so ctl_request_encode can throw.
    if (!str_list_parse(items, text.c_str())) throw std::bad_alloc();
    return items;
}

// An empty path becomes "/", "app" becomes "/app" and "?q=1" becomes "/?q=1"; a path that starts
// with a slash stays as it is.
static void ensure_leading_slash(std::string& path) {
    if (path.empty() || path[0] != '/') path.insert(0, 1, '/');
}

// Host and port from a URL authority: "[v6]:port" or "host:port".
static void apply_authority(const std::string& authority, ApiEndpointUpsertRequest& out) {
    std::string host, port_text;
    // An IPv6 address contains colons itself, so the port is looked for only after the closing
    // bracket. "[::1]:8080" gives the host "[::1]", brackets included, and the port text "8080".
    // Without a closing bracket the whole authority becomes the host.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        host = authority.substr(0, close == std::string::npos ? authority.size() : close + 1);
        if (close != std::string::npos && authority.compare(close + 1, 1, ":") == 0)
            port_text = authority.substr(close + 2);
    } else {
        // The last colon splits the text: "localhost:3000" gives "localhost" and "3000". With no
        // colon, substr takes everything as the host and the port text stays empty.
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    // An authority such as ":3000" names no host, so the default that ctl_endpoint_prepare put
    // there remains.
    if (!host.empty()) out.host = host;
    uint32_t port = 0;
    bool digits = !port_text.empty() && port_text.size() <= 15 &&
                  port_text.find_first_not_of("0123456789") == std::string::npos;
    for (char c : digits ? port_text : std::string()) {
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Stopping here keeps the sum within 32 bits: a value that goes round again is at most
        // 65535, so the next is at most 655359.
        if (port > 65535) break;
    }
    // Port text that is empty, not all digits or outside 1 to 65535 raises no error; out.port
    // keeps the value it had from the request.
    if (digits && port >= 1 && port <= 65535) out.port = static_cast<uint16_t>(port);
    out.kind = 1;
}

static bool apply_url(const CommandRequest& request, ApiEndpointUpsertRequest& out,
                      std::string& error) {
    std::string rest = request.url;
    size_t marker = rest.find("://");
    bool has_scheme = marker != std::string::npos;
    if (has_scheme) {
        std::string scheme = rest.substr(0, marker);
        if (scheme != "http" && scheme != "https") {
            error = "Invalid app endpoint URL scheme.";
            return false;
        }
        out.scheme = scheme == "https" ? 2 : 1;
        rest.erase(0, marker + 3);
    } else if (!rest.empty() && (rest[0] == '/' || rest[0] == '?' || rest[0] == '#')) {
        out.path = rest;
        return true;
    }
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    // Without a scheme, a colon before the first '/', '?' or '#' marks a host. "localhost:3000/x"
    // is split into authority and "/x", while "docs/x" is taken whole as a path.
    if (has_scheme || authority.find(':') != std::string::npos) {
        out.path = end == std::string::npos ? "/" : rest.substr(end);
        // For a Unix socket endpoint the authority is dropped, so the URL supplies just the scheme
        // and the path.
        if (request.socket_path.empty()) apply_authority(authority, out);
    } else {
        out.path = rest;
    }
    return true;
}

bool ctl_endpoint_prepare(const CommandRequest& request, ApiEndpointUpsertRequest& out,
                          std::string& error) {
    out.scheme = request.scheme ? request.scheme : 1;
    out.host = "127.0.0.1";
    out.path = "/";
    out.port = static_cast<uint16_t>(request.port);
    out.kind = !request.socket_path.empty() ? 2 : request.port ? 1 : 0;
    if (!request.url.empty() && !apply_url(request, out, error)) return false;
    if (!request.host.empty()) {
        if (!request.socket_path.empty()) {
            error = "Specify --host only with TCP endpoints.";
            return false;
        }
        out.host = request.host;
        out.kind = 1;
    }
    if (!request.endpoint_path.empty()) out.path = request.endpoint_path;
    // Must follow the last assignment to the path, since both the URL and the option can supply
    // one without a slash.
    ensure_leading_slash(out.path);
    if (request.port) out.kind = 1;
    // Tested last so that a socket path settles the kind as 2 even when a port was given too.
    if (!request.socket_path.empty()) out.kind = 2;
    out.backend_id = request.backend;
    out.frontend_id = request.endpoint_id;
    out.display_name = request.name;
    out.socket_path = request.socket_path;
    out.icon_path = request.icon_path;
    out.external_socket_path = request.external_socket_path;
    return true;
}

static bool encode_registry(const CommandRequest& r, ByteBuffer& out) {
    switch (r.type) {
    case API_BACKEND_UPSERT:
        return api_backend_upsert_encode(out, {r.backend_flags, r.backend, r.name, r.service_path});
    case API_BACKEND_REMOVE:
        return api_backend_remove_encode(out, {r.backend});
    case API_BACKEND_LIST:
        return api_backend_list_encode(out, {r.backend});
    case API_ENDPOINT_REMOVE:
        return api_endpoint_remove_encode(out, {r.port, r.backend, r.endpoint_id, r.socket_path});
    case API_ENDPOINT_LIST:
        return api_endpoint_list_encode(out, {r.backend});
    case API_LOG_ADD:
        return api_log_add_encode(out, {r.backend, r.log_path});
    case API_LOG_REMOVE:
        return api_log_remove_encode(out, {r.backend, r.log_path});
    case API_LOG_LIST:
        return api_log_list_encode(out, {r.backend});
    case API_CONTENT_TYPE_ADD:
        return api_content_type_add_encode(
            out, {r.backend, r.content_type, r.name, split_comma_list(r.conforms_to),
                  split_comma_list(r.extensions), split_comma_list(r.mime_types)});
    case API_CONTENT_TYPE_REMOVE:
        return api_content_type_remove_encode(out, {r.backend, r.content_type});
    case API_CONTENT_TYPE_LIST:
        return api_content_type_list_encode(out, {r.backend, r.content_type});
    case API_OPENER_UPSERT:
        return api_opener_upsert_encode(out, {r.rank, r.capabilities, r.backend, r.endpoint_id,
                                              r.content_type, r.url_template});
    case API_OPENER_REMOVE:
        return api_opener_remove_encode(out, {r.backend, r.endpoint_id, r.content_type});
    case API_OPENER_LIST:
        return api_opener_list_encode(out, {r.backend, r.endpoint_id, r.content_type});
    case API_OPENER_QUERY:
        return api_opener_query_encode(out,
                                       {r.file_given ? r.file_resolved : "", r.content_type, ""});
    default:
        return false;
    }
}

// The password goes into the bundled app request alone and the data into the resource write alone;
// the other types ignore both.
static bool encode_other(const CommandRequest& r, const std::string& password,
                         const std::string& data, ByteBuffer& out) {
    switch (r.type) {
    case API_BUNDLED_APP_REQUEST:
        return api_bundled_app_request_encode(
            out, {r.action_word, r.backend, r.bundled_app_scope, r.stage_root, password});
    case API_RESOURCE_GET:
        return api_resource_get_encode(out, {r.resource_key, ""});
    case API_RESOURCE_SET:
        return api_resource_set_encode(out, {r.resource_key, data});
    case API_RESOURCE_REMOVE:
        return api_resource_remove_encode(out, {r.resource_key, ""});
    case API_CONTAINER_REGISTRATION: {
        ApiContainerRegistration registration;
        registration.record_flags = r.container_flags;
        // The mask travels beside the values, which are copied whether or not they were given.
        registration.field_mask = r.field_mask;
        registration.cpus = r.cpus;
        registration.memory_mb = r.memory_mb;
        registration.created_at = r.created_at_milliseconds;
        registration.container_id = r.container_id;
        registration.display_name = r.name;
        registration.provider_id = r.provider;
        registration.runtime_name = r.runtime_name;
        registration.build_context = r.build_context_resolved;
        return api_container_registration_encode(out, registration);
    }
    case API_CONTAINER_UNREGISTRATION:
        return api_container_unregistration_encode(out, {r.container_id});
    case API_CONTAINER_LIST:
        return api_container_list_encode(out, {r.container_id});
    default:
        return encode_registry(r, out);
    }
}

bool ctl_request_encode(const CommandRequest& request, const std::string& password,
                        const std::string& resource_data, ByteBuffer& out, std::string& error) {
    bool ok;
    if (request.type == API_ENDPOINT_UPSERT) {
        ApiEndpointUpsertRequest endpoint;
        if (!ctl_endpoint_prepare(request, endpoint, error)) {
            // The caller gets a text for each failure, even if the preparation left none.
            if (error.empty()) error = "Invalid app endpoint.";
            return false;
        }
        ok = api_endpoint_upsert_encode(out, endpoint);
    } else {
        ok = encode_other(request, password, resource_data, out);
    }
    if (!ok) error = "Failed to encode quernhavend API request.";
    return ok;
}
