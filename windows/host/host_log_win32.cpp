#include "windows/host/host_log.h"

#include "common/byte_buffer.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

namespace {

// daemon.log is rewritten whole: one append at a time keeps every line.
SRWLOCK log_lock = SRWLOCK_INIT;

enum class Old { text, restart, keep_file };

// The log's current text, or whether it restarts or must be left alone.
Old old_text(const std::string& path, ByteBuffer& text) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    if (!wide) return Old::keep_file;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    bool found = GetFileAttributesExW(wide, GetFileExInfoStandard, &data);
    DWORD error = GetLastError();
    std::free(wide);
    if (!found)
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Old::restart
                                                                              : Old::keep_file;
    uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size > HOST_LOG_LIMIT) return Old::restart;
    if (file_read_all(path.c_str(), HOST_LOG_LIMIT, text)) return Old::text;
    // Held by another process, refused, or grown past the limit since the look (the next
    // line restarts it then).
    bytebuf_free(text);
    return Old::keep_file;
}

} // namespace

void host_log_append(const char* state_folder, const char* message) {
    AcquireSRWLockExclusive(&log_lock);
    if (state_folder && *state_folder) {
        std::string path = std::string(state_folder) + "/daemon.log";
        ByteBuffer text;
        if (old_text(path, text) != Old::keep_file) {
            SYSTEMTIME now{};
            GetSystemTime(&now);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ ", now.wYear,
                          now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
            if (bytebuf_append_str(text, stamp) && bytebuf_append_str(text, message) &&
                bytebuf_append_str(text, "\n"))
                file_write_atomic(path.c_str(), text.data, text.length);
        }
        bytebuf_free(text);
    }
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    ReleaseSRWLockExclusive(&log_lock);
}
