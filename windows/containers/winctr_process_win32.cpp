/*
 * Runs the WSL, container runtime and tar programs as child processes whose standard input and
 * output are named pipes held by the host. Starting a process fills a runner with the process,
 * both pipe ends and an event; whoever started it must close the runner to release them and end
 * the child. The run function does the whole cycle: it starts the child, collects output until it
 * ends, is stopped or runs out of time, and closes it. It reports success only for exit code 0.
 */
#include "windows/containers/winctr_process_win32.h"

#include "common/log.h"
#include "windows/containers/winctr_command_line.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Shared by all threads that start processes; being atomic, it gives no two pipes of this process
// the same number.
std::atomic<long> pipe_counter{0};

// Returns the first variable that is set and fits, as a string the caller frees, or null. A result
// of MAX_PATH or more is the size needed, not a length, so the buffer is not used then.
char* env_folder(const char* first, const char* second) {
    wchar_t buffer[MAX_PATH];
    for (const char* name : {first, second}) {
        if (!name) continue;
        std::wstring wide(name, name + std::strlen(name));
        DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer, MAX_PATH);
        if (n > 0 && n < MAX_PATH) return win_wide_to_utf8(buffer);
    }
    return nullptr;
}

char* system_folder() {
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    return win_wide_to_utf8(buffer);
}

// Takes over `folder` and frees it. A null folder passes through, so a failed lookup gives a null
// program path.
char* joined(const char* folder, const char* tail) {
    if (!folder) return nullptr;
    std::string path = std::string(folder) + tail;
    std::free(const_cast<char*>(folder));
    return win_xstrdup(path.c_str());
}

