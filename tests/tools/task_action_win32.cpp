// An action for tasks of the test task engine and a stand-in app program: appends its process
// id and a line feed to the file named by the first argument (without one, by the variable
// QH_TASK_ACTION_RECORD), then waits until it is ended (or for the milliseconds of the second
// argument, and exits 0).
//
//   task_action_win32 [RECORD [MS]]
#include <cstdio>
#include <cstdlib>
#include <windows.h>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : std::getenv("QH_TASK_ACTION_RECORD");
    if (!path) return 2;
    FILE* record = std::fopen(path, "ab");
    if (!record) return 3;
    std::fprintf(record, "%lu\n", GetCurrentProcessId());
    std::fclose(record);
    Sleep(argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : INFINITE);
    return 0;
}
