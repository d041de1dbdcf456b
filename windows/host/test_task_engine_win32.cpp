/*
 * Keeps scheduled tasks as files in one folder and runs their actions as real processes. A session
 * starts with engine_open, which takes a named mutex, fires the due time triggers and holds the
 * mutex until engine_close, so the read-then-rewrite file updates of two sessions cannot mix.
 * Register, find and remove choose the current task by setting `base`; state, enable, stop and run
 * then work on that task's files. Running instances are found again from a pid and creation time
 * in the ".run" file, backed by a named job for processes that outlive the first one.
 */
#include "windows/host/test_task_engine_win32.h"

#include "windows/host/task_xml.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct TaskSession {
    // Set by engine_open before anything else, since all file names are built from it.
    std::string folder;
    std::string base; // the current task's file stem, empty before find
    // Ownership of a mutex belongs to a thread, so a session has to be closed on the thread that
    // opened it.
    UniqueHandle lock;
};

namespace {

const wchar_t* const kLockName = L"Local\\QuernHavenTestTaskEngine";

// A failed conversion gives an empty string. The converted buffer comes from the C heap and is
// freed here.
std::string narrow(const wchar_t* text) {
    char* utf8 = win_wide_to_utf8(text);
    std::string out = utf8 ? utf8 : "";
    std::free(utf8);
    return out;
}

// A path that cannot be converted gives false without the call being made, so with file_exists it
// reads as "not there".
bool wide_call(const std::string& path, BOOL (*call)(const wchar_t*)) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    bool ok = wide && call(wide);
    std::free(wide);
    return ok;
}

