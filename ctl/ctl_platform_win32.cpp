/*
 * Answers quernctl's questions to Windows through the wide-character system calls and converts
 * between UTF-16 and the UTF-8 used by the callers. Paths go through full_path, which makes them
 * absolute without needing the file; resolve then adds the test that the target exists. A text
 * that does not convert makes the call fail, except for an environment value, which is replaced by
 * a marker.
 */
#include "common/text_utf16_win32.h"
#include "ctl/ctl_platform.h"

#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

bool ctl_platform_arguments(int, char**, std::vector<std::string>& out) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words) return false;
    bool ok = true;
    out.clear();
    for (int i = 0; i < count && ok; i++) {
        std::string word;
        // The first word that does not convert ends the loop. `out` is then incomplete, so callers
        // must not use it after false.
        ok = text_utf16_to_utf8(words[i], std::wcslen(words[i]), word);
        out.push_back(std::move(word));
    }
    // The array belongs to the caller of CommandLineToArgvW and is released with LocalFree, on
    // success and failure alike.
    LocalFree(words);
    return ok;
}

void ctl_platform_binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // The daemon's message bytes go to standard error exactly as they are, as on Linux.
    _setmode(_fileno(stderr), _O_BINARY);
}

bool ctl_platform_stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool ctl_platform_getenv(const char* name, std::string& value) {
    std::wstring wide_name;
    if (!text_utf8_to_utf16(name, wide_name)) return false;
    std::wstring buffer(32768, L'\0');
    // GetEnvironmentVariableW returns 0 for an empty value as well as for an unset one. Clearing
    // the last error first keeps an old code from being mistaken for "not found".
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n >= 32768) return false;
    // A value that is not valid UTF-16 is kept as a byte that no UTF-8 check accepts, so the
    // caller reports it as a value that is not UTF-8.
    if (!text_utf16_to_utf8(buffer.data(), n, value)) value = "\xff";
    return true;
}

// The system's full path name of `path`, 4096 characters at most.
static bool full_path(const std::string& path, std::wstring& out) {
    std::wstring wide;
    if (path.empty() || !text_utf8_to_utf16(path, wide)) return false;
    out.assign(4096, L'\0');
    DWORD n = GetFullPathNameW(wide.c_str(), 4096, out.data(), nullptr);
    // A result of 4096 or more is the size needed, not a length. A smaller one excludes the
    // closing null, so the resize leaves just the path.
    if (n == 0 || n >= 4096) return false;
    out.resize(n);
    return true;
}

static bool resolve(const std::string& path, bool folder, std::string& out) {
    std::wstring wide;
    if (!full_path(path, wide)) return false;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (folder && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return text_utf16_to_utf8(wide.data(), wide.size(), out);
}

bool ctl_platform_resolve_existing(const std::string& path, std::string& out) {
    return resolve(path, false, out);
}

bool ctl_platform_resolve_folder(const std::string& path, std::string& out) {
    return resolve(path, true, out);
}

bool ctl_platform_absolute_file(const std::string& path, std::string& out) {
    std::string expanded = path;
    // "~" and "~\a" are expanded from USERPROFILE; "~bob" is left as an ordinary name.
    if (!path.empty() && path[0] == '~' &&
        (path.size() == 1 || path[1] == '/' || path[1] == '\\')) {
        std::string home;
        if (!ctl_platform_getenv("USERPROFILE", home) || home.empty()) return false;
        expanded = home + path.substr(1);
        if (expanded.size() >= 4096) return false;
    }
    std::wstring wide;
    if (!full_path(expanded, wide)) return false;
    return text_utf16_to_utf8(wide.data(), wide.size(), out);
}
