// Tells whether a handle value is open in this process: exit status 0 when it is, 1 when not,
// 2 on bad usage. Tests start it from a script to see which handles reached the script.
//
//   handle_probe_win32 HANDLE_VALUE
#include <cstdlib>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char* end = nullptr;
    unsigned long long value = std::strtoull(argv[1], &end, 10);
    if (!end || *end) return 2;
    DWORD flags = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    return GetHandleInformation(handle, &flags) ? 0 : 1;
}
