// The host's update and uninstall operations on Windows: the update lock (busy flag, latest
// Windows version, background check thread), the manual and scheduled checks, the staged
// apply, the uninstall and the job of the staged copy (--apply-update).
#pragma once

#include "common/byte_buffer.h"
#include "windows/host/host_apps.h"
#include "windows/host/host_state.h"

#include <cstddef>
#include <string>

// Once per process before any thread runs (the dispatcher does it).
void host_update_init();

// Asks the server for the latest Windows version and stores it; false with the message.
bool update_check_request(const char* heartbeat, char* message, size_t size);
// Never in service mode: starts the background check when one is due (called on every GET of
// the backends overview).
void update_check_schedule(HostState& state);
// The background check of level 0 day, 1 week, 2 month.
void update_check_thread(HostState& state, int level);
// At shutdown: waits for a background check (which ends soon once the stop event is set)
// and forgets it.
void update_check_join();
// Refreshes "app-versions" in the state folder from the update server.
void app_versions_refresh(HostState& state);
// The valid version of the app's "current" version folder; false with "" in out.
bool app_bundled_installed_version(const char* state_folder, const HostAppEntry& app,
                                   std::string& out);
// The latest version known to the update lock ("" until a check succeeded).
std::string update_latest_version();

// "checkUpdate", "checkQuernHavenUpdate", "update", "updateQuernHaven": the 28-byte control
// answer in `reply` (flags bit 0 ok, bit 2 newer; the text; the host's and the latest
// version). False only when memory ran out. An apply handed to the update task keeps the busy
// flag set: the host is about to stop (host_update_answer_stops_host).
bool host_update_operation(ByteBuffer& reply, HostState& state, const char* operation);
// "uninstallQuernHaven": the control answer in `reply`.
bool host_uninstall(ByteBuffer& reply, HostState& state);
// After the answer went out: an apply or uninstall whose answer has bit 0 set ends the host
// (its installer or uninstaller must not meet a running host), so the caller sets the stop
// event then.
bool host_update_answer_stops_host(const char* operation, const ByteBuffer& reply);

// The staged copy's job: verify and run "setup.exe" beside it, write "update-result.txt",
// start the host's task, delete "setup.exe". The exit code.
int host_update_apply();
