// Command apps' scripts run outside the host: each app's runner task starts a private copy of
// the host ("runner.exe") with --run-command, which holds the app's lock file while it runs the
// script under cmd.exe in a kill-on-close job, its output appended to a log. This module owns
// the command folder, the start and stop of the script, the wait for a runner to let go of its
// lock and the registration of the runner task.
#pragma once

#include "windows/host/host_state.h"

#include <cstdint>
#include <windows.h>

// One command app of a HostState's list (newest first). Zeroed memory is its empty state; the
// texts are owned and everything is given back with free().
struct CommandApp {
    CommandApp* next;
    char* identifier;             // "org.quernhaven.command." + the user's id
    uint8_t owns_allowlist_entry; // the host added the app's pipe to the allowlist
    char* task_path;              // the runner task
    int32_t last_state;           // as "query" read it
    uint64_t last_query_ms;       // tick count; 0 forces a query
    uint8_t busy;                 // an operation is under way with the host lock let go
};

// Frees one node (not the ones after it).
void command_app_free(CommandApp* app);
// Frees the whole list and leaves it empty.
void command_app_list_free(CommandApp*& list);

inline constexpr const char* COMMAND_SCRIPT_FILE = "run.cmd";
inline constexpr const char* COMMAND_LOG_FILE = "output.log";
inline constexpr const char* COMMAND_LOCK_FILE = "runner.lock";
inline constexpr const char* COMMAND_RUNNER_FILE = "runner.exe";
inline constexpr const char* COMMAND_SCRIPT_HEADER = "@echo off\r\nchcp 65001 >nul\r\n";
inline constexpr DWORD RUNNER_STOP_WAIT_MS = 10000;
inline constexpr DWORD RUNNER_LOCK_RETRY_MS = 25;

// The state folder joined with "commands" and the identifier, and with `file` when given.
// New text (free()).
char* command_path(const char* state_folder, const char* identifier, const char* file);

// One running script, owned by its caller. `state` gives the state and program folders and the
// generation that a start or a stop bumps.
struct CommandRunner {
    HostState* state = nullptr;
    const char* identifier = nullptr;
    // The script starts in its own command folder instead of the user's home folder (an
    // administrator runner: only administrators can change that folder).
    bool own_folder = false;
    HANDLE process = nullptr; // the script's cmd.exe
    HANDLE job = nullptr;     // kill on close
};

// Starts the script; true also when the recorded process still runs.
bool runner_start(CommandRunner& runner);
// Ends the job with everything in it (when that fails both handles stay), then waits up to
// 5 s for the script's process and closes it.
void runner_stop(CommandRunner& runner);
// True when no runner holds the command's lock file: at once when there is none, else after
// retries every 25 ms for up to 10 s.
bool runner_wait_stopped(const char* state_folder, const char* identifier);
// Copies the host to the command's "runner.exe" (failing when it exists) and registers the
// runner task. A negative result is a failure (win_error_text gives its text).
HRESULT runner_task_register(HostState& state, const CommandApp& app);
// Replaces the command's "runner.exe" with the running host when it differs, through a
// temporary copy beside it, while no runner holds the lock. False when it could not; the
// last error tells why (a held lock gives ERROR_SHARING_VIOLATION).
bool runner_exe_refresh(HostState& state, const char* identifier);
