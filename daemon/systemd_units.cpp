/*
 * Keeps a table of systemd unit states and runs start, stop and restart through systemctl. A poll
 * lists the units of each scope that is due and replaces that scope's rows; lookups, the status
 * words and the hash then read the same table under its mutex. The mutex is not held while
 * systemctl runs, so readers wait only for short copies. Operations do not touch the table, so a
 * new state shows after the next store, and expiring the table makes the next poll due at once.
 * Value quoting stands apart from all this.
 */
#include "daemon/systemd_units.h"

#include "common/hash.h"
#include "common/shell_quote.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mutex guards every other member. Rows from index count onwards are leftovers and must not be
// read.
struct UnitTable {
    std::mutex mutex;
    UnitStateRow rows[SYSTEMD_MAX_ROWS];
    size_t count = 0;
    int64_t refreshed = 0, user_refreshed = 0, system_refreshed = 0; // 0: never
};

UnitTable& table() {
    static UnitTable t;
    return t;
}

int64_t now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // Zero means "never refreshed" in the table, so a clock reading of 0 becomes 1.
    return ms ? ms : 1;
}

bool unit_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '@' || c == '_';
}

bool ends_with(const char* text, size_t n, const char* suffix) {
    size_t s = std::strlen(suffix);
    // The length test comes first; without it a short text would make memcmp read before its
    // start.
    return n >= s && std::memcmp(text + n - s, suffix, s) == 0;
}

void copy_text(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}

// Only the exact word "system" selects the system scope; null or any other text means the user
// scope.
bool is_system(const char* scope) {
    return scope && std::strcmp(scope, "system") == 0;
}

const char* scope_word(const char* scope) {
    return is_system(scope) ? "system" : "user";
}

// The caller must hold the table's mutex. Rows store one of two scope words, so the argument is
// reduced to one of them before comparing.
bool lookup_locked(UnitTable& t, const char* unit, const char* scope, char* out) {
    const char* word = scope_word(scope);
    for (size_t i = 0; i < t.count; i++) {
        if (std::strcmp(t.rows[i].unit, unit) == 0 && std::strcmp(t.rows[i].scope, word) == 0) {
            copy_text(out, SYSTEMD_STATE_SIZE, t.rows[i].active_state);
            return true;
        }
    }
    return false;
}

// The scope's bus: the user manager's private socket, or the booted system manager's folder.
bool scope_bus_exists(bool system) {
    struct stat info;
    if (system) return stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
    // An unset or empty variable falls back to the usual folder; for user id 1000 that is
    // /run/user/1000/systemd/private.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = runtime && *runtime
                           ? std::string(runtime) + "/systemd/private"
                           : "/run/user/" + std::to_string(static_cast<unsigned long>(getuid())) +
                                 "/systemd/private";
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// One line of `systemctl list-units --plain`: unit, load state, active state.
bool parse_unit_line(const char* line, UnitStateRow& row) {
    char unit[256], load[32], active[32];
    // Each width is one less than its array, leaving room for the NUL. "web.service loaded active
    // running Web" yields "web.service" and "active"; the load state is read only to reach the
    // third word.
    if (std::sscanf(line, "%255s %31s %31s", unit, load, active) != 3) return false;
    if (!systemd_is_valid_unit_name(unit)) return false;
    copy_text(row.unit, sizeof row.unit, unit);
    copy_text(row.active_state, sizeof row.active_state, active);
    return true;
}

void poll_scope(bool system) {
    static UnitStateRow rows[SYSTEMD_MAX_ROWS]; // the request thread alone polls
    size_t count = 0;
    const char* word = system ? "system" : "user";
    // Without a manager to talk to, systemctl is not started and the scope is stored as empty.
    if (scope_bus_exists(system)) {
        char command[256];
        // The timeout bounds how long a hanging manager can hold up the request thread. Error text
        // is discarded, so it cannot be taken for a unit line.
        std::snprintf(command, sizeof command,
                      "timeout 2s systemctl --%s list-units --all --type=service --type=socket "
                      "--no-legend --no-pager --plain 2>/dev/null",
                      word);
        FILE* pipe = popen(command, "re");
        char line[2048];
        while (pipe && std::fgets(line, sizeof line, pipe)) {
            // A line longer than the buffer goes on in the next read: skip the rest of it.
            bool whole = std::strchr(line, '\n') != nullptr;
            // Once the rows are full, reading goes on to the end without storing, so systemctl is
            // not cut off by a closed pipe.
            if (count < SYSTEMD_MAX_ROWS && parse_unit_line(line, rows[count])) {
                copy_text(rows[count].scope, sizeof rows[count].scope, word);
                count++;
            }
            while (!whole && std::fgets(line, sizeof line, pipe))
                whole = std::strchr(line, '\n') != nullptr;
        }
        if (pipe) pclose(pipe);
    }
    // Stored even when nothing was read: old rows of the scope disappear, and the new time stamp
    // delays the next try by the poll interval.
    systemd_store_unit_states(word, rows, count);
}

bool refresh_due(int64_t last, int64_t now) {
    return last == 0 || now - last >= SYSTEMD_POLL_INTERVAL_MS;
}

void set_text(char* out, size_t size, const char* text) {
    if (size) copy_text(out, size, text);
}

} // namespace

