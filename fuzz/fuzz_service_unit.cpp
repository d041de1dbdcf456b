// The unit file parser. Invariants: a refused text leaves one message that starts with the
// path and an empty unit; an accepted unit keeps every limit of the format, and written back
// as a unit file it parses to the same fields.
#include "common/service_unit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// Takes one fuzz input through the parser and, when it is accepted, through a round trip. A
// refused text is judged by its message and by fields that must be empty. An accepted unit first
// passes check_limits; then write_unit turns it back into text, which is parsed under the same
// path and identifier and compared by require_same. The limits come first because write_unit
// relies on them, for instance for the size of its mode buffer. A broken rule ends in abort, which
// the fuzzer reports together with the input.
static const char path[] = "/fuzz/demo.quernservice";

// Calls abort directly instead of assert, so the checks stay active when NDEBUG is defined.
static void require(bool condition) {
    if (!condition) std::abort();
}

static bool clean_text(const std::string& text) {
    return text.find('\0') == std::string::npos && text.find('\n') == std::string::npos;
}

// An absent value passes, a present but empty one does not. The limit counts bytes and is
// inclusive; the default SIZE_MAX leaves the length open.
static bool absolute_or_absent(const std::optional<std::string>& text, size_t limit = SIZE_MAX) {
    return !text ||
           (!text->empty() && (*text)[0] == '/' && text->size() <= limit && clean_text(*text));
}

static void check_limits(const ServiceUnit& u) {
    require(u.identifier == "demo" && u.unit_path == path);
    require(!u.name.empty() && clean_text(u.name));
    require(!u.executable.empty() && u.executable[0] == '/' && clean_text(u.executable));
    require(absolute_or_absent(u.working_directory) && absolute_or_absent(u.log_path));
    require(absolute_or_absent(u.forward_socket, SERVICE_UNIT_SOCKET_PATH_MAX));
    require(absolute_or_absent(u.ready_socket, SERVICE_UNIT_SOCKET_PATH_MAX));
    require(u.arguments.size() <= SERVICE_UNIT_REPEAT_MAX);
    require(u.environment.size() <= SERVICE_UNIT_REPEAT_MAX);
    require(u.pass_environment.size() <= SERVICE_UNIT_REPEAT_MAX);
    for (const std::string& entry : u.environment) {
        // The name before the first = must not be empty or start with a digit: A= passes, while =x
        // and 1A=x abort.
        size_t equals = entry.find('=');
        require(equals != std::string::npos && equals > 0 && clean_text(entry));
        require(!(entry[0] >= '0' && entry[0] <= '9'));
    }
    for (const std::string& name : u.pass_environment)
        require(!name.empty() && name.find_first_of("=.- \t") == std::string::npos);
    require(u.restart_delay_ms <= SERVICE_UNIT_MS_MAX && u.stop_timeout_ms <= SERVICE_UNIT_MS_MAX);
    require(u.tcp_port <= 65535);
    // Port and forward socket come as a pair, both set or both absent. Together with the next
    // check, a unit with a port has no ready socket.
    require((u.tcp_port != 0) == u.forward_socket.has_value());
    require(!(u.tcp_port != 0 && u.ready_socket));
    // Holds in one direction: a unit with another start mode may still declare sockets.
    require(u.start != ServiceStartMode::Socket || !u.sockets.empty());
    require(u.sockets.size() <= SERVICE_UNIT_SOCKET_MAX);
    for (size_t i = 0; i < u.sockets.size(); i++) {
        const ServiceSocket& s = u.sockets[i];
        // The octal bound 01000 leaves the nine permission bits, so 0777 is the highest mode and
        // the set-user-ID, set-group-ID and sticky bits are out.
        require(!s.name.empty() && s.mode < 01000 && s.backlog >= 1 && s.backlog <= 65535);
        require(!s.listen_fd.valid() && !s.file.owns());
        // A TCP socket whose text gave no address must carry the default 127.0.0.1.
        if (s.type == ServiceSocketType::Unix)
            require(!s.path.empty() && s.path[0] == '/');
        else
            require(s.port >= 1 && s.port <= 65535 && (s.seen_address || s.address == "127.0.0.1"));
        for (size_t j = 0; j < i; j++)
            require(u.sockets[j].name != s.name);
    }
}

// The value goes out without escaping, so a newline inside it would start another line of the
// unit.
static void put(std::string& out, const char* key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
}
// An absent value gets no line at all, so the second parse finds it absent again instead of empty.
static void put_optional(std::string& out, const char* key, const std::optional<std::string>& v) {
    if (v) put(out, key, *v);
}

