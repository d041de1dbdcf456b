// Copies standard input to a named pipe and the pipe to standard output, for script tests and
// for looking at what a pipe server says:
//
//   pipe_client_win32 PIPE < request > reply
//
// The pipe stays open for writing after standard input ends (an HTTP server answers after the
// request), and the program ends when the server closes the pipe. Exit status: 0 the server
// closed the pipe, 2 bad usage, 3 the pipe could not be opened (busy for 10 s or absent),
// 4 a transfer failed.
#include <cstdio>
#include <cwchar>
#include <string>
#include <windows.h>

namespace {

HANDLE pipe_handle = INVALID_HANDLE_VALUE;

// One overlapped transfer, waited for without limit.
bool transfer(void* buffer, DWORD n, DWORD* moved, bool write) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return false;
    BOOL done = write ? WriteFile(pipe_handle, buffer, n, nullptr, &overlapped)
                      : ReadFile(pipe_handle, buffer, n, nullptr, &overlapped);
    bool ok = (done || GetLastError() == ERROR_IO_PENDING) &&
              GetOverlappedResult(pipe_handle, &overlapped, moved, TRUE) && *moved > 0;
    CloseHandle(overlapped.hEvent);
    return ok;
}

DWORD WINAPI copy_input(void*) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        for (DWORD at = 0; at < got;) {
            DWORD put = 0;
            if (!transfer(chunk + at, got - at, &put, true)) return 4;
            at += put;
        }
    }
    return 0;
}

bool open_pipe(const wchar_t* name) {
    for (int attempt = 0; attempt < 100; attempt++) {
        pipe_handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_handle != INVALID_HANDLE_VALUE) return true;
        if (GetLastError() != ERROR_PIPE_BUSY) return false;
        WaitNamedPipeW(name, 100);
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pipe_client_win32 PIPE\n", stderr);
        return 2;
    }
    // Pipe names are ASCII; the program's code page is enough for them.
    wchar_t name[512];
    if (!MultiByteToWideChar(CP_ACP, 0, argv[1], -1, name, 512)) return 2;
    if (!open_pipe(name)) {
        std::fprintf(stderr, "pipe_client_win32: cannot open the pipe (%lu)\n", GetLastError());
        return 3;
    }
    HANDLE writer = CreateThread(nullptr, 0, copy_input, nullptr, 0, nullptr);
    if (!writer) return 4;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    char chunk[65536];
    DWORD got = 0;
    while (transfer(chunk, sizeof chunk, &got, false)) {
        DWORD put = 0;
        if (!WriteFile(output, chunk, got, &put, nullptr) || put != got) return 4;
    }
    DWORD error = GetLastError();
    // A writer still waiting on standard input is not waited for: the server has hung up.
    DWORD writer_status = 0;
    if (WaitForSingleObject(writer, 0) == WAIT_OBJECT_0) GetExitCodeThread(writer, &writer_status);
    if (writer_status == 4) return 4;
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == 0 ? 0 : 4;
}
