// One parsed quernctl command: resource, action and the options that fill its API request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Backend flag bits (request 10).
constexpr uint16_t ctl_backend_owned = 1u << 0;
constexpr uint16_t ctl_backend_service_file = 1u << 2;
constexpr uint16_t ctl_backend_windows_task = 1u << 3;

// Container record flag bits and field-mask bits (request 31).
constexpr uint32_t ctl_container_owns_runtime = 1u << 0;
constexpr uint32_t ctl_container_owns_build_context = 1u << 2;
constexpr uint32_t ctl_container_self_modifying = 1u << 3;
constexpr uint32_t ctl_field_name = 1u << 0;
constexpr uint32_t ctl_field_provider = 1u << 1;
constexpr uint32_t ctl_field_build_context = 1u << 2;
constexpr uint32_t ctl_field_owns_runtime = 1u << 3;
constexpr uint32_t ctl_field_cpus = 1u << 4;
constexpr uint32_t ctl_field_memory = 1u << 5;
constexpr uint32_t ctl_field_created_at = 1u << 6;

struct CtlMount {
    std::string host_path;  // resolved, absolute
    std::string guest_path; // begins with "/"
    bool read_only = false;
};

struct CtlPublishedPort {
    uint32_t host_port = 0;
    uint32_t container_port = 0;
};

struct CtlEnvironmentEntry {
    std::string name;
    std::string value;
};

struct CommandRequest {
    uint16_t type = 0;
    uint16_t backend_flags = 0;
    uint16_t scheme = 0; // 0 not given, 1 http, 2 https
    uint32_t port = 0;   // 0 not given
    int32_t rank = 0;
    uint32_t capabilities = 0; // bit 0 view, bit 1 edit
    bool service_path_given = false;

    std::string resource; // argv[1] and argv[2] as given
    std::string action;

    std::string backend, name, service_path, log_path, endpoint_path, url, host, endpoint_id;
    std::string icon_path, socket_path, external_socket_path, content_type;
    std::string conforms_to, extensions, mime_types, url_template;
    std::string action_word, bundled_app_scope, stage_root, resource_key;
    std::string container_id, provider, runtime_name;
    std::string build_context, build_context_resolved;
    std::string file, file_resolved;
    bool file_given = false;
    bool external_socket_path_given = false;

    bool quernhaven_build_context = false;
    int self_modifying = -1; // -1 not given, 0 --sealed, 1 --self-modifying
    bool owns_runtime_given = false;
    bool owns_runtime = false;
    uint64_t created_at_milliseconds = 0;
    uint32_t cpus = 0;
    uint32_t memory_mb = 0;
    uint32_t container_flags = 0;
    uint32_t field_mask = 0;

    // Absent until an option touches the list; a clear option makes it present and empty.
    std::optional<std::vector<CtlMount>> mounts;
    std::optional<std::vector<CtlPublishedPort>> published_ports;
    std::optional<std::vector<CtlEnvironmentEntry>> environment;

    bool icons = false;
    bool sudo_password_stdin = false;
};

// True when the command gave a mount, port or environment option (clear options included).
inline bool ctl_request_has_configuration(const CommandRequest& request) {
    return request.mounts || request.published_ports || request.environment;
}
