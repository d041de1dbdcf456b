#include "daemon/registry_lists.h"

#include "common/content_types.h"
#include "common/registry_store.h"
#include "daemon/api_answer.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct ListFilters {
    std::string backend, frontend, content_type;
    bool operator==(const ListFilters&) const = default;
};

bool filters_read(uint16_t type, const uint8_t* m, uint64_t n, ListFilters& f) {
    std::string error;
    if (type == API_CONTENT_TYPE_LIST) {
        ApiContentTypeRequest request;
        if (!api_content_type_decode(m, n, request, error)) return false;
        f.backend = request.backend_id;
        f.content_type = request.content_type;
    } else if (type == API_OPENER_LIST) {
        ApiOpenerRequest request;
        if (!api_opener_decode(m, n, request, error)) return false;
        f = {request.backend_id, request.frontend_id, request.content_type};
    } else {
        ApiFilterRequest request;
        if (!api_filter_list_decode(m, n, request, error)) return false;
        f.backend = request.filter;
    }
    return true;
}

// One record: its numbers are written by the caller at `row`, its strings here, in field order.
struct Row {
    ListAnswer& answer;
    uint64_t at = 0;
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

bool add_backends(ListAnswer& answer, const RegistryModel& model, const ListFilters& f) {
    for (const BackendRow& b : model.backends) {
        if (!f.backend.empty() && b.service_id != f.backend) continue;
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

bool add_endpoints(ListAnswer& answer, const RegistryModel& model, const ListFilters& f) {
    for (const FrontendRow& e : model.frontends) {
        if (!f.backend.empty() && e.service_id != f.backend) continue;
        Row r{answer};
        r.begin();
        r.u16(0, e.endpoint_kind);
        r.u16(2, e.scheme);
        r.u16(4, e.reserved);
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

bool add_logs(ListAnswer& answer, const RegistryModel& model, const ListFilters& f) {
    for (const LogPathRow& l : model.log_paths) {
        if (!f.backend.empty() && l.service_id != f.backend) continue;
        Row r{answer};
        r.begin();
        r.text(0, l.path);
        r.text(8, l.service_id);
        if (!r.ok) return false;
    }
    return true;
}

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
bool add_content_types(ListAnswer& answer, const RegistryModel& model, const ListFilters& f) {
    const BuiltinContentType* builtins = content_type_builtins();
    for (size_t i = 0; f.backend.empty() && i < content_type_builtin_count; ++i) {
        const BuiltinContentType& b = builtins[i];
        if (!f.content_type.empty() && f.content_type != b.identifier) continue;
        if (!add_content_type(answer, "", b.identifier, b.display_name,
                              content_type_builtin_list(b.conforms_to, 2),
                              content_type_builtin_list(b.extensions, 7),
                              content_type_builtin_list(b.mime_types, 3)))
            return false;
    }
    for (const ContentTypeRow& t : model.content_types) {
        if (!f.backend.empty() && t.service_id != f.backend) continue;
        if (!f.content_type.empty() && t.identifier != f.content_type) continue;
        if (!add_content_type(answer, t.service_id, t.identifier, t.display_name, t.conforms_to,
                              t.extensions, t.mime_types))
            return false;
    }
    return true;
}

const FrontendRow* frontend_of(const RegistryModel& model, const std::string& id) {
    for (const FrontendRow& row : model.frontends) {
        if (row.frontend_id == id) return &row;
    }
    return nullptr;
}

bool add_openers(ListAnswer& answer, const RegistryModel& model, const ListFilters& f) {
    for (const OpenerRow& o : model.openers) {
        if (!f.backend.empty()) {
            const FrontendRow* frontend = frontend_of(model, o.frontend_id);
            if (!frontend || frontend->service_id != f.backend) continue;
        }
        if (!f.frontend.empty() && o.frontend_id != f.frontend) continue;
        if (!f.content_type.empty() && o.content_type != f.content_type) continue;
        Row r{answer};
        r.begin();
        r.u32(0, static_cast<uint32_t>(o.rank < 0 ? 0 : o.rank));
        r.text(4, o.content_type);
        r.text(12, o.frontend_id);
        r.text(20, o.url_template);
        r.u32(28, o.capabilities ? o.capabilities : 3u);
        if (!r.ok) return false;
    }
    return true;
}

bool add_records(ListAnswer& answer, uint16_t type, const RegistryModel& model,
                 const ListFilters& f) {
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
        return add_openers(answer, model, f);
    }
}

// Finished answers of the registry states kept by registry_snapshot, so that repeated lists of
// an unchanged registry are sent without building them again. A few small answers only: a
// state that is gone is never asked for again, and its answers leave in turn.
constexpr size_t kept_answers = 16;
constexpr uint64_t kept_answer_limit = 1 << 20;

struct KeptAnswer {
    uint64_t serial = 0; // of the registry state; 0: an empty slot
    uint16_t type = 0;
    ListFilters filters;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

struct AnswerCache {
    std::mutex mutex;
    KeptAnswer slots[kept_answers];
    size_t next = 0;
};
AnswerCache answer_cache;

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

bool answer_find(uint64_t serial, uint16_t type, const ListFilters& f, Bytes& out) {
    std::lock_guard<std::mutex> guard(answer_cache.mutex);
    for (const KeptAnswer& kept : answer_cache.slots) {
        if (kept.serial == serial && kept.type == type && kept.filters == f) {
            out = kept.bytes;
            return true;
        }
    }
    return false;
}

void answer_keep(uint64_t serial, uint16_t type, const ListFilters& f, const ByteBuffer& bytes) {
    if (bytes.length > kept_answer_limit) return;
    Bytes copy =
        std::make_shared<const std::vector<uint8_t>>(bytes.data, bytes.data + bytes.length);
    std::lock_guard<std::mutex> guard(answer_cache.mutex);
    KeptAnswer& slot = answer_cache.slots[answer_cache.next];
    slot.bytes = std::move(copy);
    slot.serial = serial;
    slot.type = type;
    slot.filters = f;
    answer_cache.next = (answer_cache.next + 1) % kept_answers;
}

void answer_from(int fd, uint16_t type, const RegistrySnapshot& state, const ListFilters& f) {
    uint16_t answer_type = api_request_answer_type(type);
    if (state.serial != 0) {
        Bytes kept;
        if (answer_find(state.serial, type, f, kept)) {
            api_message_send(fd, kept->data(), kept->size());
            return;
        }
    }
    ListAnswer answer;
    bool finished = api_list_begin(answer, answer_type, 0, "") &&
                    add_records(answer, type, state.model, f) && api_list_finish(answer);
    if (!finished) {
        api_list_send(fd, answer, false, answer_type, "out of memory");
        return;
    }
    if (state.serial != 0) answer_keep(state.serial, type, f, answer.head);
    api_message_send(fd, answer.head.data, answer.head.length);
    api_list_free(answer);
}

} // namespace

bool api_list_send(int fd, ListAnswer& answer, bool ok, uint16_t kind, const char* message) {
    bool built = api_list_build(answer, ok, kind, message);
    bool sent = built && api_message_send(fd, answer.head.data, answer.head.length);
    api_list_free(answer);
    return sent;
}

void registry_list_request(int fd, const uint8_t* message, uint64_t length) {
    uint16_t type = api_message_type(message, length);
    uint16_t answer_type = api_request_answer_type(type);
    try {
        ListFilters filters;
        if (!filters_read(type, message, length, filters)) {
            api_list_empty_send(fd, answer_type, 1, "Invalid list request.");
            return;
        }
        if (!filters.content_type.empty() &&
            !opener_normalize_content_type(filters.content_type, filters.content_type)) {
            api_list_empty_send(fd, answer_type, 1, "Invalid content type.");
            return;
        }
        std::shared_ptr<const RegistrySnapshot> state;
        std::string error;
        if (!registry_snapshot(registry_user_path().c_str(), state, error)) {
            api_list_empty_send(fd, answer_type, 1, error.c_str());
            return;
        }
        answer_from(fd, type, *state, filters);
    } catch (const std::bad_alloc&) {
        api_list_empty_send(fd, answer_type, 1, "out of memory");
    }
}
