// What the two launchers share: the command line after the launcher's own name, and running
// it to its end with the full 32-bit exit code printed (Linux sees only its low 8 bits).
#pragma once

#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

// The rest of the process command line after the first argument, as the system split it.
inline std::wstring launch_rest_of_command_line() {
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line; line++) {
        if (*line == L'"')
            quoted = !quoted;
        else if (!quoted && (*line == L' ' || *line == L'\t'))
            break;
    }
    while (*line == L' ' || *line == L'\t')
        line++;
    return line;
}

// Exit status of the launcher: 0 when the command ran (its code is printed), 2 no command, 3
// it could not be started.
inline int launch_and_print(HANDLE token) {
    std::wstring command = launch_rest_of_command_line();
    if (command.empty()) {
        std::fputs("usage: LAUNCHER COMMAND LINE...\n", stderr);
        return 2;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    bool started = token ? CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr,
                                                TRUE, 0, nullptr, nullptr, &startup, &info)
                         : CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &info);
    if (!started) {
        std::fprintf(stderr, "could not start the command (error %lu)\n", GetLastError());
        return 3;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    // A bare line feed, as Linux readers expect.
    _setmode(_fileno(stdout), _O_BINARY);
    std::printf("%lu\n", code);
    return 0;
}
