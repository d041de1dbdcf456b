// The process runner of the Windows container host: starts wsl.exe, wslc.exe, docker.exe and
// tar.exe with the runner's own pipes, a handle list of exactly three handles, the host's job
// object and a suspended start; captures their output with time limits and a size cap.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <windows.h>

struct ContainerHostContext;

enum : int {
    PROGRAM_WSL = 0,
    PROGRAM_WSLC = 1,
    PROGRAM_DOCKER = 2,
    PROGRAM_TAR = 3,
};

struct ProcessRunner {
    HANDLE process;
    HANDLE input;  // the write end of the child's standard input
    HANDLE output; // the read end of its standard output
    HANDLE io_event;
};

constexpr uint64_t process_output_limit = 4194304;
constexpr uint64_t process_build_tail = 1048576;
constexpr DWORD process_read_piece = 8192;
constexpr DWORD process_short_limit_ms = 30000;
constexpr DWORD process_long_limit_ms = 600000;

// Called with the bytes that arrived since the last call.
using ProcessOutputFn = void (*)(void* argument, const uint8_t* bytes, uint64_t length);

// The program of a kind; a new text, or null.
char* process_program_path(int kind);
// The time limit of a run by kind and first argument.
DWORD process_time_limit(int kind, const char* first_argument);
// `arguments` ends with null and does not hold the program.
bool process_start(ContainerHostContext* context, const char* const* arguments, int kind,
                   ProcessRunner* out);
// True only when the program exited with 0. A build ("build" first, kinds 1 to 3) keeps only
// the last 1 MiB in `out` and hands every piece to the callback; other runs fail beyond 4 MiB.
bool process_run(ContainerHostContext* context, const char* const* arguments, ByteBuffer* out,
                 int kind, ProcessOutputFn callback, void* argument);
void process_close(ProcessRunner* runner);

// The name of the next runner pipe: "\\.\pipe\quern-wsl-io-<pid>-<n>".
void process_pipe_name(wchar_t* out, size_t size);
