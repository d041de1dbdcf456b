// The web UI's control request (route 3): one entry point for acting on backends and on the
// product itself. It runs on a worker thread of its own, since its steps wait for systemctl,
// sudo, the update server and the service manager; the reactor only collects the answer.
#pragma once

#include "daemon/api_reactor.h"
#include "daemon/control_answer.h"

#include <string>

inline constexpr const char* kProductServiceId = "org.quernhaven.QuernHaven";

// The request's fields, each looked up first in the query, then in the body, cut to its
// buffer and (all but the password and paths) trimmed.
struct ControlFields {
    std::string service_id, operation, scope, sudo_password;
    std::string stage_root, installer_script, installer_archive;
};
void control_fields_read(const char* query, const char* body, ControlFields& out);

// The whole request, on the calling thread.
void control_request_run(const ControlFields& fields, ControlResult& result);
// Route 3: starts the worker that answers the client (107, binary control answer). False when
// it answered at once (no worker could start).
bool control_request_start(ApiClient& client, const std::string& query, const std::string& body);

// The steps by kind, for control_request_run.
void control_product_request(const ControlFields& fields, ControlResult& result);
void control_bundled_install(const ControlFields& fields, ControlResult& result);
void control_root_support(const ControlFields& fields, ControlResult& result);
void control_uninstall(const ControlFields& fields, ControlResult& result);
void control_unregister(const ControlFields& fields, ControlResult& result);
void control_service_operation(const ControlFields& fields, ControlResult& result);

// Shared small helpers.
void control_set(ControlResult& result, uint32_t status, bool ok, const std::string& message);
// Endpoint names and the change generation.
void control_notify();
std::string control_format(const char* format, const char* a, const char* b = "",
                           const char* c = "");
