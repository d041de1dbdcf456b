// The pipe form of a stream transfer: overlapped I/O that the stream's cancel event (and its
// extra event, when set) or a 35 s stall ends.
#include "windows/host/pipe_stream.h"
#include "windows/host/unique_handle_win32.h"

#include <cstdint>
#include <windows.h>

bool pipe_handle_transfer(PipeStream& stream, void* buffer, uint64_t length, uint64_t* transferred,
                          bool write) {
    *transferred = 0;
    HANDLE pipe = static_cast<HANDLE>(stream.pipe);
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event || length > PIPE_TRANSFER_MAX) return false;
    OVERLAPPED overlapped{};
    // The low bit keeps a completion port, if the handle has one, from getting a packet.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event.get()) | 1);
    DWORD n = static_cast<DWORD>(length), moved = 0;
    BOOL done = write ? WriteFile(pipe, buffer, n, nullptr, &overlapped)
                      : ReadFile(pipe, buffer, n, nullptr, &overlapped);
    if (done) {
        if (!GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return false;
        *transferred = moved;
        return moved > 0;
    }
    if (GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE waits[3];
    DWORD count = 0, io_index = 0;
    if (stream.cancel_event) waits[count++] = static_cast<HANDLE>(stream.cancel_event);
    io_index = count;
    waits[count++] = event.get();
    if (stream.extra_event) waits[count++] = static_cast<HANDLE>(stream.extra_event);
    DWORD fired = WaitForMultipleObjects(count, waits, FALSE, PIPE_STREAM_WAIT_MS);
    bool io_done = fired == WAIT_OBJECT_0 + io_index;
    if (!io_done) CancelIoEx(pipe, &overlapped);
    BOOL ok = GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    if (!io_done || !ok || moved == 0) return false;
    *transferred = moved;
    return true;
}
