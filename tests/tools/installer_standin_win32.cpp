// A stand-in for the host's installer in update tests: its version resource says 1.10.0, and
// it appends its command line to "installer.log" beside itself and exits 0 (or with the
// number in QH_INSTALLER_EXIT).
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <windows.h>

int main() {
    wchar_t own[MAX_PATH + 16];
    DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
    wchar_t* slash = n > 0 && n < MAX_PATH ? std::wcsrchr(own, L'\\') : nullptr;
    if (!slash) return 2;
    std::wcscpy(slash + 1, L"installer.log");
    FILE* log = _wfopen(own, L"ab");
    if (!log) return 3;
    std::fprintf(log, "%ls\n", GetCommandLineW());
    std::fclose(log);
    const char* code = std::getenv("QH_INSTALLER_EXIT");
    return code ? std::atoi(code) : 0;
}
