// An action for tasks of the test task engine and a stand-in app program: appends its process
// id and a line feed to the file named by the first argument (without one, to "record.txt"
// beside the program, so that a copy staged as an app shows each start), then waits until it is
// ended (or for the milliseconds of the second argument, and exits 0).
//
// With "linger" as the third argument it first starts a copy of itself (RECORD only) that
// inherits its handles and outlives it.
//
//   task_action_win32 [RECORD [MS [linger]]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <windows.h>

static size_t lines_in(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    size_t lines = 0;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        lines += c == '\n';
    std::fclose(file);
    return lines;
}

int main(int argc, char** argv) {
    char own[MAX_PATH + 16];
    DWORD n = GetModuleFileNameA(nullptr, own, MAX_PATH);
    std::string own_path(own, n < MAX_PATH ? n : 0);
    char* slash = n > 0 && n < MAX_PATH ? std::strrchr(own, '\\') : nullptr;
    if (slash) std::strcpy(slash + 1, "record.txt");
    const char* path = argc > 1 ? argv[1] : slash ? own : nullptr;
    if (!path) return 2;
    FILE* record = std::fopen(path, "ab");
    if (!record) return 3;
    std::fprintf(record, "%lu\n", GetCurrentProcessId());
    std::fclose(record);
    if (argc > 3 && std::strcmp(argv[3], "linger") == 0) {
        size_t before = lines_in(path);
        std::string line = std::string("\"") + own_path + "\" \"" + path + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &info))
            return 4;
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        // The copy counts as started once it has recorded itself; on a slow machine the
        // parent's own sleep could otherwise end before that.
        for (int i = 0; i < 1000 && lines_in(path) <= before; ++i)
            Sleep(10);
    }
    Sleep(argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : INFINITE);
    return 0;
}
