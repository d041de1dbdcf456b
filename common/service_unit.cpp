/*
 * Reads the text of a service unit file into a ServiceUnit, line by line, and checks it strictly.
 * A parse goes through svcmgr_parse_begin, svcmgr_parse_line for each line and
 * svcmgr_parse_finish; ServiceUnitParse carries the section, the line number and the seen flags
 * between them. A line is trimmed, then opens a section or is looked up by key in one of two
 * tables, whose handlers validate and store the value. Rules that span several keys wait for the
 * finish, since keys may come in any order. A failing step leaves a message and resets the unit to
 * a blank one, so the caller must stop at the first false.
 */
#include "common/service_unit.h"

#include <cstring>
#include <new>
#include <unistd.h>

// The path is cleared after the unlink, so a second call does nothing. The result of unlink is
// ignored: a file that is already gone is no error here.
void SocketFileOwner::reset() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

static bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
// The letter and digit tests compare fixed ASCII ranges, so the result does not depend on the
// locale and bytes of multi-byte characters are refused.
static bool is_name_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
}
static bool is_variable_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
}

static bool all_name_chars(std::string_view text) {
    // The loop below would accept an empty text, so it is refused here.
    if (text.empty()) return false;
    for (char c : text)
        if (!is_name_char(c)) return false;
    return true;
}

bool svcmgr_is_valid_identifier(std::string_view text) {
    return text.size() <= SERVICE_UNIT_ID_MAX && all_name_chars(text);
}

bool svcmgr_is_service_file_name(std::string_view name) {
    static constexpr std::string_view suffix = ".quernservice";
    // The size must be strictly greater, so that something is left in front of the suffix. The
    // suffix has 13 characters: "a.quernservice" has 14 and is compared from position 1, while the
    // bare suffix is refused.
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Value rules shared by the keys.

static bool parse_decimal(std::string_view value, uint32_t max, bool nonzero, uint32_t& out) {
    // Without this an empty value would pass as 0. On a false return, here or below, `out` keeps
    // its earlier value.
    if (value.empty()) return false;
    uint64_t n = 0;
    for (char c : value) {
        if (!is_ascii_digit(c)) return false;
        n = n * 10 + uint64_t(c - '0');
        // With a max of 65535, "65536" goes 6, 65, 655, 6553, 65536 and is refused at the last
        // digit. Leading zeros are harmless: "007" gives 7. Since n never ends above max, the
        // later cast to 32 bits loses nothing.
        if (n > max) return false; // also keeps n far from overflowing
    }
    if (nonzero && n == 0) return false;
    out = uint32_t(n);
    return true;
}

// Reads octal digits with or without a leading zero: "660" goes 6, 54, 432, which is 0660.
static bool parse_mode(std::string_view value, uint32_t& out) {
    if (value.empty()) return false;
    uint32_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '7') return false;
        n = n * 8 + uint32_t(c - '0');
        // Nothing above 0777 passes, which keeps out the set-id and sticky bits: "1777" reaches
        // 1023, and the limit 01000 is 512.
        if (n >= 01000) return false;
    }
    out = n;
    return true;
}

static bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Takes 1, 0, true and false, the words in any letter case. Other spellings such as "yes" are
// refused and leave `out` as it was.
static bool parse_bool(std::string_view value, bool& out) {
    if (value == "1" || equals_ignoring_case(value, "true")) {
        out = true;
        return true;
    }
    if (value == "0" || equals_ignoring_case(value, "false")) {
        out = false;
        return true;
    }
    return false;
}

static bool is_absolute(std::string_view value) {
    return !value.empty() && value[0] == '/';
}

// The field is optional so that check_whole_file can tell a key that was never given from one that
// was. A value of exactly `limit` bytes still fits.
static bool set_absolute(std::optional<std::string>& field, std::string_view value,
                         size_t limit = SIZE_MAX) {
    if (!is_absolute(value) || value.size() > limit) return false;
    field = std::string(value);
    return true;
}

static bool append_limited(std::vector<std::string>& list, std::string_view value) {
    // Tested before the append, so the list never grows past SERVICE_UNIT_REPEAT_MAX through this
    // function. Equal values are kept, in file order.
    if (list.size() >= SERVICE_UNIT_REPEAT_MAX) return false;
    list.emplace_back(value);
    return true;
}

