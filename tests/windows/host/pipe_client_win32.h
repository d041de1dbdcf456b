// A test's own pipe client: overlapped I/O with a time limit, so a server that fails to answer
// fails the test instead of hanging it.
#pragma once

#include "windows/host/unique_handle_win32.h"

#include <string>
#include <windows.h>

// Opens the pipe, retrying while no instance is listening, until `deadline_ms` passed.
inline UniqueHandle test_pipe_open(const std::wstring& name, DWORD deadline_ms = 5000) {
    ULONGLONG end = GetTickCount64() + deadline_ms;
    for (;;) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return UniqueHandle(pipe);
        if (GetTickCount64() >= end) return UniqueHandle();
        if (GetLastError() == ERROR_PIPE_BUSY) {
            WaitNamedPipeW(name.c_str(), 100);
        } else {
            Sleep(20);
        }
    }
}

// One transfer; false on failure, end of pipe or after `timeout_ms`.
inline bool test_pipe_transfer(HANDLE pipe, void* buffer, DWORD n, DWORD* moved, bool write,
                               DWORD timeout_ms) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    *moved = 0;
    BOOL done = write ? WriteFile(pipe, buffer, n, nullptr, &overlapped)
                      : ReadFile(pipe, buffer, n, nullptr, &overlapped);
    if (!done && GetLastError() != ERROR_IO_PENDING) return false;
    if (!done && WaitForSingleObject(event.get(), timeout_ms) != WAIT_OBJECT_0)
        CancelIoEx(pipe, &overlapped);
    return GetOverlappedResult(pipe, &overlapped, moved, TRUE) && *moved > 0;
}

inline bool test_pipe_write(HANDLE pipe, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        DWORD put = 0;
        if (!test_pipe_transfer(pipe, const_cast<char*>(bytes.data() + at),
                                static_cast<DWORD>(bytes.size() - at), &put, true, 10000))
            return false;
        at += put;
    }
    return true;
}

// Everything until the server closes the pipe (or `timeout_ms` passes without a byte).
inline std::string test_pipe_read_all(HANDLE pipe, DWORD timeout_ms = 10000) {
    std::string all;
    char chunk[65536];
    DWORD got = 0;
    while (test_pipe_transfer(pipe, chunk, sizeof chunk, &got, false, timeout_ms))
        all.append(chunk, got);
    return all;
}

inline std::string test_pipe_exchange(const std::wstring& name, const std::string& request) {
    UniqueHandle pipe = test_pipe_open(name);
    if (!pipe || !test_pipe_write(pipe.get(), request)) return "(no connection)";
    return test_pipe_read_all(pipe.get());
}
