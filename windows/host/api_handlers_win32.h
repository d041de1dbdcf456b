// The local API handlers of the HTTP pipe: the backends overview of each scope and their
// merge, the events long-poll with the state polls that feed it, control of apps and backends,
// the log tail, and the home layout. Each runs with the host lock held (the long-poll lets it
// go only while it waits on the host's condition variable).
#pragma once

#include "common/byte_buffer.h"
#include "windows/host/host_state.h"
#include "windows/host/http_request.h"
#include "windows/host/overview_windows.h"

#include <cstddef>
#include <string>

inline constexpr uint32_t EVENTS_WAIT_MS = 15000;
inline constexpr uint32_t EVENTS_SLICE_MS = 250;
inline constexpr uint64_t STATE_POLL_INTERVAL_MS = 1000;
inline constexpr size_t TASK_MESSAGE_SIZE = 640;
inline constexpr const char* CONTROL_UNSUPPORTED =
    "This operation is not supported for this backend.";
inline constexpr const char* CONTROL_COMPLETED = "Completed.";
inline constexpr const char* CONTROL_ADMIN_LOCAL =
    "Manage this administrator task locally in Windows Task Scheduler.";

// The client's session can be read, is not 0 and is the host process's session.
bool pipe_client_same_session(void* pipe);
// The session check in use: pipe_client_session_read, or the test flavour's seam.
extern bool (*pipe_client_session_check)(void* pipe);
bool pipe_client_session_read(void* pipe);

// Size and last write time of a disk file, opened for its attributes with full sharing.
FileFacts host_file_facts(const char* path);

// The overview of the state's registry (the user's, or an administrator context's); false
// when there is no document.
bool overview_build_windows(ByteBuffer& answer, HostState& view);
// The user's overview, the administrator's when that registry exists, and a "system" Quill
// record for a client in the host's session while the administrator scope lacks Quill.
bool api_backends_answer(ByteBuffer& answer, HostState& state, bool same_session);

// "/api/events" under the host lock: answers at once when something is already newer than the
// client's stamps, else waits up to 15 s in 250 ms slices; a stop ends the wait at once.
void api_events_answer(ByteBuffer& answer, HostState& state, const HttpRequest& request);
// POST "/api/control" for every backend but the host itself and the administrator forms.
void api_control_answer(ByteBuffer& answer, HostState& state, const HttpRequest& request);
// GET "/api/logs": the tail of one log of a backend.
void api_logs_answer(ByteBuffer& answer, HostState& state, const HttpRequest& request);
// "/api/layout" with the status preset to 200.
void api_layout_answer(ByteBuffer& answer, HostState& state, const HttpRequest& request,
                       int& status);
// The layout record as a GET reads it; false when it cannot be read.
bool api_layout_record(HostState& state, ByteBuffer& record);

// The log a request names: `scope` "system" searches the administrator registry, any other
// scope the user's, no scope the user's and then the administrator's; the log is the one equal
// to `path`, else the one at `logIndex`. Empty when none.
std::string api_log_path_for_request(HostState& state, const HttpRequest& request);

// A backend registered with a Task Scheduler task of its own (not the host, a built-in app or
// a command app): start, stop, restart, uninstall (owned tasks only) and unregister.
bool task_backend_operation(HostState& state, const char* service_id, const char* operation,
                            char* message, size_t size);