// A file that is already missing counts as deleted, so callers can clear a mark without first
// checking for it.
BOOL delete_file(const wchar_t* path) {
    return DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

BOOL make_folder(const wchar_t* path) {
    return CreateDirectoryW(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

BOOL file_exists(const wchar_t* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// `out` is assigned only on success. Callers that ignore the result pass an empty string and so
// treat a missing file as an empty one.
bool read_text(const std::string& path, std::string& out) {
    ByteBuffer buffer;
    bool ok = file_read_all(path.c_str(), 4194304, buffer);
    if (ok) out.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
    bytebuf_free(buffer);
    return ok;
}

bool write_text(const std::string& path, const std::string& text) {
    return file_write_atomic(path.c_str(), text.data(), text.size());
}

// "\Name" and deeper paths as one file stem: every "\" after the first becomes "~".
std::string stem_of(const std::string& task_path) {
    // Only a leading backslash is dropped, so "\Quern\Host" becomes "Quern~Host", a single file
    // name without subfolders. A lone "\" is not cut and becomes "~".
    std::string stem =
        task_path.size() > 1 && task_path[0] == '\\' ? task_path.substr(1) : task_path;
    for (char& c : stem)
        if (c == '\\' || c == '/' || c == ':') c = '~';
    return stem;
}

// `base` must be set first; with an empty one the result would be a file named by the suffix
// alone.
std::string file_of(const TaskSession* s, const char* suffix) {
    return s->folder + "/" + s->base + suffix;
}

// The whole log is read and written back with one more line, which relies on the session's mutex.
// The result is ignored, so a failed log write does not fail the logged call.
void log_call(const TaskSession* s, const std::string& line) {
    std::string path = s->folder + "/calls.log";
    std::string text;
    read_text(path, text);
    write_text(path, text + line + "\n");
}

// A running instance: its process id and creation time, so a reused id is not mistaken for it.
struct Instance {
    DWORD pid;
    unsigned long long created;
};

// The two 32-bit halves are joined into one count of 100-nanosecond units; 0 means the times could
// not be read.
unsigned long long creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

UniqueHandle open_instance(const Instance& instance, DWORD access) {
    UniqueHandle process(
        OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, instance.pid));
    // An id that now belongs to another process has a different creation time, and the handle just
    // opened is closed again on return.
    if (!process || creation_time(process.get()) != instance.created) return UniqueHandle();
    // A process object can outlive its process while someone holds a handle. The zero wait tells
    // them apart: WAIT_TIMEOUT means still running, and any other result counts as not running.
    if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return UniqueHandle();
    return process;
}

// Each instance runs in a job of its own, named after it, whose handle its processes inherit:
// an instance runs while any process of it does, also after its first one was terminated (an
// action that leaves a process behind ignores the stop).
std::wstring job_name(const Instance& instance) {
    // Pid 4120 created at 133 gives "Local\QuernHavenTestTask-4120-133", so a later process with
    // the same id gets another job name.
    return L"Local\\QuernHavenTestTask-" + std::to_wstring(instance.pid) + L"-" +
           std::to_wstring(instance.created);
}

bool job_active(const Instance& instance) {
    // Opening by name works only while some process still holds a handle to the job, which is why
    // job_join leaves one behind.
    UniqueHandle job(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, job_name(instance).c_str()));
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    return job &&
           QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &info,
                                     sizeof info, nullptr) &&
           info.ActiveProcesses > 0;
}

bool instance_running(const Instance& instance) {
    return open_instance(instance, SYNCHRONIZE) || job_active(instance);
}

// Puts the suspended process into its instance's job and leaves the job's handle with it.
void job_join(const Instance& instance, HANDLE process) {
    UniqueHandle job(CreateJobObjectW(nullptr, job_name(instance).c_str()));
    HANDLE inherited = nullptr;
    // The local handle closes on return, so the copy placed in the target process keeps the name
    // open. It is marked inheritable to pass on to children created with handle inheritance. If
    // joining fails, the instance is tracked by its first process alone.
    if (job && AssignProcessToJobObject(job.get(), process))
        DuplicateHandle(GetCurrentProcess(), job.get(), process, &inherited, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
}

// The instances that still run; the file is rewritten without the ended ones.
std::vector<Instance> live_instances(const TaskSession* s) {
    std::string text;
    read_text(file_of(s, ".run"), text);
    std::vector<Instance> live;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        Instance instance{};
        // A line that does not hold two numbers is dropped together with the ended instances.
        if (std::sscanf(text.substr(at, end - at).c_str(), "%lu %llu", &instance.pid,
                        &instance.created) == 2 &&
            instance_running(instance))
            live.push_back(instance);
        at = end + 1;
    }
    std::string kept;
    for (const Instance& instance : live)
        kept += std::to_string(instance.pid) + " " + std::to_string(instance.created) + "\n";
    // Nothing is written when nothing changed, so a task that never ran gets no ".run" file from a
    // mere query.
    if (kept != text) write_text(file_of(s, ".run"), kept);
    return live;
}

// A TimeTrigger's StartBoundary as a file time (local time unless it ends with "Z"); 0: none.
unsigned long long start_boundary(const std::string& xml) {
    // Searching from the trigger onwards skips a StartBoundary that belongs to something earlier
    // in the text.
    size_t trigger = xml.find("<TimeTrigger");
    if (trigger == std::string::npos) return 0;
    std::string text;
    if (!task_xml_element_text(xml.substr(trigger), "StartBoundary", text)) return 0;
    SYSTEMTIME at{};
    // All six fields are required: "2030-01-02T03:04:05Z" passes, while a date alone gives 0.
    // Whatever follows the seconds is not parsed, apart from the check for a final "Z".
    if (std::sscanf(text.c_str(), "%4hu-%2hu-%2huT%2hu:%2hu:%2hu", &at.wYear, &at.wMonth, &at.wDay,
                    &at.wHour, &at.wMinute, &at.wSecond) != 6)
        return 0;
    FILETIME local{}, utc{};
    if (!SystemTimeToFileTime(&at, &local)) return 0;
    if (text.back() == 'Z')
        utc = local;
    else if (!LocalFileTimeToFileTime(&local, &utc))
        return 0;
    return (static_cast<unsigned long long>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
}

HRESULT engine_run(TaskSession* s);

// Time triggers fire when a session opens after their time: no engine process waits for them.
void triggers_fire(TaskSession* s) {
    WIN32_FIND_DATAW found{};
    std::string pattern = s->folder + "/*.trigger";
    wchar_t* wide = win_utf8_to_wide(pattern.c_str());
    HANDLE search = wide ? FindFirstFileW(wide, &found) : INVALID_HANDLE_VALUE;
    std::free(wide);
    if (search == INVALID_HANDLE_VALUE) return;
    // Due stems are collected first and run after the search is closed, because running deletes
    // and writes files in the folder being listed.
    std::vector<std::string> due;
    FILETIME now_time{};
    GetSystemTimeAsFileTime(&now_time);
    unsigned long long now =
        (static_cast<unsigned long long>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
    do {
        std::string name = narrow(found.cFileName);
        // 8 is the length of ".trigger": "Backup.trigger" has 14 characters and leaves the 6 of
        // "Backup".
        std::string stem = name.substr(0, name.size() - 8), when;
        if (read_text(s->folder + "/" + name, when) &&
            std::strtoull(when.c_str(), nullptr, 10) <= now)
            due.push_back(stem);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const std::string& stem : due) {
        s->base = stem;
        // Removed before the run, so a trigger fires once even if the run then fails or the task
        // is disabled.
        wide_call(file_of(s, ".trigger"), delete_file);
        engine_run(s);
    }
    // The session starts without a current task, whatever the triggers used.
    s->base.clear();
}

// `*out` is set before the first check, so the caller has to pass the session to engine_close
// after a failure too.
HRESULT engine_open(TaskSession** out) {
    auto* s = new TaskSession;
    *out = s;
    s->folder = test_task_engine_folder();
    if (s->folder.empty() || !wide_call(s->folder, make_folder)) return E_FAIL;
    s->lock.reset(CreateMutexW(nullptr, FALSE, kLockName));
    if (!s->lock) return E_FAIL;
    // WAIT_ABANDONED also grants ownership: the previous owner's thread ended without releasing
    // the mutex.
    DWORD waited = WaitForSingleObject(s->lock.get(), 30000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        // Dropping the handle here keeps engine_close from releasing a mutex this thread does not
        // own.
        s->lock.reset();
        return E_FAIL;
    }
    triggers_fire(s);
    return S_OK;
}

void engine_close(TaskSession* s) {
    if (!s) return;
    // Closing the handle does not give up ownership, so the mutex is released before the session
    // is deleted.
    if (s->lock) ReleaseMutex(s->lock.get());
    delete s;
}

HRESULT engine_register(TaskSession* s, const wchar_t* path, const wchar_t* xml, LONG flags,
                        const wchar_t* sddl) {
    s->base = stem_of(narrow(path));
    std::string text = narrow(xml);
    log_call(s, "register " + narrow(path) + " " + std::to_string(flags) + " " +
                    (sddl ? narrow(sddl) : std::string("-")));
    std::string error;
    // Checked before any task file is touched, so a malformed text leaves an existing registration
    // as it was.
    if (!task_xml_well_formed(text, error)) return TEST_TASK_HR_MALFORMED;
    bool exists = wide_call(file_of(s, ".xml"), file_exists);
    // Without the 0x4 bit an existing task is kept unchanged and the call is refused.
    if (exists && (flags & 0x4) == 0) return TASK_HR_EXISTS;
    if (!write_text(file_of(s, ".xml"), text)) return E_FAIL;
    std::string enabled;
    bool off = task_xml_element_text(text, "Enabled", enabled) && enabled == "false";
    // The mark follows the new text in both directions, so a disabled state left from an earlier
    // registration does not survive an enabled one.
    if (off ? !write_text(file_of(s, ".off"), "") : !wide_call(file_of(s, ".off"), delete_file))
        return E_FAIL;
    // A boundary of 0 removes the trigger file of an earlier registration. One already in the past
    // is stored all the same and fires when the next session opens.
    unsigned long long boundary = start_boundary(text);
    bool timed = boundary ? write_text(file_of(s, ".trigger"), std::to_string(boundary))
                          : wide_call(file_of(s, ".trigger"), delete_file);
    return timed ? S_OK : E_FAIL;
}

HRESULT engine_find(TaskSession* s, const wchar_t* path) {
    s->base = stem_of(narrow(path));
    if (wide_call(file_of(s, ".xml"), file_exists)) return S_OK;
    // A failed find leaves no current task instead of one without files.
    s->base.clear();
    return TASK_HR_NOT_FOUND;
}

HRESULT engine_state(TaskSession* s, int* out) {
    // Running wins over disabled, so a task disabled during a run reports running until its
    // instances end.
    if (!live_instances(s).empty())
        *out = TASK_STATE_VALUE_RUNNING;
    else if (wide_call(file_of(s, ".off"), file_exists))
        *out = TASK_STATE_VALUE_DISABLED;
    else
        *out = TASK_STATE_VALUE_READY;
    return S_OK;
}

HRESULT engine_set_enabled(TaskSession* s, bool enabled) {
    log_call(s, std::string(enabled ? "enable " : "disable ") + s->base);
    // The mark is an empty file whose existence counts. The stored XML stays unchanged, and
    // running instances go on.
    bool ok =
        enabled ? wide_call(file_of(s, ".off"), delete_file) : write_text(file_of(s, ".off"), "");
    return ok ? S_OK : E_FAIL;
}

HRESULT engine_stop(TaskSession* s) {
    log_call(s, "stop " + s->base);
    for (const Instance& instance : live_instances(s)) {
        UniqueHandle process = open_instance(instance, PROCESS_TERMINATE | SYNCHRONIZE);
        // An instance can be live through its job alone; its first process is then gone and there
        // is nothing to terminate here.
        if (!process) continue;
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), TASK_STOP_WAIT_MS);
    }
    // Called for its side effect: the instances that ended are taken out of the ".run" file.
    live_instances(s);
    return S_OK;
}

std::string element(const std::string& xml, const char* name) {
    std::string text;
    task_xml_element_text(xml, name, text);
    return text;
}

HRESULT engine_run(TaskSession* s) {
    log_call(s, "run " + s->base);
    if (wide_call(file_of(s, ".off"), file_exists)) return TASK_HR_DISABLED;
    std::string xml;
    if (!read_text(file_of(s, ".xml"), xml)) return E_FAIL;
    std::vector<Instance> live = live_instances(s);
    std::string policy = element(xml, "MultipleInstancesPolicy");
    // With an instance still running, every policy but "Parallel", a missing one included, reports
    // success without starting another.
    if (!live.empty() && policy != "Parallel") return S_OK;
    std::string command = element(xml, "Command");
    std::string arguments = element(xml, "Arguments");
    std::string folder = element(xml, "WorkingDirectory");
    // The command is quoted because its path may contain spaces; the arguments were quoted at
    // registration and are appended as they are.
    std::string line = "\"" + command + "\"" + (arguments.empty() ? "" : " " + arguments);
    wchar_t* wide_line = win_utf8_to_wide(line.c_str());
    wchar_t* wide_folder = folder.empty() ? nullptr : win_utf8_to_wide(folder.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Started suspended so that it joins its job before it can create a child, which would
    // otherwise stay outside the job. A null folder makes it start in the caller's current folder.
    bool started = wide_line && CreateProcessW(nullptr, wide_line, nullptr, nullptr, FALSE,
                                               CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                                               wide_folder, &startup, &info);
    // Read before the frees, which could change it. A zero is replaced below, because
    // HRESULT_FROM_WIN32(0) would report success.
    DWORD error = GetLastError();
    std::free(wide_line);
    std::free(wide_folder);
    if (!started) return HRESULT_FROM_WIN32(error ? error : ERROR_FILE_NOT_FOUND);
    UniqueHandle process(info.hProcess), thread(info.hThread);
    Instance instance{info.dwProcessId, creation_time(process.get())};
    job_join(instance, process.get());
    ResumeThread(thread.get());
    std::string record;
    read_text(file_of(s, ".run"), record);
    record += std::to_string(instance.pid) + " " + std::to_string(instance.created) + "\n";
    return write_text(file_of(s, ".run"), record) ? S_OK : E_FAIL;
}

HRESULT engine_first_engine_pid(TaskSession* s, DWORD* pid) {
    // New instances are appended to the ".run" file, so the front one is the earliest still
    // running.
    std::vector<Instance> live = live_instances(s);
    if (live.empty()) return TASK_HR_NOT_RUNNING;
    *pid = live.front().pid;
    return S_OK;
}

HRESULT engine_remove(TaskSession* s, const wchar_t* path) {
    s->base = stem_of(narrow(path));
    log_call(s, "delete " + narrow(path));
    if (!wide_call(file_of(s, ".xml"), file_exists)) return TASK_HR_NOT_FOUND;
    // The marks are optional, and delete_file accepts missing ones. Running processes are not
    // stopped, but without the ".run" file they are no longer tracked.
    for (const char* suffix : {".xml", ".off", ".run", ".trigger"})
        if (!wide_call(file_of(s, suffix), delete_file)) return E_FAIL;
    return S_OK;
}

} // namespace

// The entries are matched by position, so their order has to follow the members of TaskSessionOps.
const TaskSessionOps test_task_engine_ops = {
    engine_open,   engine_close, engine_register,
    engine_find,   engine_state, engine_set_enabled,
    engine_stop,   engine_run,   engine_first_engine_pid,
    engine_remove,
};

bool test_task_engine_end_all(unsigned long wait_ms) {
    TaskSession* s = nullptr;
    // Opening may itself start tasks whose triggers are due; their ".run" files exist before the
    // listing below, so they are included.
    if (FAILED(engine_open(&s))) {
        engine_close(s);
        return false;
    }
    std::vector<std::string> stems;
    WIN32_FIND_DATAW found{};
    wchar_t* pattern = win_utf8_to_wide((s->folder + "/*.run").c_str());
    HANDLE search = pattern ? FindFirstFileW(pattern, &found) : INVALID_HANDLE_VALUE;
    std::free(pattern);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = narrow(found.cFileName);
            // 4 is the length of ".run". The stems are gathered before live_instances rewrites
            // those files.
            stems.push_back(name.substr(0, name.size() - 4));
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    std::vector<Instance> all;
    for (const std::string& stem : stems) {
        s->base = stem;
        for (const Instance& instance : live_instances(s)) {
            UniqueHandle job(
                OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, job_name(instance).c_str()));
            // Ends all processes in the job at once, including those left behind by the first one.
            if (job) TerminateJobObject(job.get(), 1);
            UniqueHandle process = open_instance(instance, PROCESS_TERMINATE);
            if (process) TerminateProcess(process.get(), 1);
            all.push_back(instance);
        }
    }
    ULONGLONG start = GetTickCount64();
    bool ended = false;
    while (!ended) {
        ended = true;
        for (const Instance& instance : all)
            ended = ended && !instance_running(instance);
        // The check comes before the time limit, so even a `wait_ms` of 0 gets one look. The mutex
        // stays held throughout, which keeps other sessions from starting new instances.
        if (ended || GetTickCount64() - start >= wait_ms) break;
        Sleep(TASK_POLL_MS);
    }
    engine_close(s);
    return ended;
}

std::string test_task_engine_folder() {
    wchar_t value[1024];
    DWORD n = GetEnvironmentVariableW(L"QH_TEST_TASKS", value, 1024);
    // 0 means unset or empty, and a value that does not fit returns the needed size, 1024 or more;
    // both fall back to the common folder.
    if (n > 0 && n < 1024) return narrow(value);
    char* common = win_known_folder(FOLDERID_ProgramData);
    // engine_open turns this empty result into a failure.
    if (!common) return "";
    std::string folder = std::string(common) + "/QuernHavenTestTasks";
    std::free(common);
    return folder;
}
