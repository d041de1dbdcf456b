/*
 * Builds the endpoint-names text in the caller's string; nothing is written to disk here.
 * endpoint_names_begin has to come first, because it replaces whatever the string held. The add
 * functions check a whole record before appending it, so a refused one leaves the text unchanged.
 * Line feeds separate the fields, which is one reason why control characters are refused in all of
 * them. Adding does not check the total size, so endpoint_names_fits is for the finished text.
 */
#include "common/endpoint_names.h"

void endpoint_names_begin(std::string& text) {
    text.assign(endpoint_names_header);
}

// No C0 control, DEL, or C1 control (0xC2 followed by 0x80 to 0x9F).
static bool has_control(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes above 127 would be negative where char is signed and would count
        // as controls.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return true;
        // The bytes C2 85 are refused and C2 A9 passes. The index test keeps a C2 at the very end
        // from reading past the text.
        if (c == 0xC2 && i + 1 < text.size()) {
            unsigned char next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

static bool record_fits(std::string_view target, std::string_view group, std::string_view name) {
    // The limits count bytes, not characters. An empty group is allowed and still takes up its own
    // line, so the record keeps three lines.
    return !target.empty() && target.size() <= 4096 && group.size() <= 256 && !name.empty() &&
           name.size() <= 256 && !has_control(target) && !has_control(group) && !has_control(name);
}

static void append_record(std::string& text, std::string_view first, std::string_view group,
                          std::string_view name) {
    text.append(first).append("\n").append(group).append("\n").append(name).append("\n");
}

bool endpoint_names_add_unix(std::string& text, std::string_view socket_path,
                             std::string_view group, std::string_view name) {
    if (!record_fits(socket_path, group, name)) return false;
    append_record(text, std::string("unix ").append(socket_path), group, name);
    return true;
}

bool endpoint_names_add_pipe(std::string& text, std::string_view pipe_path, std::string_view group,
                             std::string_view name) {
    if (!record_fits(pipe_path, group, name)) return false;
    append_record(text, std::string("pipe ").append(pipe_path), group, name);
    return true;
}

bool endpoint_names_add_tcp(std::string& text, std::string_view host, int64_t port,
                            std::string_view group, std::string_view name) {
    if (port < 1 || port > 65535 || !record_fits(host, group, name)) return false;
    // A space would blur the border between host and port on the target line. Colons are allowed,
    // since "::1" needs them.
    if (host.find_first_of(" /\\?#@") != std::string_view::npos) return false;
    std::string first = std::string("tcp ").append(host).append(" ").append(std::to_string(port));
    append_record(text, first, group, name);
    return true;
}

void endpoint_names_add_tcp_endpoint(std::string& text, std::string_view host, int64_t port,
                                     std::string_view group, std::string_view name) {
    static const char* const loopback[] = {"localhost", "127.0.0.1", "::1"};
    if (host.empty()) host = "localhost";
    bool is_loopback = false;
    for (const char* spelling : loopback)
        is_loopback = is_loopback || host == spelling;
    endpoint_names_add_tcp(text, host, port, group, name);
    if (!is_loopback) return;
    for (const char* spelling : loopback) {
        if (host != spelling) endpoint_names_add_tcp(text, spelling, port, group, name);
    }
}

bool endpoint_names_fits(const std::string& text) {
    return text.size() <= endpoint_names_max;
}
