// systemd units as backends: names, the shared table of unit states of both scopes (fed by the
// watcher thread over D-Bus or by polling systemctl), status words, start/stop/restart and the
// quoting of values written into unit files.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t {
    SYSTEMD_UNIT_NAME_SIZE = 256,
    SYSTEMD_SCOPE_SIZE = 16,
    SYSTEMD_STATE_SIZE = 32,
    SYSTEMD_MAX_ROWS = 512,
};
constexpr int64_t SYSTEMD_POLL_INTERVAL_MS = 1500;

struct UnitStateRow {
    char unit[SYSTEMD_UNIT_NAME_SIZE] = "";
    char scope[SYSTEMD_SCOPE_SIZE] = "";
    char active_state[SYSTEMD_STATE_SIZE] = "";
};

bool systemd_is_valid_unit_name(const char* name);
// The socket unit of a service unit; other names are copied unchanged (truncated to fit).
void systemd_socket_unit_name(const char* service_unit, char out[SYSTEMD_UNIT_NAME_SIZE]);

// Replaces every row of one scope ("user" or "system"); rows past the table's limit are dropped.
void systemd_store_unit_states(const char* scope, const UnitStateRow* rows, size_t count);
// Refreshes by systemctl the scopes that no live watch covers (at most every 1500 ms each).
void systemd_poll_unit_states();
// Polls as above (not with the internal manager), then looks the unit up.
bool systemd_unit_active_state(const char* unit, const char* scope, char out[SYSTEMD_STATE_SIZE]);
// The table as it is, without refreshing.
bool systemd_unit_state_lookup(const char* unit, const char* scope, char out[SYSTEMD_STATE_SIZE]);
// "running", "available", "stopped" or "unknown".
void systemd_unit_status(const char* unit, const char* scope, char out[SYSTEMD_STATE_SIZE]);
// A hash over the whole table (for the backends stamp).
uint64_t systemd_unit_states_hash();
// Makes the next query poll again (after an operation changed a unit).
void systemd_unit_states_expire();

// start, stop or restart. The system scope runs through the privileged runner with the password;
// a password demand sets the flag and "Administrator password required.".
bool systemd_unit_operation(const char* unit, const char* scope, const char* operation,
                            const char* password, bool* password_required, char* output,
                            size_t output_size, bool no_block);

// The watcher thread: started once by the daemon in system mode; stopped at shutdown.
bool systemd_watch_start();
void systemd_watch_stop();
void systemd_watch_thread();
bool systemd_watch_is_live(const char* scope);
void systemd_watch_set_unavailable(bool unavailable);
bool systemd_watch_unavailable();

// One double-quoted unit-file value: `"` and `\` escaped, newline, carriage return and tab as
// \n \r \t, "%" doubled unless kept. False when the whole quoted value and its NUL do not fit:
// the buffer then holds "" (size > 0), never a shortened value.
bool systemd_quote_value(const char* text, bool keep_percent, char* out, size_t out_size);