bool systemd_is_valid_unit_name(const char* name) {
    if (!name) return false;
    size_t n = std::strlen(name);
    // Eight is the shortest socket name, such as "a.socket". A bare ".service" also has eight
    // characters, hence the extra test for nine below.
    if (n < 8 || n > 240) return false;
    if (!(ends_with(name, n, ".service") && n >= 9) && !ends_with(name, n, ".socket")) return false;
    for (size_t i = 0; i < n; i++) {
        if (!unit_char(name[i])) return false;
    }
    return true;
}

void systemd_socket_unit_name(const char* service_unit, char out[SYSTEMD_UNIT_NAME_SIZE]) {
    const char* name = service_unit ? service_unit : "";
    size_t n = std::strlen(name);
    // The suffix shrinks from 8 to 7 characters: "web.service" has 11, keeps 3 and becomes
    // "web.socket" with 10. Other names are copied unchanged, which callers can detect by
    // comparing the result with the input.
    if (n < 9 || !ends_with(name, n, ".service") || n - 8 + 7 >= SYSTEMD_UNIT_NAME_SIZE) {
        copy_text(out, SYSTEMD_UNIT_NAME_SIZE, name);
        return;
    }
    std::snprintf(out, SYSTEMD_UNIT_NAME_SIZE, "%.*s.socket", static_cast<int>(n - 8), name);
}

void systemd_store_unit_states(const char* scope, const UnitStateRow* rows, size_t count) {
    UnitTable& t = table();
    const char* word = scope_word(scope);
    std::lock_guard<std::mutex> hold(t.mutex);
    size_t kept = 0;
    for (size_t i = 0; i < t.count; i++) {
        // Moves the other scope's rows to the front in place. kept never runs ahead of i, so no
        // unread row is overwritten.
        if (std::strcmp(t.rows[i].scope, word) != 0) t.rows[kept++] = t.rows[i];
    }
    // The scopes share one table. If the other scope keeps all but 10 rows, only the first 10 new
    // ones are stored and the rest are dropped.
    for (size_t i = 0; i < count && kept < SYSTEMD_MAX_ROWS; i++) {
        t.rows[kept] = rows[i];
        // The scope argument overrides whatever the row carried, so a later store for this scope
        // will find and replace the row.
        copy_text(t.rows[kept].scope, sizeof t.rows[kept].scope, word);
        kept++;
    }
    t.count = kept;
    int64_t now = now_ms();
    t.refreshed = now;
    (is_system(word) ? t.system_refreshed : t.user_refreshed) = now;
}

void systemd_poll_unit_states() {
    if (daemon_settings().internal_manager) return;
    // Root polls only the system scope, and a scope with a live watch is not polled at all.
    bool user = geteuid() != 0 && !systemd_watch_is_live("user");
    bool system = !systemd_watch_is_live("system");
    UnitTable& t = table();
    int64_t now = now_ms();
    bool user_due, system_due;
    {
        // The lock covers only the due test. poll_scope ends by taking the same non-recursive
        // mutex, so holding it across the calls would deadlock.
        std::lock_guard<std::mutex> hold(t.mutex);
        user_due = user && refresh_due(t.user_refreshed, now);
        system_due = system && refresh_due(t.system_refreshed, now);
    }
    if (user_due) poll_scope(false);
    if (system_due) poll_scope(true);
}

bool systemd_unit_state_lookup(const char* unit, const char* scope, char out[SYSTEMD_STATE_SIZE]) {
    // Callers get an empty string, not old bytes, whenever the unit is not found.
    out[0] = 0;
    if (!unit) return false;
    UnitTable& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    return lookup_locked(t, unit, scope, out);
}

// Polls first, so the call can take as long as systemctl does; systemd_unit_state_lookup answers
// from the table alone.
bool systemd_unit_active_state(const char* unit, const char* scope, char out[SYSTEMD_STATE_SIZE]) {
    systemd_poll_unit_states();
    return systemd_unit_state_lookup(unit, scope, out);
}

