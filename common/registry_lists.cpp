/*
 * Serves the registry's list requests: a message is decoded into filters, the matching rows are
 * counted, and each match is appended to a ListAnswer as a record with numbers at fixed offsets
 * and its strings and lists added through the answer. Counting and building use the same
 * predicates, so for an unchanged model and equal filters the count equals the number of records a
 * successful build adds. An empty filter field matches everything. Resource lookup by key is
 * separate and shares no state with the lists.
 */
#include "common/registry_lists.h"

#include "common/content_types.h"

#include <cstring>
#include <new>

namespace {

// The request layout depends on the list type: content types carry two filters, openers three, and
// the remaining lists a single one that is taken as the backend. The decoder's error text is
// dropped, so the caller learns only that decoding failed.
bool filters_read_into(uint16_t type, const uint8_t* m, uint64_t n, RegistryListFilters& f) {
    std::string error;
    if (type == API_CONTENT_TYPE_LIST) {
        ApiContentTypeRequest request;
        if (!api_content_type_decode(m, n, request, error)) return false;
        f.backend = request.backend_id;
        f.content_type = request.content_type;
    } else if (type == API_OPENER_LIST) {
        ApiOpenerRequest request;
        if (!api_opener_decode(m, n, request, error)) return false;
        // This branch sets all three filters. The other two leave the fields they do not carry as
        // they were, so the caller should pass a fresh filter object.
        f = {request.backend_id, request.frontend_id, request.content_type};
    } else {
        ApiFilterRequest request;
        if (!api_filter_list_decode(m, n, request, error)) return false;
        f.backend = request.filter;
    }
    return true;
}

// The filter rules of each list, shared by the counting and the building.
bool backend_listed(const BackendRow& b, const RegistryListFilters& f) {
    return f.backend.empty() || b.service_id == f.backend;
}
bool endpoint_listed(const FrontendRow& e, const RegistryListFilters& f) {
    return f.backend.empty() || e.service_id == f.backend;
}
bool log_listed(const LogPathRow& l, const RegistryListFilters& f) {
    return f.backend.empty() || l.service_id == f.backend;
}
// Built-in types belong to no backend, so a backend filter excludes them all, whatever the content
// type filter says.
bool builtin_type_listed(const BuiltinContentType& b, const RegistryListFilters& f) {
    return f.backend.empty() && (f.content_type.empty() || f.content_type == b.identifier);
}
bool content_type_listed(const ContentTypeRow& t, const RegistryListFilters& f) {
    return (f.backend.empty() || t.service_id == f.backend) &&
           (f.content_type.empty() || t.identifier == f.content_type);
}

// Linear search returning the first match, or null. The pointer refers into the model, so it must
// not be kept across a change to the frontends.
const FrontendRow* frontend_of(const RegistryModel& model, const std::string& id) {
    for (const FrontendRow& row : model.frontends) {
        if (row.frontend_id == id) return &row;
    }
    return nullptr;
}

// An opener is tied to a backend only through its frontend, so the backend filter is resolved by
// looking that frontend up. An opener whose frontend is not found is dropped under a backend
// filter, but can still be listed without one.
bool opener_listed(const RegistryModel& model, const OpenerRow& o, const RegistryListFilters& f) {
    if (!f.backend.empty()) {
        const FrontendRow* frontend = frontend_of(model, o.frontend_id);
        if (!frontend || frontend->service_id != f.backend) return false;
    }
    return (f.frontend.empty() || o.frontend_id == f.frontend) &&
           (f.content_type.empty() || o.content_type == f.content_type);
}

// One record: its numbers are written by the caller at `row`, its strings here, in field order.
struct Row {
    ListAnswer& answer;
    // Position of the record within answer.rows, set by begin(). The field offsets below are
    // relative to it, so begin() has to come before the writers.
    uint64_t at = 0;
    // Stays false after the first failure: the && in each writer then skips the remaining work.
    // That lets callers issue all their writes in a row and test ok once at the end.
    bool ok = true;
    bool begin() { return ok = ok && api_list_add_row(answer, at); }
    void u16(uint32_t offset, uint16_t value) {
        ok = ok && bytebuf_put_u16(answer.rows, at + offset, value);
    }
    void u32(uint32_t offset, uint32_t value) {
        ok = ok && bytebuf_put_u32(answer.rows, at + offset, value);
    }
    void text(uint32_t offset, const std::string& value) {
        ok = ok && api_list_put_string(answer, answer.rows, at + offset, value);
    }
    void list(uint32_t offset, const StringList& value) {
        ok = ok && api_list_put_string_list(answer, at + offset, value);
    }
};

// The offsets are the record layout: a 32-bit number at 0, then string references spaced 8 bytes
// apart from 4 on. Changing one breaks whoever reads the answer.
bool add_backends(ListAnswer& answer, const RegistryModel& model, const RegistryListFilters& f) {
    for (const BackendRow& b : model.backends) {
        if (!backend_listed(b, f)) continue;
        Row r{answer};
        r.begin();
        r.u32(0, b.owns_unit);
        r.text(4, b.service_id);
        r.text(12, b.display_name);
        r.text(20, b.unit_name);
        r.text(28, b.unit_path);
        if (!r.ok) return false;
    }
    return true;
}

bool add_endpoints(ListAnswer& answer, const RegistryModel& model, const RegistryListFilters& f) {
    for (const FrontendRow& e : model.frontends) {
        if (!endpoint_listed(e, f)) continue;
        Row r{answer};
        r.begin();
        r.u16(0, e.endpoint_kind);
        r.u16(2, e.scheme);
        r.u16(4, e.reserved);
        // The stored port is a signed 32-bit value but the record has 16 bits. Anything outside 1
        // to 65535 is sent as 0; a plain cast would turn 70000 into 4464.
        r.u16(6, e.port > 0 && e.port <= 65535 ? uint16_t(e.port) : 0);
        r.text(8, e.frontend_id);
        r.text(16, e.service_id);
        r.text(24, e.display_name);
        r.text(32, e.host);
        r.text(40, e.socket_path);
        r.text(48, e.external_socket_path);
        r.text(56, e.path);
        r.text(64, e.url);
        r.text(72, e.icon_path);
        if (!r.ok) return false;
    }
    return true;
}

bool add_logs(ListAnswer& answer, const RegistryModel& model, const RegistryListFilters& f) {
    for (const LogPathRow& l : model.log_paths) {
        if (!log_listed(l, f)) continue;
        Row r{answer};
        r.begin();
        r.text(0, l.path);
        r.text(8, l.service_id);
        if (!r.ok) return false;
    }
    return true;
}

// Built-in and registered types both go through here, which gives them an identical record layout:
// three strings, then three string lists from offset 24.
bool add_content_type(ListAnswer& answer, const std::string& backend, const std::string& id,
                      const std::string& name, const StringList& conforms,
                      const StringList& extensions, const StringList& mime_types) {
    Row r{answer};
    r.begin();
    r.text(0, backend);
    r.text(8, id);
    r.text(16, name);
    r.list(24, conforms);
    r.list(32, extensions);
    r.list(40, mime_types);
    return r.ok;
}

// The built-in types first (only without a backend filter), then the registered ones.
bool add_content_types(ListAnswer& answer, const RegistryModel& model,
                       const RegistryListFilters& f) {
    const BuiltinContentType* builtins = content_type_builtins();
    for (size_t i = 0; i < content_type_builtin_count; ++i) {
        const BuiltinContentType& b = builtins[i];
        if (!builtin_type_listed(b, f)) continue;
        // The empty backend tells a built-in type from one registered by a service.
        if (!add_content_type(answer, "", b.identifier, b.display_name,
                              content_type_builtin_list(b.conforms_to, 2),
                              content_type_builtin_list(b.extensions, 7),
                              content_type_builtin_list(b.mime_types, 3)))
            return false;
    }
    for (const ContentTypeRow& t : model.content_types) {
        if (!content_type_listed(t, f)) continue;
        if (!add_content_type(answer, t.service_id, t.identifier, t.display_name, t.conforms_to,
                              t.extensions, t.mime_types))
            return false;
    }
    return true;
}

bool add_openers(ListAnswer& answer, const RegistryModel& model, const RegistryListFilters& f) {
    for (const OpenerRow& o : model.openers) {
        if (!opener_listed(model, o, f)) continue;
        Row r{answer};
        r.begin();
        // The field is unsigned, so a negative rank is sent as 0 instead of wrapping to a huge
        // number.
        r.u32(0, static_cast<uint32_t>(o.rank < 0 ? 0 : o.rank));
        r.text(4, o.content_type);
        r.text(12, o.frontend_id);
        r.text(20, o.url_template);
        // Zero capabilities are sent as 3, the two lowest bits set; other values pass unchanged.
        r.u32(28, o.capabilities ? o.capabilities : 3u);
        if (!r.ok) return false;
    }
    return true;
}

bool add_records(ListAnswer& answer, uint16_t type, const RegistryModel& model,
                 const RegistryListFilters& f) {
    switch (type) {
    case API_BACKEND_LIST:
        return add_backends(answer, model, f);
    case API_ENDPOINT_LIST:
        return add_endpoints(answer, model, f);
    case API_LOG_LIST:
        return add_logs(answer, model, f);
    case API_CONTENT_TYPE_LIST:
        return add_content_types(answer, model, f);
    default:
        // Other types fall through to openers, as in registry_list_count; the two switches must
        // keep the same mapping.
        return add_openers(answer, model, f);
    }
}

} // namespace