static std::string write_unit(const ServiceUnit& u) {
    // These tables are indexed by the enum's integer value, so their order must follow the
    // enumerators. A value added to an enum without a word here would read past the end.
    static const char* const policies[] = {"clean", "inherit"};
    static const char* const starts[] = {"manual", "eager", "socket"};
    static const char* const restarts[] = {"never", "on-failure", "always"};
    static const char* const readies[] = {"http", "connect"};
    std::string out = "[Service]\n";
    put(out, "Format", "1");
    put(out, "Name", u.name);
    put(out, "Executable", u.executable);
    for (const std::string& a : u.arguments)
        put(out, "Argument", a);
    put_optional(out, "WorkingDirectory", u.working_directory);
    for (const std::string& e : u.environment)
        put(out, "Environment", e);
    for (const std::string& p : u.pass_environment)
        put(out, "PassEnvironment", p);
    put(out, "EnvironmentPolicy", policies[int(u.environment_policy)]);
    put(out, "Start", starts[int(u.start)]);
    put(out, "Restart", restarts[int(u.restart)]);
    put(out, "RestartDelayMilliseconds", std::to_string(u.restart_delay_ms));
    put(out, "StopTimeoutMilliseconds", std::to_string(u.stop_timeout_ms));
    put_optional(out, "LogPath", u.log_path);
    put(out, "Essential", u.essential ? "true" : "false");
    put(out, "NeedsAddress", u.needs_address ? "1" : "0");
    if (u.tcp_port) put(out, "TcpPort", std::to_string(u.tcp_port));
    put_optional(out, "ForwardSocket", u.forward_socket);
    put_optional(out, "ReadySocket", u.ready_socket);
    put(out, "Ready", readies[int(u.ready)]);
    for (const ServiceSocket& s : u.sockets) {
        out += "[Socket." + s.name + "]\n";
        put(out, "Type", s.type == ServiceSocketType::Tcp ? "tcp" : "unix");
        // Path, address and port are written back only if the first text gave them. A socket left
        // at the default address gets no Address line, so the second parse has to fill in the same
        // default.
        if (s.seen_path) put(out, "Path", s.path);
        if (s.seen_address) put(out, "Address", s.address);
        if (s.seen_port) put(out, "Port", std::to_string(s.port));
        char mode[8];
        // check_limits keeps the mode below 01000, so this needs at most three digits and the
        // final NUL: mode 384 is written as 600.
        std::snprintf(mode, sizeof mode, "%o", s.mode);
        put(out, "Mode", mode);
        put(out, "Backlog", std::to_string(s.backlog));
    }
    return out;
}

// Compares the parsed values but not the seen_ flags, the identifier or the unit path.
static void require_same(const ServiceUnit& a, const ServiceUnit& b) {
    require(a.name == b.name && a.executable == b.executable && a.arguments == b.arguments);
    require(a.working_directory == b.working_directory && a.log_path == b.log_path);
    require(a.environment == b.environment && a.pass_environment == b.pass_environment);
    require(a.environment_policy == b.environment_policy && a.start == b.start);
    require(a.restart == b.restart && a.restart_delay_ms == b.restart_delay_ms);
    require(a.stop_timeout_ms == b.stop_timeout_ms && a.essential == b.essential);
    require(a.needs_address == b.needs_address && a.tcp_port == b.tcp_port);
    require(a.forward_socket == b.forward_socket && a.ready_socket == b.ready_socket);
    require(a.ready == b.ready && a.sockets.size() == b.sockets.size());
    for (size_t i = 0; i < a.sockets.size(); i++) {
        const ServiceSocket &x = a.sockets[i], &y = b.sockets[i];
        require(x.name == y.name && x.type == y.type && x.path == y.path);
        require(x.address == y.address && x.port == y.port && x.mode == y.mode);
        require(x.backlog == y.backlog);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ServiceUnit unit;
    std::string error;
    if (!svcmgr_parse_unit_text(path, "demo", text, unit, error)) {
        require(error.rfind(path, 0) == 0);
        require(unit.identifier.empty() && unit.sockets.empty() && unit.executable.empty());
        return 0;
    }
    check_limits(unit);
    ServiceUnit again;
    if (!svcmgr_parse_unit_text(path, "demo", write_unit(unit), again, error)) std::abort();
    require_same(unit, again);
    return 0;
}
