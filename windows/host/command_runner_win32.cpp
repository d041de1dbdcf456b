/*
 * Runs a command app's script under cmd.exe and looks after the runner executable and task that
 * host it. A start goes from runner_start through previous_cleared to launch, which prepares
 * paths, environment and handles, creates the process suspended and puts it in a job before it
 * runs. The process and job handles live in CommandRunner, and end_job is the usual way they are
 * given back. The lock file ties the rest together: runner_wait_stopped polls until nobody holds
 * it, and runner_exe_refresh holds it itself while it swaps the executable.
 */
#include "windows/host/command_runner.h"

#include "windows/host/admin_context.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

using WideText = std::unique_ptr<wchar_t, decltype(&std::free)>;

// Null text gives a null result, so callers can convert first and check all their texts in one
// condition.
WideText wide_of(const char* text) {
    return WideText(text ? win_utf8_to_wide(text) : nullptr, &std::free);
}

std::string backslashed(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Takes the host lock itself, so the start path that calls it expects the lock not to be held
// already.
void bump(HostState* state) {
    if (!state) return;
    host_lock(*state);
    host_changed(*state);
    host_unlock(*state);
}

// After a failed start, or a start over an ended script: the job with whatever is left in it.
// False when the job could not be ended (its handles stay).
bool end_job(CommandRunner& runner) {
    // Leaving before any handle is closed keeps the runner's record whole, so a later stop can try
    // again.
    if (runner.job && !TerminateJobObject(runner.job, 0)) return false;
    if (runner.job) CloseHandle(runner.job);
    runner.job = nullptr;
    if (runner.process) {
        // TerminateJobObject does not wait for the processes to be gone, hence this wait. The
        // handle is closed even if the 5 s run out.
        WaitForSingleObject(runner.process, 5000);
        CloseHandle(runner.process);
    }
    runner.process = nullptr;
    return true;
}

// "<system folder>\cmd.exe"; the folder must be 1 to 250 units long.
std::wstring command_interpreter() {
    wchar_t folder[261];
    UINT n = GetSystemDirectoryW(folder, 261);
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small,
    // and both fall outside the range. The 250 units plus the 8 of "\cmd.exe" also keep the result
    // under 260.
    if (n < 1 || n > 250) return L"";
    return std::wstring(folder, n) + L"\\cmd.exe";
}

// QUERNCTL_PATH and the bin folder in front of PATH, inherited by the script.
bool environment_prepare(const char* program_folder) {
    if (!program_folder || !*program_folder) return false;
    std::string bin = backslashed(std::string(program_folder) + "/bin");
    WideText quernctl = wide_of((bin + "\\quernctl.exe").c_str());
    WideText bin_wide = wide_of(bin.c_str());
    if (!quernctl || !bin_wide) return false;
    std::wstring path = bin_wide.get();
    // This call returns the size with the terminator, the second one the length without it. A PATH
    // of "C:\a" gives n = 5 and got = 4; got >= n means the variable grew in between, and the old
    // value is then left out.
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n > 0) {
        std::vector<wchar_t> old(n);
        DWORD got = GetEnvironmentVariableW(L"PATH", old.data(), n);
        if (got > 0 && got < n) path += L";" + std::wstring(old.data(), got);
    }
    // These change the runner process's own environment. process_create passes a null environment
    // block, so the script inherits them.
    return SetEnvironmentVariableW(L"QUERNCTL_PATH", quernctl.get()) &&
           SetEnvironmentVariableW(L"PATH", path.c_str());
}

// What one process creation needs. The handles close when this goes out of scope at the end of
// launch(); the script keeps its own inherited copies.
struct ScriptLaunch {
    std::wstring program, command_line, folder;
    UniqueHandle log, input;
};

