// A stand-in for docker.exe, wslc.exe and tar.exe in tests of the Windows container host. It
// appends its raw command line to the file named by QH_STANDIN_LOG (one line per call) and then
// acts on its first argument:
//   exit N          exits with N
//   hang            waits without end
//   flood N         writes N bytes to standard output
//   build ...       writes "build output" to standard output, "build error" to standard error
//   stderr TEXT     writes TEXT to standard error, exits 1
//   info            prints QH_STANDIN_OS (default "linux") and exits 0
//   anything else   prints QH_STANDIN_OUTPUT_<verb without leading dashes> when set, else
//                   QH_STANDIN_OUTPUT (default nothing), and exits QH_STANDIN_EXIT (0)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <windows.h>

namespace {

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void log_command_line() {
    std::string log = env("QH_STANDIN_LOG", "");
    if (log.empty()) return;
    HANDLE file = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string line = utf8(GetCommandLineW()) + "\n";
    DWORD wrote = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
    CloseHandle(file);
}

void write_all(DWORD which, const std::string& text) {
    HANDLE handle = GetStdHandle(which);
    size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        DWORD piece = static_cast<DWORD>(text.size() - done > 65536 ? 65536 : text.size() - done);
        if (!WriteFile(handle, text.data() + done, piece, &wrote, nullptr) || wrote == 0) return;
        done += wrote;
    }
}

} // namespace

int main(int argc, char** argv) {
    log_command_line();
    const char* verb = argc > 1 ? argv[1] : "";
    if (std::strcmp(verb, "exit") == 0 && argc > 2) return std::atoi(argv[2]);
    if (std::strcmp(verb, "hang") == 0) {
        Sleep(INFINITE);
        return 0;
    }
    if (std::strcmp(verb, "flood") == 0 && argc > 2) {
        write_all(STD_OUTPUT_HANDLE, std::string(std::strtoull(argv[2], nullptr, 10), 'x'));
        return 0;
    }
    if (std::strcmp(verb, "build") == 0) {
        write_all(STD_OUTPUT_HANDLE, "build output\n");
        write_all(STD_ERROR_HANDLE, "build error\n");
        return 0;
    }
    if (std::strcmp(verb, "stderr") == 0 && argc > 2) {
        write_all(STD_ERROR_HANDLE, std::string(argv[2]) + "\n");
        return 1;
    }
    if (std::strcmp(verb, "info") == 0) {
        write_all(STD_OUTPUT_HANDLE, env("QH_STANDIN_OS", "linux") + "\n");
        return 0;
    }
    std::string own = "QH_STANDIN_OUTPUT_";
    for (const char* p = verb; *p; ++p) {
        if (*p != '-' || own.size() > 18) own += *p;
    }
    const char* by_verb = std::getenv(own.c_str());
    write_all(STD_OUTPUT_HANDLE, by_verb ? by_verb : env("QH_STANDIN_OUTPUT", ""));
    return std::atoi(env("QH_STANDIN_EXIT", "0").c_str());
}