bool file_exists(const char* path) {
    wchar_t* wide = win_utf8_to_wide(path);
    if (!wide) return false;
    DWORD attributes = GetFileAttributesW(wide);
    std::free(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Decides two things that belong together: a build's error output is merged into its output, and
// only the newest part of that output is kept.
bool is_build(int kind, const char* first) {
    return kind != PROGRAM_WSL && first && std::strcmp(first, "build") == 0;
}

// The child's standard error: the host's own when it has one, else the runtime log for the
// runtime programs, else NUL. Inheritable.
HANDLE error_handle_open() {
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    // The host may run without a usable standard error; null then sends the caller to the log. The
    // duplicate is inheritable, while the host's own handle stays as it was.
    if (own && own != INVALID_HANDLE_VALUE && GetFileType(own) != FILE_TYPE_UNKNOWN &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
        return copy;
    }
    return nullptr;
}

HANDLE runtime_log_open(int kind) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Every kind except PROGRAM_WSL tries the log, tar included. Any failure on the way falls
    // through to NUL, so a missing log does not prevent a start.
    if (kind != PROGRAM_WSL) {
        char* local = win_known_folder(FOLDERID_LocalAppData);
        if (local) {
            std::string folder = std::string(local) + "\\QuernHaven";
            std::free(local);
            if (win_user_dir_ensure(folder.c_str())) {
                std::string path = folder + "\\container-runtime.log";
                std::unique_ptr<wchar_t, decltype(&std::free)> wide(win_utf8_to_wide(path.c_str()),
                                                                    &std::free);
                // With append access alone each write lands at the end of the file, and write
                // sharing lets several children use the log at once.
                HANDLE log = wide ? CreateFileW(wide.get(), FILE_APPEND_DATA,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                                  : INVALID_HANDLE_VALUE;
                if (log != INVALID_HANDLE_VALUE) return log;
            }
        }
    }
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    return null == INVALID_HANDLE_VALUE ? nullptr : null;
}

// Both ends close with the pair unless released.
struct PipePair {
    UniqueHandle host_end;
    UniqueHandle child_end;
};

// One runner pipe: the host's end is the server instance (the only one, first-instance,
// user-only descriptor, no remote clients), the child's end an inheritable client handle.
bool pipe_pair_create(bool to_child, PipePair& out) {
    wchar_t name[96];
    process_pipe_name(name, 96);
    std::unique_ptr<void, LocalFreeDeleter> descriptor(pipe_security_descriptor("quern-wsl-io"));
    if (!descriptor) return false;
    SECURITY_ATTRIBUTES own{sizeof own, descriptor.get(), FALSE};
    // Only the host's end is overlapped. The child's end is an ordinary synchronous handle, as
    // programs expect of their standard handles.
    DWORD access = (to_child ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                   FILE_FLAG_FIRST_PIPE_INSTANCE;
    out.host_end.reset(CreateNamedPipeW(
        name, access, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        1, PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, &own));
    if (!out.host_end) return false;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Opening the client end right away connects the pipe, so no separate wait for a connection is
    // needed, and it takes up the single instance.
    out.child_end.reset(CreateFileW(name, to_child ? GENERIC_READ : GENERIC_WRITE, 0, &inherit,
                                    OPEN_EXISTING, 0, nullptr));
    return out.child_end.valid();
}

struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    ~AttributeList() {
        if (list) {
            DeleteProcThreadAttributeList(list);
            std::free(list);
        }
    }
};

bool attribute_list_make(AttributeList& out, HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size to allocate.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    out.list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(win_xmalloc(size));
    if (!InitializeProcThreadAttributeList(out.list, 1, 0, &size)) {
        std::free(out.list);
        // Cleared so that the destructor does not delete a list that was never initialized.
        out.list = nullptr;
        return false;
    }
    // The list keeps a pointer to `handles`, not a copy, so the array must live until the process
    // has been created.
    return UpdateProcThreadAttribute(out.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr);
}

bool child_create(ContainerHostContext* context, const char* program, const std::string& line,
                  HANDLE in, HANDLE out, HANDLE err, HANDLE& process) {
    std::wstring wide_program, wide_line;
    std::unique_ptr<wchar_t, decltype(&std::free)> a(win_utf8_to_wide(program), &std::free);
    std::unique_ptr<wchar_t, decltype(&std::free)> b(win_utf8_to_wide(line.c_str()), &std::free);
    if (!a || !b) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    wide_line = b.get();
    HANDLE handles[3] = {in, out, err};
    // A build passes the same handle for output and error; the list then names it only once.
    size_t count = err == out ? 2 : 3;
    AttributeList attributes;
    if (!attribute_list_make(attributes, handles, count)) return false;
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
    info.lpAttributeList = attributes.list;
    PROCESS_INFORMATION started{};
    // Inheritance must be on for the handle list to work, and the list limits it to these handles.
    // Otherwise inheritable handles opened by other threads for their own children could leak into
    // this one. CreateProcessW may write to the command line, hence the string's own buffer.
    if (!CreateProcessW(a.get(), wide_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &info.StartupInfo, &started)) {
        return false;
    }
    UniqueHandle thread(started.hThread);
    // The child is still suspended here, so it joins the job before it runs any code or starts
    // processes of its own.
    if (context && context->job && !AssignProcessToJobObject(context->job, started.hProcess)) {
        // Saved because ending the process and closing its handle may overwrite the error that the
        // caller logs.
        DWORD code = GetLastError();
        TerminateProcess(started.hProcess, 1);
        CloseHandle(started.hProcess);
        SetLastError(code);
        return false;
    }
    ResumeThread(thread.get());
    process = started.hProcess;
    return true;
}

} // namespace

void process_pipe_name(wchar_t* out, size_t size) {
    // The first pipe of process 1234 is named "quern-wsl-io-1234-1".
    long n = pipe_counter.fetch_add(1) + 1;
    swprintf(out, size, L"\\\\.\\pipe\\quern-wsl-io-%lu-%ld",
             static_cast<unsigned long>(GetCurrentProcessId()), n);
}

// The caller frees the path. It is null for an unknown kind or when the base folder cannot be
// found. Apart from the per-user Docker program, nothing checks that the file exists; a missing
// one shows up when the process is created.
char* process_program_path(int kind) {
    switch (kind) {
    case PROGRAM_WSL:
        return joined(system_folder(), "\\wsl.exe");
    case PROGRAM_WSLC:
        // "ProgramW6432" comes first because in a 32-bit process "ProgramFiles" names the folder
        // for 32-bit programs.
        return joined(env_folder("ProgramW6432", "ProgramFiles"), "\\WSL\\wslc.exe");
    case PROGRAM_DOCKER: {
        char* local = win_known_folder(FOLDERID_LocalAppData);
        if (local) {
            std::string own =
                std::string(local) + "\\Programs\\DockerDesktop\\resources\\bin\\docker.exe";
            std::free(local);
            if (file_exists(own.c_str())) return win_xstrdup(own.c_str());
        }
        return joined(env_folder("ProgramW6432", "ProgramFiles"),
                      "\\Docker\\Docker\\resources\\bin\\docker.exe");
    }
    case PROGRAM_TAR:
        return joined(system_folder(), "\\tar.exe");
    }
    return nullptr;
}

// Tar gets the long limit whatever its arguments, and PROGRAM_WSL the short one. For the others
// the first argument decides: "build" is long, "ps" is short.
DWORD process_time_limit(int kind, const char* first) {
    if (kind == PROGRAM_TAR) return process_long_limit_ms;
    if (kind == PROGRAM_WSL || !first) return process_short_limit_ms;
    for (const char* verb : {"build", "run", "builder"}) {
        if (std::strcmp(first, verb) == 0) return process_long_limit_ms;
    }
    return process_short_limit_ms;
}

// On success the caller owns the handles in `out` and must pass it to process_close; on failure
// `out` is empty.
bool process_start(ContainerHostContext* context, const char* const* arguments, int kind,
                   ProcessRunner* out) {
    *out = ProcessRunner{};
    std::unique_ptr<char, decltype(&std::free)> program(process_program_path(kind), &std::free);
    PipePair input, output;
    UniqueHandle error;
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE process = nullptr;
    bool merged = is_build(kind, arguments ? arguments[0] : nullptr);
    // The chain stops at the first failure, and whatever was already created is released on
    // return.
    bool ok = program && event && pipe_pair_create(true, input) && pipe_pair_create(false, output);
    if (ok && !merged) {
        error.reset(error_handle_open());
        if (!error) error.reset(runtime_log_open(kind));
        ok = error.valid();
    }
    if (ok) {
        std::string line = winctr_command_line(program.get(), arguments);
        HANDLE err = merged ? output.child_end.get() : error.get();
        ok = child_create(context, program.get(), line, input.child_end.get(),
                          output.child_end.get(), err, process);
    }
    if (!ok) {
        log_print("WSL process start failed: %lu\n", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // The released handles now belong to the runner. The child's pipe ends stay behind and close
    // on return; if the host kept the writing end open, the output pipe would not break when the
    // child side is done.
    out->process = process;
    out->input = input.host_end.release();
    out->output = output.host_end.release();
    out->io_event = event.release();
    return true;
}

namespace {

// Does not block. False means the pipe is broken, which is how the reading loop learns that the
// output has ended.
bool bytes_waiting(HANDLE pipe, DWORD& available) {
    available = 0;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != 0;
}

bool piece_read(ProcessRunner& runner, uint8_t* buffer, DWORD want, DWORD& got) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = runner.io_event;
    // The event is shared by all reads of the runner, so the signal of the previous one must be
    // cleared.
    ResetEvent(runner.io_event);
    if (ReadFile(runner.output, buffer, want, &got, &overlapped)) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    // Waits for completion, because the system still writes to `overlapped` and the buffer until
    // then, and `overlapped` lives on this stack frame.
    return GetOverlappedResult(runner.output, &overlapped, &got, TRUE) != 0;
}

// A build keeps the newest 1 MiB; everything else fails beyond 4 MiB.
bool output_keep(ByteBuffer& out, const uint8_t* bytes, DWORD n, bool tail) {
    if (!tail) {
        // Tested before appending, so a refused piece leaves the buffer as it was.
        if (out.length + n > process_output_limit) return false;
        win_append(out, bytes, n);
        return true;
    }
    win_append(out, bytes, n);
    if (out.length > process_build_tail) {
        // With 300 bytes over the limit, the oldest 300 are dropped and the rest moves to the
        // front. The ranges overlap, hence memmove. The closing zero fits, because the buffer held
        // more than this before.
        uint64_t drop = out.length - process_build_tail;
        std::memmove(out.data, out.data + drop, process_build_tail);
        out.length = process_build_tail;
        out.data[out.length] = 0;
    }
    return true;
}

} // namespace

// Output is appended to `out` and stays there on failure too, so the caller frees it in either
// case. Without `out` it is collected in a local buffer, still subject to the same limit.
bool process_run(ContainerHostContext* context, const char* const* arguments, ByteBuffer* out,
                 int kind, ProcessOutputFn callback, void* argument) {
    ByteBuffer own;
    ByteBuffer& output = out ? *out : own;
    const char* first = arguments ? arguments[0] : nullptr;
    bool tail = is_build(kind, first);
    ProcessRunner runner;
    if (!process_start(context, arguments, kind, &runner)) return false;
    // Set once after the start; output does not extend it.
    ULONGLONG deadline = GetTickCount64() + process_time_limit(kind, first);
    HANDLE stop = context ? context->stop_event : nullptr;
    bool ok = true;
    uint8_t buffer[process_read_piece];
    DWORD available = 0;
    // A broken pipe is the normal end and leaves `ok` true; the exit code then decides.
    while (bytes_waiting(runner.output, available)) {
        if (available > 0) {
            DWORD got = 0;
            // Asking for no more than is waiting lets the read finish at once.
            DWORD want = available < process_read_piece ? available : process_read_piece;
            if (!piece_read(runner, buffer, want, got)) break;
            if (!output_keep(output, buffer, got, tail)) {
                ok = false;
                break;
            }
            if (callback && got > 0) callback(argument, buffer, got);
            continue;
        }
        // With nothing to read, the 10 ms pause doubles as the check for a host shutdown. Without
        // a stop event it is a plain sleep, and the comma expression yields false.
        if (stop ? WaitForSingleObject(stop, 10) == WAIT_OBJECT_0 : (Sleep(10), false)) {
            ok = false;
            break;
        }
        if (GetTickCount64() >= deadline) {
            ok = false;
            break;
        }
        // The pipe is checked again after the exit is seen, since the child may have written
        // between the first check and its end. This test is also needed when a descendant keeps
        // the pipe open after the child has gone.
        if (WaitForSingleObject(runner.process, 0) == WAIT_OBJECT_0 &&
            bytes_waiting(runner.output, available) && available == 0) {
            break;
        }
    }
    DWORD code = 1;
    // The pipe can close shortly before the process ends, so the exit gets up to 5 seconds. After
    // a stop, a timeout or too much output there is no wait.
    if (ok && WaitForSingleObject(runner.process, 5000) == WAIT_OBJECT_0) {
        if (!GetExitCodeProcess(runner.process, &code)) code = 1;
    } else {
        ok = false;
        code = 1;
    }
    ok = ok && code == 0;
    if (!ok) {
        log_print("WSL command failed: exit %lu, output %zu bytes\n",
                  static_cast<unsigned long>(code), static_cast<size_t>(output.length));
    }
    // Also ends a child that is still running after a stop or timeout.
    process_close(&runner);
    bytebuf_free(own);
    return ok;
}

// Accepts null and an empty runner. The runner is emptied at the end, so a second call does
// nothing.
void process_close(ProcessRunner* runner) {
    if (!runner) return;
    // Wakes a thread that waits on the event before the handles go away.
    if (runner->io_event) SetEvent(runner->io_event);
    // Closing the pipes first ends the child's input and breaks its output, which gives it a
    // chance to finish by itself. It has 1 second for that before it is terminated.
    for (HANDLE* pipe : {&runner->input, &runner->output}) {
        if (*pipe && *pipe != INVALID_HANDLE_VALUE) CloseHandle(*pipe);
        *pipe = nullptr;
    }
    if (runner->process) {
        if (WaitForSingleObject(runner->process, 1000) != WAIT_OBJECT_0) {
            TerminateProcess(runner->process, 1);
            WaitForSingleObject(runner->process, 5000);
        }
        CloseHandle(runner->process);
    }
    if (runner->io_event) CloseHandle(runner->io_event);
    *runner = ProcessRunner{};
}
