// The one function through which the host talks to Task Scheduler: registration, "query" and
// the verbs that stop, enable, run and delete a task, all in the root folder. The calls go
// through a table of task-session operations: the system's Task Scheduler 2.0 interfaces, or
// the file-backed engine that the test flavour compiles in.
#pragma once

#include <windows.h>

// HRESULTs callers look at.
inline constexpr HRESULT TASK_HR_NOT_RUNNING = static_cast<HRESULT>(0x8004130B);
inline constexpr HRESULT TASK_HR_NOT_FOUND = static_cast<HRESULT>(0x80070002);
inline constexpr HRESULT TASK_HR_TIMEOUT = static_cast<HRESULT>(0x800705B4);
inline constexpr HRESULT TASK_HR_EXISTS = static_cast<HRESULT>(0x800700B7);
inline constexpr HRESULT TASK_HR_DISABLED = static_cast<HRESULT>(0x80041326);

inline constexpr DWORD TASK_POLL_MS = 50;
inline constexpr DWORD TASK_STOP_WAIT_MS = 10000;

// Task states as "query" reads them.
enum : int {
    TASK_STATE_VALUE_UNKNOWN = 0,
    TASK_STATE_VALUE_DISABLED = 1,
    TASK_STATE_VALUE_QUEUED = 2,
    TASK_STATE_VALUE_READY = 3,
    TASK_STATE_VALUE_RUNNING = 4,
};

inline constexpr const char* TASK_ADMIN_PREFIX = "\\QuernHaven-Admin-";

struct TaskSession;

// One connection to a task engine. After `find` (or a successful registration) the task
// operations act on that task.
struct TaskSessionOps {
    HRESULT (*open)(TaskSession** out);
    void (*close)(TaskSession* session);
    // flags: 2 create only, 6 create or update, plus 0x10; sddl may be null.
    HRESULT(*register_xml)
    (TaskSession* session, const wchar_t* path, const wchar_t* xml, LONG flags,
     const wchar_t* sddl);
    HRESULT (*find)(TaskSession* session, const wchar_t* path);
    HRESULT (*state)(TaskSession* session, int* out);
    HRESULT (*set_enabled)(TaskSession* session, bool enabled);
    HRESULT (*stop)(TaskSession* session);
    HRESULT (*run)(TaskSession* session);
    // The engine process of the first running instance; none running gives a failure.
    HRESULT (*first_engine_pid)(TaskSession* session, DWORD* pid);
    HRESULT (*remove)(TaskSession* session, const wchar_t* path);
};

// The system's Task Scheduler.
extern const TaskSessionOps task_com_ops;
// The table task_scheduler_op uses: task_com_ops unless the test flavour replaced it at start.
extern const TaskSessionOps* task_session_ops;

// "register", "register-core", "query", "start", "run", "rerun", "stop", "end", "restart",
// "enable", "remove", "uninstall". `xml` is given for the two registrations only; `state` is
// written by a successful "query" only.
HRESULT task_scheduler_op(const char* task_path, const char* verb, const char* xml, int* state);

bool task_path_is_admin(const char* task_path);
// The descriptor a registration carries, or empty when it carries none.
const char* task_descriptor_format(bool admin);
