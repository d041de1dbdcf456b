/*
 * Stores a frontend row in the registry model and derives its URL from the same values, so the two
 * agree. An address text is first parsed into kind, scheme, host, port and path, then takes the
 * same route as a call with separate fields. New values are built in local strings and swapped
 * into the row at the end.
 */
#include "common/registry_frontend.h"

#include "common/url_http.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

static const char* text_or_empty(const char* text) {
    return text ? text : "";
}

static std::string frontend_url(uint32_t kind, uint32_t scheme, const std::string& host,
                                int32_t port, const char* path) {
    if (kind != endpoint_kind_tcp) return path;
    std::string url = scheme == ENDPOINT_SCHEME_HTTPS ? "https://" : "http://";
    url += host;
    if (port != 0) {
        url += ':';
        url += std::to_string(static_cast<uint32_t>(port));
    }
    url += path;
    return url;
}

bool registry_frontend_upsert(RegistryModel& model, const char* key, const char* service_id,
                              const char* display_name, uint32_t kind, uint32_t scheme,
                              uint16_t reserved, const char* host, int32_t port, const char* path,
                              const char* socket_path, const char* icon_path, bool keep_icon) {
    try {
        FrontendRow* row = registry_frontend_find_or_append(model, key);
        if (!row) return false;
        auto normalized = std::make_unique<char[]>(ENDPOINT_PATH_SIZE);
        endpoint_path_normalize(path, normalized.get(), ENDPOINT_PATH_SIZE);
        bool tcp = kind == endpoint_kind_tcp;
        // A tcp row needs a host for its URL, so null or empty falls back to loopback; other kinds
        // store an empty host.
        std::string stored_host = tcp ? (host && *host ? host : "127.0.0.1") : "";
        std::string url = frontend_url(kind, scheme, stored_host, port, normalized.get());
        std::string new_path = normalized.get();
        std::string new_service = text_or_empty(service_id);
        std::string new_display = text_or_empty(display_name);
        std::string new_socket = text_or_empty(socket_path);
        // keep_icon protects the stored icon only from an empty icon_path; a non-empty one still
        // replaces it.
        bool replace_icon = !keep_icon || (icon_path && *icon_path);
        std::string new_icon = replace_icon ? text_or_empty(icon_path) : row->icon_path;
        // Every copy is made before the row changes, so a failure leaves the row as it was.
        row->url.swap(url);
        row->service_id.swap(new_service);
        row->display_name.swap(new_display);
        row->host.swap(stored_host);
        row->path.swap(new_path);
        row->socket_path.swap(new_socket);
        row->icon_path.swap(new_icon);
        // Kinds outside 1 to 3 are stored as 0, so the narrowing cast cannot wrap a large value
        // into a valid kind.
        row->endpoint_kind = kind >= 1 && kind <= 3 ? static_cast<uint16_t>(kind) : 0;
        row->scheme = scheme == ENDPOINT_SCHEME_HTTPS ? 2 : 1;
        row->reserved = reserved;
        row->port = tcp ? port : 0;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool registry_frontend_upsert_url(RegistryModel& model, const char* key, const char* address,
                                  const char* service_id, const char* display_name, int32_t port,
                                  const char* socket_path, const char* icon_path) {
    // Allocation failure gives null here instead of an exception, because this function has no
    // handler of its own.
    std::unique_ptr<EndpointAddress> parsed(new (std::nothrow) EndpointAddress);
    if (!parsed) return false;
    endpoint_text_parse(address, port < 0 ? 0 : static_cast<uint32_t>(port), socket_path, *parsed);
    return registry_frontend_upsert(
        model, key, service_id, display_name, parsed->kind, parsed->scheme, 0, parsed->host,
        static_cast<int32_t>(parsed->port), parsed->path, socket_path, icon_path, false);
}