// The position of the matching name becomes the enum value, so a names array must list its words
// in the order of the enumerators, which must count up from 0. For Start, "eager" is at position 1
// and gives the enumerator with value 1. The match is case-sensitive.
template <typename E, size_t N>
static bool parse_choice(std::string_view value, const char* const (&names)[N], E& out) {
    for (size_t i = 0; i < N; i++) {
        if (value == names[i]) {
            out = E(i);
            return true;
        }
    }
    return false;
}

// Keys of [Service]. Each handler validates and stores one value.

using ServiceKeyFn = bool (*)(ServiceUnit& unit, std::string_view value);

// `apply` returns false for a value it refuses, and apply_service_key turns that into the error
// message. A key that is not repeatable is refused the second time it appears.
struct ServiceKey {
    const char* key;
    ServiceKeyFn apply;
    bool repeatable;
};

// Stores nothing: the seen flag set after this returns true is what check_whole_file looks at. The
// text must be exactly "1", so "01" fails.
static bool key_format(ServiceUnit&, std::string_view v) {
    return v == "1";
}
static bool key_name(ServiceUnit& u, std::string_view v) {
    if (v.empty()) return false;
    u.name = std::string(v);
    return true;
}
static bool key_executable(ServiceUnit& u, std::string_view v) {
    if (!is_absolute(v)) return false;
    u.executable = std::string(v);
    return true;
}
// An empty value is accepted and adds an empty argument. Blanks around the value are already gone,
// as parse_line trims it.
static bool key_argument(ServiceUnit& u, std::string_view v) {
    return append_limited(u.arguments, v);
}
static bool key_working_directory(ServiceUnit& u, std::string_view v) {
    return set_absolute(u.working_directory, v);
}
static bool key_environment(ServiceUnit& u, std::string_view v) {
    // The first '=' ends the variable's name, so its value may hold more of them. The line
    // "Environment=A=b=c" arrives as "A=b=c" and is stored whole, with the name "A". An empty name
    // fails, an empty value does not.
    size_t equals = v.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    if (!is_ascii_letter(v[0]) && v[0] != '_') return false;
    for (size_t i = 1; i < equals; i++)
        if (!is_variable_char(v[i])) return false;
    return append_limited(u.environment, v);
}
static bool key_pass_environment(ServiceUnit& u, std::string_view v) {
    if (v.empty()) return false;
    for (char c : v)
        if (!is_variable_char(c)) return false;
    return append_limited(u.pass_environment, v);
}
static bool key_environment_policy(ServiceUnit& u, std::string_view v) {
    static const char* const names[] = {"clean", "inherit"};
    return parse_choice(v, names, u.environment_policy);
}
static bool key_start(ServiceUnit& u, std::string_view v) {
    static const char* const names[] = {"manual", "eager", "socket"};
    return parse_choice(v, names, u.start);
}
static bool key_restart(ServiceUnit& u, std::string_view v) {
    static const char* const names[] = {"never", "on-failure", "always"};
    return parse_choice(v, names, u.restart);
}
static bool key_restart_delay(ServiceUnit& u, std::string_view v) {
    return parse_decimal(v, SERVICE_UNIT_MS_MAX, false, u.restart_delay_ms);
}
static bool key_stop_timeout(ServiceUnit& u, std::string_view v) {
    return parse_decimal(v, SERVICE_UNIT_MS_MAX, false, u.stop_timeout_ms);
}
static bool key_log_path(ServiceUnit& u, std::string_view v) {
    return set_absolute(u.log_path, v);
}
static bool key_essential(ServiceUnit& u, std::string_view v) {
    return parse_bool(v, u.essential);
}
static bool key_needs_address(ServiceUnit& u, std::string_view v) {
    return parse_bool(v, u.needs_address);
}
// Zero is refused because check_whole_file reads a tcp_port of 0 as no port.
static bool key_tcp_port(ServiceUnit& u, std::string_view v) {
    return parse_decimal(v, 65535, true, u.tcp_port);
}
static bool key_forward_socket(ServiceUnit& u, std::string_view v) {
    return set_absolute(u.forward_socket, v, SERVICE_UNIT_SOCKET_PATH_MAX);
}
static bool key_ready_socket(ServiceUnit& u, std::string_view v) {
    return set_absolute(u.ready_socket, v, SERVICE_UNIT_SOCKET_PATH_MAX);
}
static bool key_ready(ServiceUnit& u, std::string_view v) {
    static const char* const names[] = {"http", "connect"};
    return parse_choice(v, names, u.ready);
}