bool registry_list_filters_read(uint16_t type, const uint8_t* message, uint64_t length,
                                RegistryListFilters& filters) {
    return filters_read_into(type, message, length, filters);
}

// Records are appended in model order. After false, the answer may still hold the records added
// before the failure, since nothing here removes them.
bool registry_list_records_add(ListAnswer& answer, uint16_t type, const RegistryModel& model,
                               const RegistryListFilters& filters) {
    return add_records(answer, type, model, filters);
}

// Each predicate's bool adds 0 or 1, and no record is built. With a backend filter, counting
// openers searches the frontends once per opener.
uint64_t registry_list_count(uint16_t type, const RegistryModel& m, const RegistryListFilters& f) {
    uint64_t n = 0;
    switch (type) {
    case API_BACKEND_LIST:
        for (const BackendRow& b : m.backends)
            n += backend_listed(b, f);
        return n;
    case API_ENDPOINT_LIST:
        for (const FrontendRow& e : m.frontends)
            n += endpoint_listed(e, f);
        return n;
    case API_LOG_LIST:
        for (const LogPathRow& l : m.log_paths)
            n += log_listed(l, f);
        return n;
    case API_CONTENT_TYPE_LIST:
        for (size_t i = 0; i < content_type_builtin_count; ++i)
            n += builtin_type_listed(content_type_builtins()[i], f);
        for (const ContentTypeRow& t : m.content_types)
            n += content_type_listed(t, f);
        return n;
    default:
        for (const OpenerRow& o : m.openers)
            n += opener_listed(m, o, f);
        return n;
    }
}

// The output is cleared first, so a miss leaves it empty. Only the return value tells a miss from
// a resource whose data is empty. If keys repeat, the first row wins.
bool registry_resource_lookup(const RegistryModel& model, const std::string& key,
                              std::string& data) {
    data.clear();
    for (const ResourceRow& row : model.resources) {
        if (std::strcmp(row.key.c_str(), key.c_str()) != 0) continue; // as NUL-terminated texts
        // Copying by range keeps zero bytes inside the data, unlike the key comparison, which
        // stops at the first one.
        data.assign(row.data.begin(), row.data.end());
        return true;
    }
    return false;
}
