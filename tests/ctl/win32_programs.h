// Running the Windows programs of the build from a Windows test: paths, command lines,
// captured output.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

// Build paths are Linux paths; Wine sees the Linux root as drive Z:.
inline std::wstring windows_path(const char* path) {
    // "/build/ctl" becomes "Z:\build\ctl"; a relative path only has its slashes turned. Bytes are
    // widened one by one, so the path has to be ASCII.
    std::wstring out;
    if (path[0] == '/') out = L"Z:";
    for (const char* at = path; *at; at++)
        out += *at == '/' ? L'\\' : wchar_t(*at);
    return out;
}

inline std::wstring widen(const std::string& text) {
    // With length -1 the count includes the terminator: "Web" gives 4 and the string gets 3
    // characters. A failed conversion gives 0 and an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

// One argument as the system's command-line splitter reads it back.
inline std::wstring quote(const std::wstring& argument) {
    // An empty argument needs quotes, or it would vanish from the command line. Backslashes alone
    // need none.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            slashes++;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // Backslashes at the end are doubled, or the last would escape the closing quote.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

inline std::wstring temp_file(const std::wstring& name) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // The process id keeps test programs that run at the same time apart; within one process the
    // name must be unique.
    return std::wstring(folder) + L"qh-ctl-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

inline void write_bytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    FILE* file = _wfopen(path.c_str(), L"wb");
    // A fatal assertion only leaves this function, so the caller carries on after a failure.
    ASSERT_NE(file, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

inline std::string read_text(const std::wstring& path) {
    std::string text;
    FILE* file = _wfopen(path.c_str(), L"rb");
    // A file that cannot be opened reads as empty text.
    if (!file) return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    return text;
}

inline HANDLE start(const std::wstring& program, const std::vector<std::wstring>& arguments,
                    HANDLE out = nullptr, HANDLE err = nullptr) {
    std::wstring line = quote(program);
    for (const std::wstring& a : arguments)
        line += L" " + quote(a);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (out) {
        // This flag makes the child take all three handles, so input must be filled in and err
        // must be given whenever out is.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
    }
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, hence the mutable buffer. Handles are
    // inherited so that the output files reach the child. The caller owns the returned process
    // handle and passes it to finish().
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

inline DWORD finish(HANDLE process) {
    // This value is also the result after a timeout: the process is then ended with 99, but that
    // code is not read back.
    DWORD code = 259;
    if (WaitForSingleObject(process, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    else
        TerminateProcess(process, 99);
    CloseHandle(process);
    return code;
}

inline HANDLE inheritable_file(const std::wstring& path) {
    // The TRUE makes the handle inheritable, without which the child could not write to it.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A status of 255 can mean that the program did not start, and 259 that it outlived the wait in
// finish().
struct ProgramRun {
    DWORD status;
    std::string out, err;
};

inline ProgramRun run_quernctl(const std::vector<std::string>& arguments) {
    std::wstring out_path = temp_file(L"out"), err_path = temp_file(L"err");
    HANDLE out = inheritable_file(out_path), err = inheritable_file(err_path);
    std::vector<std::wstring> wide;
    for (const std::string& a : arguments)
        wide.push_back(widen(a));
    HANDLE process = start(windows_path(QH_QUERNCTL_EXE), wide, out, err);
    // The child has its own copies by now. These must be closed before the files can be deleted,
    // as they were opened without delete sharing.
    CloseHandle(out);
    CloseHandle(err);
    // Braces evaluate from left to right, so the process has ended before its output is read.
    ProgramRun run{process ? finish(process) : 255, read_text(out_path), read_text(err_path)};
    DeleteFileW(out_path.c_str());
    DeleteFileW(err_path.c_str());
    return run;
}

inline void wait_for_pipe(const std::wstring& name) {
    for (int i = 0; i < 500; i++) {
        // A pipe that does not exist yet fails at once, so this polls, for about 10 seconds at 20
        // ms a turn. Any other error means that waiting for it to appear is over. Running out of
        // turns is not reported.
        if (WaitNamedPipeW(name.c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND) return;
        Sleep(20);
    }
}