// An entry's position is also its index in ServiceUnitParse::seen. The first three must stay in
// place to match KEY_FORMAT, KEY_NAME and KEY_EXECUTABLE, or check_whole_file would test the flags
// of other keys.
static const ServiceKey service_keys[] = {
    {"Format", key_format, false},
    {"Name", key_name, false},
    {"Executable", key_executable, false},
    {"Argument", key_argument, true},
    {"WorkingDirectory", key_working_directory, false},
    {"Environment", key_environment, true},
    {"PassEnvironment", key_pass_environment, true},
    {"EnvironmentPolicy", key_environment_policy, false},
    {"Start", key_start, false},
    {"Restart", key_restart, false},
    {"RestartDelayMilliseconds", key_restart_delay, false},
    {"StopTimeoutMilliseconds", key_stop_timeout, false},
    {"LogPath", key_log_path, false},
    {"Essential", key_essential, false},
    {"NeedsAddress", key_needs_address, false},
    {"TcpPort", key_tcp_port, false},
    {"ForwardSocket", key_forward_socket, false},
    {"ReadySocket", key_ready_socket, false},
    {"Ready", key_ready, false},
};
enum : size_t { SERVICE_KEY_COUNT = sizeof service_keys / sizeof service_keys[0] };
// Adding a row to the table stops the build until `seen` grows with it. sizeof counts bytes, so
// this relies on flags of one byte each.
static_assert(SERVICE_KEY_COUNT == sizeof(ServiceUnitParse::seen), "one seen flag per key");
enum : size_t { KEY_FORMAT = 0, KEY_NAME = 1, KEY_EXECUTABLE = 2 };

// Keys of [Socket.<name>], each once per section (its seen flag tells).

using SocketKeyFn = bool (*)(ServiceSocket& socket, std::string_view value);

// `seen` points to a member of ServiceSocket, so the flags live in the socket itself and two
// socket sections can each have their own Path.
struct SocketKey {
    const char* key;
    SocketKeyFn apply;
    bool ServiceSocket::*seen;
};

static bool sock_type(ServiceSocket& s, std::string_view v) {
    static const char* const names[] = {"unix", "tcp"};
    return parse_choice(v, names, s.type);
}
static bool sock_path(ServiceSocket& s, std::string_view v) {
    if (!is_absolute(v)) return false;
    s.path = std::string(v);
    return true;
}
static bool sock_address(ServiceSocket& s, std::string_view v) {
    s.address = std::string(v);
    return true;
}
static bool sock_port(ServiceSocket& s, std::string_view v) {
    return parse_decimal(v, 65535, true, s.port);
}
static bool sock_mode(ServiceSocket& s, std::string_view v) {
    return parse_mode(v, s.mode);
}
static bool sock_backlog(ServiceSocket& s, std::string_view v) {
    return parse_decimal(v, 65535, true, s.backlog);
}

static const SocketKey socket_keys[] = {
    {"Type", sock_type, &ServiceSocket::seen_type},
    {"Path", sock_path, &ServiceSocket::seen_path},
    {"Address", sock_address, &ServiceSocket::seen_address},
    {"Port", sock_port, &ServiceSocket::seen_port},
    {"Mode", sock_mode, &ServiceSocket::seen_mode},
    {"Backlog", sock_backlog, &ServiceSocket::seen_backlog},
};

// One parse in progress: the state between lines.

enum : int { SECTION_NONE = 0, SECTION_SERVICE = 1, SECTION_SOCKET = 2 };

// Gives "path:line: what" and returns false, so a caller can report and fail in one return
// statement.
static bool fail_at(ServiceUnitParse& p, const char* what) {
    *p.error = p.path + ":" + std::to_string(p.line) + ": " + what;
    return false;
}
// A refused value, a repeated key and an unknown key share this one wording.
static bool fail_key(ServiceUnitParse& p, std::string_view key) {
    return fail_at(p, ("invalid, duplicate, or unknown key " + std::string(key)).c_str());
}
// For rules about the file as a whole, where no single line is to blame.
static bool fail_file(ServiceUnitParse& p, const std::string& what) {
    *p.error = p.path + ": " + what;
    return false;
}

