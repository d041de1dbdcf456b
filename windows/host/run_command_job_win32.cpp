/*
 * Runs one command's script for its runner process and hands back the script's exit code. The
 * identifier is checked first, then the script's presence; then the command's lock file is opened
 * and held, and only after that is the runner started and waited for. A failure on the way comes
 * back as 1, which is also what a script that itself exits with 1 gives.
 */
#include "windows/host/run_command_job_win32.h"

#include "windows/host/command_runner.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

inline constexpr const char* kNamespace = "org.quernhaven.command.";

std::unique_ptr<wchar_t, decltype(&std::free)> file_of(const HostState& state, const char* id,
                                                       const char* file) {
    char* path = command_path(state.state_folder, id, file);
    wchar_t* wide = win_utf8_to_wide(path);
    std::free(path);
    return {wide, &std::free};
}

bool script_present(const HostState& state, const char* id) {
    auto script = file_of(state, id, COMMAND_SCRIPT_FILE);
    // A path that could not be converted counts as a missing script, and so does a folder that
    // bears the script's name.
    DWORD attributes = script ? GetFileAttributesW(script.get()) : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

bool run_command_identifier_valid(const char* identifier) {
    // The separators are refused because the identifier becomes part of a file path:
    // "org.quernhaven.command.a/b" fails although its prefix matches.
    return identifier && !std::strpbrk(identifier, "/\\:") &&
           std::strncmp(identifier, kNamespace, std::strlen(kNamespace)) == 0;
}

int run_command_job(HostState& state, const char* identifier, bool own_folder) {
    FreeConsole();
    if (!run_command_identifier_valid(identifier) || !script_present(state, identifier)) return 1;
    // Shared for reading only: a second runner of the command, and a host waiting for this one
    // to end, cannot open it for writing while the script runs.
    auto lock_path = file_of(state, identifier, COMMAND_LOCK_FILE);
    UniqueHandle lock(lock_path ? CreateFileW(lock_path.get(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr)
                                : nullptr);
    if (!lock) return 1;
    CommandRunner runner;
    runner.state = &state;
    runner.identifier = identifier;
    runner.own_folder = own_folder;
    if (!runner_start(runner)) return 1;
    // The wait has no time limit. The code goes back to 1 if either call fails, so a half-read
    // result is not reported.
    DWORD code = 1;
    if (WaitForSingleObject(runner.process, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(runner.process, &code))
        code = 1;
    runner_stop(runner);
    return static_cast<int>(code);
}