bool launch_prepare(const CommandRunner& runner, ScriptLaunch& launch) {
    const HostState& state = *runner.state;
    launch.program = command_interpreter();
    // cmd.exe reads "/" as the start of a switch in places: the paths it sees use "\".
    std::string script = backslashed(
        win_taken(command_path(state.state_folder, runner.identifier, COMMAND_SCRIPT_FILE)));
    std::string log =
        win_taken(command_path(state.state_folder, runner.identifier, COMMAND_LOG_FILE));
    std::string folder = backslashed(
        runner.own_folder ? win_taken(command_path(state.state_folder, runner.identifier, nullptr))
                          : win_taken(win_known_folder(FOLDERID_Profile)));
    WideText script_wide = wide_of(script.c_str()), log_wide = wide_of(log.c_str());
    WideText folder_wide = wide_of(folder.c_str());
    // An empty folder text means that the profile folder or command path could not be had;
    // converting it would still succeed, so it is checked separately.
    if (launch.program.empty() || !script_wide || !log_wide || !folder_wide || folder.empty())
        return false;
    launch.folder = folder_wide.get();
    // With /s, cmd.exe strips the first and last quote after /c and keeps the rest as it stands:
    // ""C:\my apps\run.cmd"" becomes "C:\my apps\run.cmd", so spaces in the path survive. /d skips
    // the AutoRun commands of the registry.
    launch.command_line =
        L"\"" + launch.program + L"\" /d /s /c \"\"" + std::wstring(script_wide.get()) + L"\"\"";
    if (!environment_prepare(state.program_folder)) return false;
    // Handles named in the attribute list of process_create must be inheritable, which the TRUE
    // here gives them.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Append access without FILE_WRITE_DATA puts each write at the end of the file, and
    // OPEN_ALWAYS keeps the output of earlier runs. Sharing lets others read the log while the
    // script runs.
    launch.log.reset(CreateFileW(log_wide.get(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    launch.input.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
    return launch.log && launch.input;
}

// The script's process, suspended, inheriting exactly the log and NUL handles.
bool process_create(ScriptLaunch& launch, PROCESS_INFORMATION& info) {
    SIZE_T size = 0;
    // This call is expected to fail; it only reports the size that the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<uint8_t> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    // The attribute list stores a pointer to this array, not its contents, so the array must live
    // until CreateProcessW has returned. The log stands here once although it serves both output
    // and error.
    HANDLE handles[2] = {launch.log.get(), launch.input.get()};
    bool ok = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                        sizeof handles, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = launch.input.get();
    startup.StartupInfo.hStdOutput = launch.log.get();
    startup.StartupInfo.hStdError = launch.log.get();
    startup.lpAttributeList = list;
    ok = ok &&
         CreateProcessW(launch.program.c_str(), launch.command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                        launch.folder.c_str(), &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(list);
    return ok;
}

// A kill-on-close job: when the runner goes, whatever the script left behind goes with it.
HANDLE job_create() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Step 1 of a start: a recorded script that still runs is kept; one that ended is cleared.
// False: it still runs.
bool previous_cleared(CommandRunner& runner) {
    if (!runner.process) return true;
    // A zero timeout only asks for the state. Any answer but WAIT_TIMEOUT counts as ended.
    if (WaitForSingleObject(runner.process, 0) == WAIT_TIMEOUT) return false;
    // A job that cannot be terminated is let go all the same: the new start would otherwise
    // overwrite its handles, and closing the last handle of a kill-on-close job ends it.
    if (!end_job(runner)) {
        CloseHandle(runner.job);
        CloseHandle(runner.process);
        runner.job = nullptr;
        runner.process = nullptr;
    }
    // The end of the old script is a change of its own, so a start over an ended script bumps
    // twice: here and again in runner_start.
    bump(runner.state);
    return true;
}

// On failure the job may stay in the runner; runner_start then clears it with end_job.
bool launch(CommandRunner& runner) {
    ScriptLaunch script;
    if (!launch_prepare(runner, script)) return false;
    runner.job = job_create();
    PROCESS_INFORMATION info{};
    if (!runner.job || !process_create(script, info)) return false;
    runner.process = info.hProcess;
    UniqueHandle thread(info.hThread);
    // The process is still suspended here, so cmd.exe cannot start a child before it belongs to
    // the job. Resuming first would let such a child escape the kill on close.
    if (!AssignProcessToJobObject(runner.job, info.hProcess) ||
        ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
        // Ended directly, because the process may not be in the job yet and ending the job would
        // then miss it. Clearing the field keeps end_job from closing the same handle again.
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hProcess);
        runner.process = nullptr;
        return false;
    }
    return true;
}

bool file_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::wstring module_path() {
    std::vector<wchar_t> path(32768);
    DWORD n = GetModuleFileNameW(nullptr, path.data(), 32767);
    // GetModuleFileNameW returns the given size when it had to cut the path, so 32767 means
    // truncated and is refused like a failure.
    if (n == 0 || n >= 32767) return L"";
    return std::wstring(path.data(), n);
}

// True only when both files could be read to the end and match. A failure to open or read counts
// as different, which makes runner_exe_refresh go on to a new copy.
bool same_bytes(const wchar_t* a, const wchar_t* b) {
    UniqueHandle x(
        CreateFileW(a, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    UniqueHandle y(
        CreateFileW(b, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER nx{}, ny{};
    if (!x || !y || !GetFileSizeEx(x.get(), &nx) || !GetFileSizeEx(y.get(), &ny) ||
        nx.QuadPart != ny.QuadPart)
        return false;
    std::vector<uint8_t> bx(65536), by(65536);
    for (;;) {
        DWORD gx = 0, gy = 0;
        if (!ReadFile(x.get(), bx.data(), 65536, &gx, nullptr) ||
            !ReadFile(y.get(), by.data(), 65536, &gy, nullptr) || gx != gy)
            return false;
        // Both counts are equal at this point, so zero means that both files ended together.
        if (gx == 0) return true;
        if (std::memcmp(bx.data(), by.data(), gx) != 0) return false;
    }
}

} // namespace

void command_app_free(CommandApp* app) {
    if (!app) return;
    std::free(app->identifier);
    std::free(app->task_path);
    std::free(app);
}

void command_app_list_free(CommandApp*& list) {
    while (list) {
        CommandApp* next = list->next;
        command_app_free(list);
        list = next;
    }
}

char* command_path(const char* state_folder, const char* identifier, const char* file) {
    std::unique_ptr<char, decltype(&std::free)> commands(win_path_join(state_folder, "commands"),
                                                         &std::free);
    char* folder = win_path_join(commands.get(), identifier);
    if (!file) return folder;
    char* path = win_path_join(folder, file);
    std::free(folder);
    return path;
}

bool runner_start(CommandRunner& runner) {
    if (!runner.state || !runner.identifier) return false;
    // False from previous_cleared means the script is still running, which counts as a successful
    // start and changes nothing.
    if (!previous_cleared(runner)) return true;
    bool started = launch(runner);
    // end_job runs only after a failed launch. Whether or not it succeeds, the generation is
    // bumped, so others notice the attempt.
    if (!started && !end_job(runner)) {
        bump(runner.state);
        return false;
    }
    bump(runner.state);
    return started;
}

void runner_stop(CommandRunner& runner) {
    end_job(runner);
}

bool runner_wait_stopped(const char* state_folder, const char* identifier) {
    WideText lock =
        wide_of(win_taken(command_path(state_folder, identifier, COMMAND_LOCK_FILE)).c_str());
    if (!lock) return false;
    ULONGLONG first = GetTickCount64();
    for (;;) {
        // Share mode 0 makes the open fail with a sharing violation while a runner has the file
        // open. OPEN_EXISTING avoids creating a lock file for a command that never ran.
        HANDLE file = CreateFileW(lock.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        DWORD error = GetLastError();
        if (file_missing(error)) return true;
        // Only a sharing violation is worth retrying. Any other error, such as denied access,
        // gives false at once, since it does not show that the runner is gone.
        if (error != ERROR_SHARING_VIOLATION) return false;
        // Checked after an attempt, so the lock is tried at least once. At 25 ms a pause, 10 s
        // allow about 400 tries.
        if (GetTickCount64() - first >= RUNNER_STOP_WAIT_MS) return false;
        Sleep(RUNNER_LOCK_RETRY_MS);
    }
}

HRESULT runner_task_register(HostState& state, const CommandApp& app) {
    std::string runner =
        win_taken(command_path(state.state_folder, app.identifier, COMMAND_RUNNER_FILE));
    std::wstring host = module_path();
    WideText runner_wide = wide_of(runner.c_str());
    // Cleared so that a stale error is not reported when a check fails without setting one. A code
    // still 0 becomes ERROR_INVALID_DATA, because HRESULT_FROM_WIN32(0) would be S_OK and look
    // like success.
    SetLastError(0);
    if (host.empty() || !runner_wide || !CopyFileW(host.c_str(), runner_wide.get(), TRUE)) {
        DWORD error = GetLastError();
        return HRESULT_FROM_WIN32(error ? error : ERROR_INVALID_DATA);
    }
    // The copy has to pass this before the task exists, so no elevated task is registered for a
    // file that failed it.
    if (state.administrator && !admin_file_secure(runner_wide.get())) return E_ACCESSDENIED;
    std::string sid = win_taken(win_current_user_sid());
    std::string home = win_taken(win_known_folder(FOLDERID_Profile));
    if (sid.empty() || home.empty()) return E_FAIL;
    // An administrator runner starts in its own command folder: a program planted in the
    // user's home folder would otherwise be found there first and run elevated.
    std::string working = state.administrator
                              ? win_taken(command_path(state.state_folder, app.identifier, nullptr))
                              : home;
    // An administrator task is given an empty program folder, while a user task cannot be
    // registered without one.
    std::string program =
        state.administrator ? "" : (state.program_folder ? state.program_folder : "");
    if (!state.administrator && program.empty()) return E_FAIL;
    std::string xml =
        task_xml_runner(sid, runner, app.identifier, state.state_folder, program, working);
    return task_scheduler_op(app.task_path, "register", xml.c_str(), nullptr);
}

bool runner_exe_refresh(HostState& state, const char* identifier) {
    std::string runner =
        win_taken(command_path(state.state_folder, identifier, COMMAND_RUNNER_FILE));
    std::string lock = win_taken(command_path(state.state_folder, identifier, COMMAND_LOCK_FILE));
    // Staying in the same folder keeps the final move a rename within one volume.
    std::string fresh = runner + ".new";
    std::wstring host = module_path();
    WideText runner_wide = wide_of(runner.c_str()), lock_wide = wide_of(lock.c_str());
    WideText fresh_wide = wide_of(fresh.c_str());
    if (host.empty() || !runner_wide || !lock_wide || !fresh_wide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Held for the whole swap, so no runner starts from a half-replaced copy.
    UniqueHandle held(CreateFileW(lock_wide.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The open fails with a sharing violation while a runner holds the file, and that error is
    // left for the caller. OPEN_ALWAYS creates the file when no runner has run yet, so the swap is
    // covered then too.
    if (!held) return false;
    if (same_bytes(host.c_str(), runner_wide.get())) return true;
    if (!CopyFileW(host.c_str(), fresh_wide.get(), FALSE)) return false;
    if (state.administrator && !admin_file_secure(fresh_wide.get())) {
        // DeleteFileW can overwrite the last error, so the reason is saved and put back for the
        // caller.
        DWORD error = GetLastError();
        DeleteFileW(fresh_wide.get());
        SetLastError(error);
        return false;
    }
    // Until this move the old runner.exe is untouched, so a failed copy or check leaves the
    // command with the executable it had.
    if (!MoveFileExW(fresh_wide.get(), runner_wide.get(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        DeleteFileW(fresh_wide.get());
        SetLastError(error);
        return false;
    }
    return true;
}
