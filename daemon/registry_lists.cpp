#include "daemon/registry_lists.h"

#include "common/api_messages.h"
#include "common/content_types.h"
#include "common/registry_store.h"
#include "daemon/api_answer.h"

#include <new>

namespace {

struct ListFilters {
    std::string backend, frontend, content_type;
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

bool send_encoded(int fd, bool built, ByteBuffer& buffer, uint16_t answer_type) {
    if (built) return api_message_send(fd, buffer.data, buffer.length);
    return api_list_empty_send(fd, answer_type, 1, "out of memory");
}

void send_backends(int fd, RegistryModel& model, const ListFilters& f) {
    ApiBackendListAnswer answer;
    for (const BackendRow& row : model.backends) {
        if (!f.backend.empty() && row.service_id != f.backend) continue;
        answer.records.push_back(
            {row.owns_unit, row.service_id, row.display_name, row.unit_name, row.unit_path});
    }
    ByteBuffer buffer;
    send_encoded(fd, api_backend_list_answer_encode(buffer, answer), buffer, API_ANSWER_BACKENDS);
}

void send_endpoints(int fd, RegistryModel& model, const ListFilters& f) {
    ApiEndpointListAnswer answer;
    for (const FrontendRow& row : model.frontends) {
        if (!f.backend.empty() && row.service_id != f.backend) continue;
        uint16_t port = row.port > 0 && row.port <= 65535 ? uint16_t(row.port) : 0;
        answer.records.push_back({row.endpoint_kind, row.scheme, row.reserved, port,
                                  row.frontend_id, row.service_id, row.display_name, row.host,
                                  row.socket_path, row.external_socket_path, row.path, row.url,
                                  row.icon_path});
    }
    ByteBuffer buffer;
    send_encoded(fd, api_endpoint_list_answer_encode(buffer, answer), buffer, API_ANSWER_ENDPOINTS);
}

void send_logs(int fd, RegistryModel& model, const ListFilters& f) {
    ApiLogListAnswer answer;
    for (const LogPathRow& row : model.log_paths) {
        if (!f.backend.empty() && row.service_id != f.backend) continue;
        answer.records.push_back({row.path, row.service_id});
    }
    ByteBuffer buffer;
    send_encoded(fd, api_log_list_answer_encode(buffer, answer), buffer, API_ANSWER_LOGS);
}

// The built-in types first (only without a backend filter), then the registered ones.
void send_content_types(int fd, RegistryModel& model, const ListFilters& f) {
    ApiContentTypeListAnswer answer;
    const BuiltinContentType* builtins = content_type_builtins();
    for (size_t i = 0; f.backend.empty() && i < content_type_builtin_count; ++i) {
        const BuiltinContentType& b = builtins[i];
        if (!f.content_type.empty() && f.content_type != b.identifier) continue;
        answer.records.push_back({"", b.identifier, b.display_name,
                                  content_type_builtin_list(b.conforms_to, 2),
                                  content_type_builtin_list(b.extensions, 7),
                                  content_type_builtin_list(b.mime_types, 3)});
    }
    for (const ContentTypeRow& row : model.content_types) {
        if (!f.backend.empty() && row.service_id != f.backend) continue;
        if (!f.content_type.empty() && row.identifier != f.content_type) continue;
        answer.records.push_back({row.service_id, row.identifier, row.display_name, row.conforms_to,
                                  row.extensions, row.mime_types});
    }
    ByteBuffer buffer;
    send_encoded(fd, api_content_type_list_answer_encode(buffer, answer), buffer,
                 API_ANSWER_CONTENT_TYPES);
}

void send_openers(int fd, RegistryModel& model, const ListFilters& f) {
    ApiOpenerListAnswer answer;
    for (const OpenerRow& row : model.openers) {
        if (!f.backend.empty()) {
            FrontendRow* frontend = registry_frontend_find(&model, row.frontend_id.c_str());
            if (!frontend || frontend->service_id != f.backend) continue;
        }
        if (!f.frontend.empty() && row.frontend_id != f.frontend) continue;
        if (!f.content_type.empty() && row.content_type != f.content_type) continue;
        answer.records.push_back({row.rank < 0 ? 0 : row.rank, row.content_type, row.frontend_id,
                                  row.url_template, row.capabilities ? row.capabilities : 3u});
    }
    ByteBuffer buffer;
    send_encoded(fd, api_opener_list_answer_encode(buffer, answer), buffer, API_ANSWER_OPENERS);
}

void send_list(int fd, uint16_t type, RegistryModel& model, const ListFilters& f) {
    switch (type) {
    case API_BACKEND_LIST:
        return send_backends(fd, model, f);
    case API_ENDPOINT_LIST:
        return send_endpoints(fd, model, f);
    case API_LOG_LIST:
        return send_logs(fd, model, f);
    case API_CONTENT_TYPE_LIST:
        return send_content_types(fd, model, f);
    default:
        return send_openers(fd, model, f);
    }
}

} // namespace

void registry_list_request(int fd, const uint8_t* message, uint64_t length) {
    uint16_t type = api_message_type(message, length);
    uint16_t answer_type = api_request_answer_type(type);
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
    RegistryModel model;
    std::string error;
    if (!registry_open_user(model, error)) {
        api_list_empty_send(fd, answer_type, 1, error.c_str());
        return;
    }
    try {
        send_list(fd, type, model, filters);
    } catch (const std::bad_alloc&) {
        api_list_empty_send(fd, answer_type, 1, "out of memory");
    }
}
