// Runs a command line with the linked, unelevated token of this process and prints its full
// exit code and a line feed. Wine makes every process elevated; its linked token gives a child
// that is not, so tests reach the refusals meant for unelevated callers:
//
//   limited_launcher_win32 COMMAND LINE...
//
// Exit status 4: the process has no linked token.
#include "launch_common_win32.h"

int main() {
    HANDLE self = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &self)) return 4;
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    bool ok = GetTokenInformation(self, TokenLinkedToken, &linked, sizeof linked, &size);
    CloseHandle(self);
    if (!ok || !linked.LinkedToken) {
        std::fputs("this process has no linked token\n", stderr);
        return 4;
    }
    int status = launch_and_print(linked.LinkedToken);
    CloseHandle(linked.LinkedToken);
    return status;
}
