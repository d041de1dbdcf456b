// An action for tasks of the test task engine and a stand-in app program: appends its process
// id and a line feed to the file named by the first argument (without one, to "record.txt"
// beside the program, so that a copy staged as an app shows each start), then waits until it is
// ended (or for the milliseconds of the second argument, and exits 0).
//
//   task_action_win32 [RECORD [MS]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

int main(int argc, char** argv) {
    char own[MAX_PATH + 16];
    DWORD n = GetModuleFileNameA(nullptr, own, MAX_PATH);
    char* slash = n > 0 && n < MAX_PATH ? std::strrchr(own, '\\') : nullptr;
    if (slash) std::strcpy(slash + 1, "record.txt");
    const char* path = argc > 1 ? argv[1] : slash ? own : nullptr;
    if (!path) return 2;
    FILE* record = std::fopen(path, "ab");
    if (!record) return 3;
    std::fprintf(record, "%lu\n", GetCurrentProcessId());
    std::fclose(record);
    Sleep(argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : INFINITE);
    return 0;
}