void systemd_unit_status(const char* unit, const char* scope, char out[SYSTEMD_STATE_SIZE]) {
    if (!systemd_is_valid_unit_name(unit)) {
        copy_text(out, SYSTEMD_STATE_SIZE, "unknown");
        return;
    }
    char state[SYSTEMD_STATE_SIZE];
    bool listed = systemd_unit_active_state(unit, scope, state);
    if (listed && std::strcmp(state, "active") == 0) {
        copy_text(out, SYSTEMD_STATE_SIZE, "running");
        return;
    }
    // States in between, such as "activating", are reported as unknown. A unit missing from the
    // table goes on to the socket test like an inactive one.
    if (listed && std::strcmp(state, "inactive") != 0 && std::strcmp(state, "failed") != 0) {
        copy_text(out, SYSTEMD_STATE_SIZE, "unknown");
        return;
    }
    char socket[SYSTEMD_UNIT_NAME_SIZE];
    systemd_socket_unit_name(unit, socket);
    char socket_state[SYSTEMD_STATE_SIZE];
    // An inactive service with an active socket of the same name can still be started by a
    // connection, so it counts as available. The comparison with unit rules out names that had no
    // ".service" to replace. The lookup needs no new poll, as one has just been made.
    bool available = std::strcmp(socket, unit) != 0 && systemd_is_valid_unit_name(socket) &&
                     systemd_unit_state_lookup(socket, scope, socket_state) &&
                     std::strcmp(socket_state, "active") == 0;
    copy_text(out, SYSTEMD_STATE_SIZE, available ? "available" : "stopped");
}

uint64_t systemd_unit_states_hash() {
    UnitTable& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    // Covers the row count and the three texts of each row. Refresh times are left out, so
    // expiring the table does not change the hash.
    uint64_t hash = hash_combine(HASH_FNV_OFFSET, t.count);
    for (size_t i = 0; i < t.count; i++) {
        hash = hash_combine(hash, hash_string(t.rows[i].unit));
        hash = hash_combine(hash, hash_string(t.rows[i].scope));
        hash = hash_combine(hash, hash_string(t.rows[i].active_state));
    }
    return hash;
}

void systemd_unit_states_expire() {
    UnitTable& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    t.refreshed = t.user_refreshed = t.system_refreshed = 0;
}

bool systemd_unit_operation(const char* unit, const char* scope, const char* operation,
                            const char* password, bool* password_required, char* output,
                            size_t output_size, bool no_block) {
    // Both results are cleared before any check, so an early return leaves no stale flag or text.
    if (password_required) *password_required = false;
    set_text(output, output_size, "");
    if (!systemd_is_valid_unit_name(unit)) {
        set_text(output, output_size, "Invalid systemd unit name.");
        return false;
    }
    const char* op = operation ? operation : "";
    // The operation goes into a shell command unquoted, so nothing but these three fixed words may
    // pass.
    if (std::strcmp(op, "start") != 0 && std::strcmp(op, "stop") != 0 &&
        std::strcmp(op, "restart") != 0) {
        set_text(output, output_size, "Unsupported operation.");
        return false;
    }
    char quoted[SYSTEMD_UNIT_NAME_SIZE + 8];
    str_shell_quote(unit, quoted, sizeof quoted); // a valid name always fits
    bool system = is_system(scope);
    char command[512];
    // Error output is merged in, because systemctl explains failures there and the caller shows
    // that text. With --no-block success means only that the job was queued.
    std::snprintf(command, sizeof command, "systemctl %s%s %s %s 2>&1",
                  system ? "--system" : "--user", no_block ? " --no-block" : "", op, quoted);
    int status = -1;
    // Both scopes wait through the runner so that the API keeps being served meanwhile.
    bool ok = system ? priv_run_command(command, password, output, output_size, &status)
                     : priv_run_unprivileged(command, output, output_size, &status);
    if (ok) {
        // systemctl prints nothing on success, so the caller gets "ok" instead of an empty text.
        if (output_size && output[0] == 0) set_text(output, output_size, "ok");
        return true;
    }
    if (!system && status == 127 && output_size && std::strstr(output, "Failed to fork")) {
        std::string reason = output + std::strlen("Failed to fork command: ");
        std::snprintf(output, output_size, "Failed to run systemctl: %s", reason.c_str());
        return false;
    }
    // Only the system scope runs with raised rights. The flag tells the caller to ask for a
    // password and call again.
    if (system && sudo_needs_password(output, status)) {
        if (password_required) *password_required = true;
        set_text(output, output_size, "Administrator password required.");
        return false;
    }
    if (output_size && output[0] == 0)
        std::snprintf(output, output_size, "systemctl %s failed.", op);
    return false;
}

// Returns false and an empty string when the result does not fit; a cut value would lack its
// closing quote. Null text is treated as empty and gives just two quotes.
bool systemd_quote_value(const char* text, bool keep_percent, char* out, size_t out_size) {
    if (!out || out_size == 0) return false;
    std::string quoted = "\"";
    for (const char* p = text ? text : ""; *p; p++) {
        switch (*p) {
        case '"':
        case '\\':
            quoted += '\\';
            quoted += *p;
            break;
        case '%':
            // systemd expands % specifiers in unit files, so a literal % is doubled unless the
            // caller wants the expansion. 50% becomes "50%%", six characters with the quotes, and
            // needs a buffer of seven.
            quoted += keep_percent ? "%" : "%%";
            break;
        // A raw line break would end the setting in the unit file, so it is written as an escape.
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            quoted += *p;
        }
    }
    quoted += '"';
    if (quoted.size() + 1 > out_size) {
        out[0] = 0;
        return false;
    }
    std::memcpy(out, quoted.c_str(), quoted.size() + 1);
    return true;
}
