// The programs of a Windows container host test: stand-ins for docker.exe and wslc.exe under a
// "Program Files" folder of the test's own, tar.exe in the prefix's system folder, and the log
// of every command line they were given.
#pragma once

#include "windows/containers/winctr_command_line.h"
#include "windows/containers/winctr_context_win32.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <string>
#include <vector>
#include <windows.h>

inline std::string standin_windows_path() {
    std::string out;
    const char* path = QH_RUNTIME_STANDIN_EXE;
    if (path[0] == '/') out = "Z:";
    for (const char* at = path; *at; ++at)
        out += *at == '/' ? '\\' : *at;
    return out;
}

inline std::string read_file_text(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

inline bool folders_make(const std::string& path) {
    for (size_t at = 3; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '\\') continue;
        std::string part = path.substr(0, at);
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return true;
}

inline std::string local_app_data() {
    char buffer[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? buffer : "";
}

inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The Linux path of a drive C: path inside the test's Wine prefix.
inline std::string unix_path_of(const std::string& windows) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix || windows.size() < 3 || (windows[0] != 'C' && windows[0] != 'c')) return "";
    std::string out = std::string(prefix) + "/drive_c/";
    for (char c : windows.substr(3))
        out += c == '\\' ? '/' : c;
    return out;
}

// A symbolic link made by Linux itself, as a user's own tools would leave one.
inline bool unix_link_make(const std::string& target, const std::string& link) {
    std::string from = unix_path_of(target), at = unix_path_of(link);
    if (from.empty() || at.empty()) return false;
    std::string line = "/bin/ln -s \"" + from + "\" \"" + at + "\"";
    STARTUPINFOA info{sizeof info};
    PROCESS_INFORMATION started{};
    if (!CreateProcessA("Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &info, &started)) {
        return false;
    }
    if (started.hProcess) CloseHandle(started.hProcess);
    if (started.hThread) CloseHandle(started.hThread);
    // A Linux child gives no handle to wait on: the link appears when it has run.
    for (int i = 0; i < 100; ++i) {
        if (GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(50);
    }
    return false;
}

// Collects what the process writes to standard error through the C runtime.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = _dup(2);
        int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
        _dup2(fd, 2);
        _close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return read_file_text(path_);
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        _dup2(saved_, 2);
        _close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

class RunnerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        root_ = std::string(temp) + "qh runner " + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++serial_);
        program_files_ = root_ + "\\Program Files";
        docker_ = program_files_ + "\\Docker\\Docker\\resources\\bin\\docker.exe";
        wslc_ = program_files_ + "\\WSL\\wslc.exe";
        ASSERT_TRUE(folders_make(program_files_ + "\\Docker\\Docker\\resources\\bin"));
        ASSERT_TRUE(folders_make(program_files_ + "\\WSL"));
        std::string standin = standin_windows_path();
        ASSERT_TRUE(CopyFileA(standin.c_str(), docker_.c_str(), FALSE)) << standin;
        ASSERT_TRUE(CopyFileA(standin.c_str(), wslc_.c_str(), FALSE));
        char system[MAX_PATH];
        GetSystemDirectoryA(system, MAX_PATH);
        tar_ = std::string(system) + "\\tar.exe";
        CopyFileA(standin.c_str(), tar_.c_str(), FALSE);
        log_ = root_ + "\\calls.log";
        // Wine gives a test process the same id run after run, so the folder of an earlier run
        // in this prefix may still hold that run's calls.
        DeleteFileA(log_.c_str());
        SetEnvironmentVariableA("ProgramW6432", program_files_.c_str());
        SetEnvironmentVariableA("QH_STANDIN_LOG", log_.c_str());
        SetEnvironmentVariableA("QH_STANDIN_OUTPUT", nullptr);
        SetEnvironmentVariableA("QH_STANDIN_EXIT", nullptr);
        SetEnvironmentVariableA("QH_STANDIN_OS", nullptr);
    }

    // The command lines logged so far, one per call.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = read_file_text(log_);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    std::string last_call() const {
        std::vector<std::string> lines = calls();
        return lines.empty() ? "" : lines.back();
    }

    std::string root_, program_files_, docker_, wslc_, tar_, log_;
    static inline int serial_ = 0;
};