static std::string_view trim(std::string_view text) {
    // The '\r' lets files with CRLF line ends parse, as lines are cut at '\n' alone. The result is
    // a view into the caller's text, not a copy.
    static constexpr std::string_view blanks = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

static bool parse_section(ServiceUnitParse& p, std::string_view line) {
    // The caller has already seen the '['. Three characters are the least that leave a name
    // between the brackets, so "[]" is malformed.
    if (line.size() < 3 || line.back() != ']') return fail_at(p, "malformed section");
    std::string_view inner = line.substr(1, line.size() - 2);
    // [Service] may be opened again later in the file. The seen flags belong to the whole parse,
    // so a key repeated there still counts as a duplicate.
    if (inner == "Service") {
        p.section = SECTION_SERVICE;
        return true;
    }
    static constexpr std::string_view socket_prefix = "Socket.";
    // "[Socket.web]" gives the inner text "Socket.web" and the name "web". "[Socket.]" has no name
    // after the prefix and ends as an unknown section.
    if (inner.size() > socket_prefix.size() &&
        inner.substr(0, socket_prefix.size()) == socket_prefix) {
        std::string_view name = inner.substr(socket_prefix.size());
        bool valid = all_name_chars(name) && p.unit->sockets.size() < SERVICE_UNIT_SOCKET_MAX;
        for (const ServiceSocket& s : p.unit->sockets)
            if (s.name == name) valid = false;
        if (!valid) return fail_at(p, "invalid or duplicate socket section");
        // The new socket goes last in the list, where apply_socket_key expects the one whose
        // section is open.
        p.unit->sockets.emplace_back();
        p.unit->sockets.back().name = std::string(name);
        p.section = SECTION_SOCKET;
        return true;
    }
    return fail_at(p, ("unknown section [" + std::string(inner) + "]").c_str());
}

static bool apply_service_key(ServiceUnitParse& p, std::string_view key, std::string_view value) {
    for (size_t i = 0; i < SERVICE_KEY_COUNT; i++) {
        const ServiceKey& k = service_keys[i];
        if (key != k.key) continue;
        // The duplicate test comes first, so a repeated key never reaches its handler. For
        // repeatable keys the flag is set but does not block.
        if ((p.seen[i] && !k.repeatable) || !k.apply(*p.unit, value)) return fail_key(p, key);
        p.seen[i] = true;
        return true;
    }
    return fail_key(p, key);
}

static bool apply_socket_key(ServiceUnitParse& p, std::string_view key, std::string_view value) {
    // The list cannot be empty here: the section becomes SECTION_SOCKET only after parse_section
    // has added a socket.
    ServiceSocket& socket = p.unit->sockets.back();
    for (const SocketKey& k : socket_keys) {
        if (key != k.key) continue;
        if (socket.*k.seen || !k.apply(socket, value)) return fail_key(p, key);
        socket.*k.seen = true;
        return true;
    }
    return fail_key(p, key);
}

static bool parse_line(ServiceUnitParse& p, std::string_view raw) {
    // A NUL would cut the value short wherever it is later used as a C text.
    if (raw.find('\0') != std::string_view::npos) return fail_at(p, "line holds a NUL byte");
    std::string_view line = trim(raw);
    // Comments are recognised at the start of a line only. In "Argument=a # b" the value is "a #
    // b".
    if (line.empty() || line[0] == '#' || line[0] == ';') return true;
    if (line[0] == '[') return parse_section(p, line);
    // The first '=' splits the line, so a value may contain further ones.
    size_t equals = line.find('=');
    if (p.section == SECTION_NONE || equals == std::string_view::npos)
        return fail_at(p, "expected Key=Value inside a section");
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    if (key.empty()) return fail_at(p, "empty key");
    if (p.section == SECTION_SERVICE) return apply_service_key(p, key, value);
    return apply_socket_key(p, key, value);
}

static bool check_whole_file(ServiceUnitParse& p) {
    ServiceUnit& u = *p.unit;
    if (!p.seen[KEY_FORMAT] || !p.seen[KEY_EXECUTABLE])
        return fail_file(p, "[Service] requires Format=1 and Executable");
    // With a port, ForwardSocket must be set and ReadySocket must not be. Without a port,
    // ForwardSocket must be absent, while ReadySocket may stand alone.
    if (u.tcp_port != 0 ? !u.forward_socket || u.ready_socket : u.forward_socket.has_value())
        return fail_file(p, "TcpPort and ForwardSocket go together, without ReadySocket");
    if (u.start == ServiceStartMode::Socket && u.sockets.empty())
        return fail_file(p, "Start=socket requires at least one [Socket.name] section");
    for (ServiceSocket& s : u.sockets) {
        // Checked here because Type may follow Path or Port in its section. A key that belongs to
        // the other type is not refused.
        bool complete = s.type == ServiceSocketType::Unix ? s.seen_path : s.seen_port;
        if (!complete) return fail_file(p, "socket " + s.name + " is missing its Path or Port");
        // A TCP socket without an Address key listens on the loopback address rather than on all
        // interfaces.
        if (s.type == ServiceSocketType::Tcp && !s.seen_address) s.address = "127.0.0.1";
    }
    if (!p.seen[KEY_NAME]) u.name = u.identifier;
    return true;
}

// Each step catches a failed allocation itself, so that none leaves the module.
static bool out_of_memory(ServiceUnitParse& p) {
    // Building the message allocates too and can fail in turn. Then the error is left empty, so a
    // false return may come without a text.
    try {
        *p.error = p.path + ": out of memory";
    } catch (const std::bad_alloc&) {
        p.error->clear();
    }
    *p.unit = ServiceUnit{};
    return false;
}

// Keeps pointers to `unit` and `error`, so both must outlive the parse. `path` and `identifier`
// must not be null. The line number, section and seen flags are not reset here, so each parse
// needs a new ServiceUnitParse.
bool svcmgr_parse_begin(ServiceUnitParse& p, const char* path, const char* identifier,
                        ServiceUnit& unit, std::string& error) {
    // Both pointers are set before anything can throw, because out_of_memory writes through them.
    p.unit = &unit;
    p.error = &error;
    try {
        p.path = path;
        unit = ServiceUnit{};
        unit.identifier = identifier;
        unit.unit_path = path;
    } catch (const std::bad_alloc&) {
        return out_of_memory(p);
    }
    return true;
}

bool svcmgr_parse_line(ServiceUnitParse& p, std::string_view raw) {
    // Counted before any check, so an error names the line being read; blank and comment lines
    // count too.
    p.line++;
    try {
        // An overlong line and one that parse_line refuses both fall through to the reset below,
        // with the message already set. If building that message runs out of memory, out_of_memory
        // replaces it.
        if (raw.size() > SERVICE_UNIT_LINE_MAX)
            fail_at(p, "line is too long");
        else if (parse_line(p, raw))
            return true;
    } catch (const std::bad_alloc&) {
        return out_of_memory(p);
    }
    *p.unit = ServiceUnit{};
    return false;
}

// To be called once, after the last line was accepted. This is also where the default name and
// addresses are filled in.
bool svcmgr_parse_finish(ServiceUnitParse& p) {
    try {
        if (check_whole_file(p)) return true;
    } catch (const std::bad_alloc&) {
        return out_of_memory(p);
    }
    *p.unit = ServiceUnit{};
    return false;
}

bool svcmgr_parse_unit_text(const char* path, const char* identifier, std::string_view text,
                            ServiceUnit& unit, std::string& error) {
    ServiceUnitParse p;
    if (!svcmgr_parse_begin(p, path, identifier, unit, error)) return false;
    size_t start = 0;
    // A newline at the very end adds no extra line. Empty text yields no lines and fails in the
    // finish, as Format is missing.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (!svcmgr_parse_line(p, text.substr(start, end - start))) return false;
        // For "a\nb" the lines end at 1 and 3, so start goes 0, 2, 4. Going one past the size is
        // how a last line without a newline ends the loop.
        start = end + 1;
    }
    return svcmgr_parse_finish(p);
}
