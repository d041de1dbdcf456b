#include "daemon/api_command_args.h"

#include "common/api_messages.h"

namespace {

struct ArgList {
    std::vector<std::string>& args;
    bool ok = true;

    void add(const char* word) {
        if (args.size() >= API_COMMAND_MAX_ARGS)
            ok = false;
        else
            args.emplace_back(word);
    }
    // An absent or empty value adds nothing, so empty fields never become options.
    void option(const char* name, const std::string& value) {
        if (value.empty()) return;
        if (args.size() + 2 > API_COMMAND_MAX_ARGS) {
            ok = false;
            return;
        }
        args.emplace_back(name);
        args.push_back(value);
    }
};

bool backend_upsert(const ApiBackendUpsertRequest& r, ArgList& list) {
    if (r.flags & API_BACKEND_WINDOWS_TASK) return false;
    list.option("--backend", r.backend_id);
    list.option("--name", r.display_name);
    list.option(r.flags & API_BACKEND_SERVICE_FILE ? "--service-file" : "--systemd-unit", r.unit);
    if (r.flags & API_BACKEND_OWNS_UNIT) list.option("--quernhaven-owns", "true");
    return true;
}

bool endpoint_upsert(const ApiEndpointUpsertRequest& r, ArgList& list) {
    if (r.scheme > 2 || r.reserved != 0 || r.kind > 2) return false;
    list.option("--backend", r.backend_id);
    list.option("--name", r.display_name);
    list.option("--frontend-id", r.frontend_id);
    list.option("--path", r.path);
    list.option("--icon-path", r.icon_path);
    if (r.scheme == 2) list.option("--scheme", "https");
    if (r.kind == 1) {
        list.option("--host", r.host);
        if (r.port != 0) list.option("--port", std::to_string(r.port));
    } else if (r.kind == 2) {
        list.option("--socket-path", r.socket_path);
    }
    list.option("--external-socket-path", r.external_socket_path);
    return true;
}

void endpoint_remove(const ApiEndpointRemoveRequest& r, ArgList& list) {
    list.option("--backend", r.backend_id);
    list.option("--frontend-id", r.frontend_id);
    list.option("--socket-path", r.socket_path);
    if (r.port != 0) list.option("--port", std::to_string(r.port));
}

void content_type_add(const ApiContentTypeAddRequest& r, ArgList& list) {
    list.option("--backend", r.backend_id);
    list.option("--content-type", r.content_type);
    list.option("--name", r.display_name);
    list.option("--conforms-to", api_list_join(r.conforms_to));
    list.option("--extensions", api_list_join(r.extensions));
    list.option("--mime-types", api_list_join(r.mime_types));
}

void opener_upsert(const ApiOpenerUpsertRequest& r, ArgList& list) {
    list.option("--backend", r.backend_id);
    list.option("--frontend-id", r.frontend_id);
    list.option("--content-type", r.content_type);
    list.option("--url-template", r.url_template);
    if (r.rank != 0) list.option("--rank", std::to_string(static_cast<uint32_t>(r.rank)));
    uint32_t bits = r.capabilities & 3;
    list.option("--capabilities", bits == 1 ? "view" : bits == 2 ? "edit" : "view,edit");
}

void words(ArgList& list, const char* resource, const char* action) {
    list.add("quernctl");
    list.add(resource);
    list.add(action);
}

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
        list.option("--backend", r.id);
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
        list.option("--backend", r.backend_id);
        list.option("--path", r.path);
        return true;
    }
    case API_CONTENT_TYPE_ADD: {
        ApiContentTypeAddRequest r;
        words(list, "content-type", "add");
        if (!api_content_type_add_decode(m, n, r, e)) return false;
        content_type_add(r, list);
        return true;
    }
    case API_CONTENT_TYPE_REMOVE: {
        ApiContentTypeRequest r;
        words(list, "content-type", "remove");
        if (!api_content_type_decode(m, n, r, e)) return false;
        list.option("--backend", r.backend_id);
        list.option("--content-type", r.content_type);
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
        list.option("--backend", r.backend_id);
        list.option("--frontend-id", r.frontend_id);
        list.option("--content-type", r.content_type);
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
    bool ok = build(api_message_type(message, length), message, length, list) && list.ok;
    if (!ok) args.clear();
    return ok;
}
