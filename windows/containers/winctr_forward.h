// The rules of the named-pipe forwarders that need no system call: reading the backends
// overview that a workspace's daemon or app manager hands back (every count and reference
// checked: the bytes come from inside the workspace), the forwarded pipes' names, the
// endpoint-names lines, and the app-manager intercept (which request heads it takes and the
// overview it rebuilds with pipe names in place of socket paths).
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t forward_node_limit = 256;
constexpr size_t forward_app_limit = 256;
constexpr size_t forward_endpoint_limit = 256;
constexpr size_t forward_socket_path_max = 107; // shorter than 108 bytes
constexpr uint64_t forward_icon_max = 524288;
constexpr uint64_t forward_head_limit = 8192;

struct OverviewEndpoint {
    std::string name, url, socket_path, frontend_id;
    const uint8_t* icon = nullptr; // inside the overview
    uint64_t icon_length = 0;
    uint32_t flags = 0;
};

struct OverviewApp {
    std::string service_id;
    bool system_scope = false;
    bool running = false;                    // state "running", "available" or "external"
    std::vector<OverviewEndpoint> endpoints; // only those whose socket path begins with "/"
};

// False for a message, a short overview, more than 256 apps or a reference outside the bytes.
// App entries shorter than 84 bytes and endpoint entries shorter than 64 bytes are skipped.
bool forward_overview_parse(const uint8_t* bytes, uint64_t length, std::vector<OverviewApp>& out);

// "wsl" (kind 0), "wslc" (1), "docker" (2), else null.
const char* forward_kind_prefix(int kind);
// The prefix, ".", and the first 16 bytes of SHA-256(id with its zero byte, uid as 4 bytes
// little-endian, socket path) as lower-case hex. False for an unknown kind.
bool forward_base_name(int kind, const char* workspace_id, uint32_t uid, const char* socket_path,
                       std::string& out);
// A socket path that can have a node: begins with "/" and is shorter than 108 bytes.
bool forward_socket_path_ok(const char* socket_path);
// Appends "pipe <pipe>\n<workspace>\n<endpoint>\n" when no part holds a control character and
// each fits (pipe name 4096, the others 256 bytes); false when the entry was left out.
bool forward_endpoint_line(ByteBuffer& out, const char* pipe_name, const char* workspace_name,
                           const char* endpoint_name);

// A request head that the intercept answers: "GET /api/backends" followed by "?" or " ".
bool forward_head_intercepted(const uint8_t* head, uint64_t length);
// The head is complete: it holds a line feed or 8191 bytes.
bool forward_head_complete(const uint8_t* head, uint64_t length);

// Gives the pipe name for an endpoint's socket path (empty: the endpoint is left out).
using ForwardPipeLookup = std::string (*)(void* context, const std::string& socket_path,
                                          bool system_scope);
// The overview rebuilt: apps of at least 84 bytes kept with only the endpoints that have a
// pipe; in each the socket path becomes the pipe name and a URL that begins with the socket
// path keeps only the rest ("/" when nothing is left). False for an overview that is not one.
bool forward_overview_rewrite(const uint8_t* bytes, uint64_t length, ForwardPipeLookup lookup,
                              void* context, ByteBuffer& out);
