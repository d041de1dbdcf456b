/*
 * Implements the transport over a Windows named pipe. The pipe name comes from the environment or
 * from the SID of the current user, which makes the default name differ between users. Failures
 * travel through the thread's last error, so the code saves or restores it around calls that could
 * replace it. Reads and writes go in pieces of at most 64 KiB until the full count is reached.
 */
#include "common/text_utf16_win32.h"
#include "ctl/api_transport.h"
#include "ctl/ctl_platform.h"

#include <cstdio>
#include <cwchar>
#include <windows.h>

#include <sddl.h>

CtlApiConnection::~CtlApiConnection() {
    ctl_api_close(*this);
}

void ctl_api_close(CtlApiConnection& connection) {
    // The closed value -1 is also INVALID_HANDLE_VALUE. The test is for inequality, not for a
    // negative number as with descriptors.
    if (connection.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(connection.handle));
    connection.handle = -1;
}

void ctl_error_with_system_text(std::string& error, const char* prefix) {
    // Read first, because the formatting and conversion calls below may change the last error.
    DWORD code = GetLastError();
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (n > 0 && text) text_utf16_to_utf8(text, n, message);
    if (text) LocalFree(text);
    // System messages usually end in a period and a line break. These are cut so that the code can
    // follow: "Access is denied." becomes "Access is denied (Windows error 5)". If no text is
    // found, the code alone follows the prefix.
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == '.'))
        message.pop_back();
    char code_text[40];
    std::snprintf(code_text, sizeof code_text, " (Windows error %lu)", code);
    error = std::string(prefix) + message + code_text;
}

void ctl_set_invalid_data_error() {
    SetLastError(ERROR_INVALID_DATA);
}

// The string form of the process token's user SID.
bool ctl_platform_user_sid(std::string& out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // This call is expected to fail; it only reports the size that the second call needs. A size
    // still at zero counts as failure below.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size ? size : 1, '\0');
    bool ok = size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    // Saved before CloseHandle, which could replace it, and set again on failure so that the
    // caller's message names the real cause.
    DWORD error = GetLastError();
    CloseHandle(token);
    if (!ok) {
        SetLastError(error);
        return false;
    }
    wchar_t* text = nullptr;
    // The SID pointer leads into `buffer`, so the buffer must outlive the conversion. The
    // converted string is a separate allocation, released with LocalFree.
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return false;
    ok = text_utf16_to_utf8(text, std::wcslen(text), out);
    LocalFree(text);
    return ok;
}

static bool starts_with_pipe_prefix(const std::string& value) {
    static const char prefix[] = "\\\\.\\pipe\\";
    if (value.size() < sizeof prefix - 1) return false;
    for (size_t i = 0; i < sizeof prefix - 1; i++) {
        char c = value[i];
        // Folds ASCII capitals only, so "\\.\PIPE\x" is accepted too. The prefix itself must stay
        // in lower case for this comparison to work.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

static bool api_pipe_name(std::string& name, std::string& error) {
    std::string value;
    // A value without the pipe prefix is not an error: it is ignored, and the name for the current
    // user is used instead.
    if (ctl_platform_getenv("QUERNHAVEND_API_SOCKET", value) && starts_with_pipe_prefix(value)) {
        name = value;
        return true;
    }
    std::string sid;
    if (!ctl_platform_user_sid(sid)) {
        ctl_error_with_system_text(error, "Failed to determine the quernhavend API pipe: ");
        return false;
    }
    name = "\\\\.\\pipe\\org.quernhaven.quernhavend." + sid;
    // Lowers the whole name, including the SID: "S-1-5-18" ends up as "s-1-5-18".
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

// Opens the pipe, waiting up to 10 s in all for a busy one to offer an instance.
static HANDLE open_pipe(const std::wstring& name) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        // Only a busy pipe is worth waiting for; success and other errors go straight back, with
        // the last error intact for the caller.
        if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return pipe;
        ULONGLONG waited = GetTickCount64() - start;
        if (waited >= 10000) {
            SetLastError(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        // The result can be ignored, because the next round tries to open the pipe again and
        // checks the time itself. After 4000 ms the wait is limited to 6000. The argument can't be
        // 0 here, which would mean the server's default timeout instead of no wait.
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(10000 - waited));
    }
}

bool ctl_api_connect(CtlApiConnection& connection, std::string& error) {
    ctl_api_close(connection);
    std::string name;
    if (!api_pipe_name(name, error)) return false;
    std::wstring wide;
    if (!text_utf8_to_utf16(name, wide)) {
        error = "quernhavend API pipe path is invalid.";
        return false;
    }
    HANDLE pipe = open_pipe(wide);
    if (pipe == INVALID_HANDLE_VALUE) {
        // No pipe of this name exists, so the user is told to start the program rather than shown
        // a system text.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            error = "Quern Haven is not running (no quernhavend API pipe at " + name +
                    "). Start Quern Haven and try again.";
        } else {
            ctl_error_with_system_text(error, "Failed to connect to quernhavend API pipe: ");
        }
        return false;
    }
    connection.handle = reinterpret_cast<intptr_t>(pipe);
    return true;
}

bool ctl_api_write(CtlApiConnection& connection, const uint8_t* bytes, uint64_t n) {
    HANDLE pipe = reinterpret_cast<HANDLE>(connection.handle);
    while (n > 0) {
        DWORD piece = n > 65536 ? 65536 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(pipe, bytes, piece, &written, nullptr)) return false;
        // Without this, a write that succeeds with zero bytes would make no progress and the loop
        // could run forever.
        if (written == 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        bytes += written;
        n -= written;
    }
    return true;
}

bool ctl_api_read(CtlApiConnection& connection, uint8_t* bytes, uint64_t n) {
    HANDLE pipe = reinterpret_cast<HANDLE>(connection.handle);
    while (n > 0) {
        DWORD piece = n > 65536 ? 65536 : static_cast<DWORD>(n);
        DWORD got = 0;
        // A message-mode pipe reports the rest of a longer message as "more data".
        if (!ReadFile(pipe, bytes, piece, &got, nullptr) && GetLastError() != ERROR_MORE_DATA)
            return false;
        // More bytes are still due at this point, so an empty read counts as a broken connection.
        if (got == 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        bytes += got;
        n -= got;
    }
    return true;
}
