/*
 * Turns the opener table into query records. For each opener of a wanted content type it finds the
 * frontend, opener_base picks the address and socket, and opener_url_build joins that address with
 * the template and the encoded path. Records are appended to the caller's list, so those added
 * before a failure remain in it.
 */
#include "common/file_openers.h"

#include "common/url_http.h"

bool opener_url_build(const std::string& base, const std::string& url_template,
                      const std::string& path, std::string& url) {
    // The choice yields a new string, and binding it to a const reference keeps it alive until the
    // function ends.
    const std::string& tmpl =
        url_template.empty() ? std::string(opener_default_url_template) : url_template;
    ByteBuffer encoded;
    if (!http_percent_encode(encoded, path.c_str())) return false;
    std::string out = base;
    bool base_slash = !out.empty() && out.back() == '/';
    if (!out.empty() && !tmpl.empty() && tmpl[0] == '/' && base_slash) out.pop_back();
    if (!out.empty() && (tmpl.empty() || tmpl[0] != '/') && !base_slash) out.push_back('/');
    static const std::string placeholder = "{file}";
    for (size_t at = 0; at < tmpl.size();) {
        // The scan covers the template alone, so text that comes from the path is not searched for
        // the placeholder again.
        if (tmpl.compare(at, placeholder.size(), placeholder) == 0) {
            out.append(encoded.c_str(), static_cast<size_t>(encoded.length));
            at += placeholder.size();
        } else {
            out.push_back(tmpl[at++]);
        }
    }
    // The output is set last, so a failed encoding leaves the caller's value as it was.
    url = std::move(out);
    return true;
}

// The socket and the base of a frontend's URLs: its socket path (kinds 2 and 3) or URL, unless
// an external socket path other than the local TCP form stands in for both.
static void opener_base(const FrontendRow& frontend, std::string& base, std::string& socket) {
    socket = frontend.socket_path;
    bool socket_kind = frontend.endpoint_kind == endpoint_kind_unix_socket ||
                       frontend.endpoint_kind == endpoint_kind_named_pipe;
    base = socket_kind ? frontend.socket_path : frontend.url;
    const std::string& external = frontend.external_socket_path;
    // An external path for which a local TCP port is found does not count here, and the frontend's
    // own address stays.
    if (!external.empty() && endpoint_local_tcp_port(external.c_str()) == 0) {
        base = external;
        socket = external;
    }
}

bool opener_query_records(const RegistryModel& model, const ContentTypeSet& set,
                          const std::string& path, std::vector<ApiFileOpenerRecord>& records,
                          std::string& error) {
    // The lookup takes a non-const pointer, but the row it returns is only read here.
    auto& writable = const_cast<RegistryModel&>(model);
    for (const OpenerRow& opener : model.openers) {
        if (!opener_type_set_contains(set, opener.content_type)) continue;
        const FrontendRow* frontend = registry_frontend_find(&writable, opener.frontend_id.c_str());
        if (!frontend) continue;
        ApiFileOpenerRecord record;
        std::string base;
        opener_base(*frontend, base, record.socket_path);
        if (!opener_url_build(base, opener.url_template, path, record.url)) {
            if (error.empty()) error = "out of memory";
            return false;
        }
        record.content_type = opener.content_type;
        record.service_id = frontend->service_id;
        record.display_name = frontend->display_name;
        // Bits above the lowest two are dropped, and nothing left means both: 5 becomes 1, while 4
        // becomes 0 and then 3.
        uint32_t capabilities = opener.capabilities & 3u;
        record.capabilities = capabilities ? capabilities : 3u;
        records.push_back(std::move(record));
    }
    return true;
}
