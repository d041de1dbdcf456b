// The command runner as the runner task starts it: the test flavour of the host with
// --run-command runs Wine's real cmd.exe on a script, holds the command's lock and ends what the
// script left running; the runner task's registration and its arguments through the system's
// splitter.
#include "tests/common/temp_folder.h"
#include "windows/host/command_runner.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <shellapi.h>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

// Starts real runner processes and calls the host's own functions, then judges them by what is
// left behind: exit codes, the script's log, recorded process ids, task XML and open handles. Most
// tests build a Command, write its script first and then run it, because the runner reads both the
// script and the log's place from the state folder. Where a test calls host functions directly,
// the test process itself plays the host, so its own executable is what gets copied as the runner.
// Such tests change process-wide state, namely the task engine pointer and environment variables,
// and put it back before they end.
const std::string kRunner = QH_QUERNHAVEN_TEST_EXE;
const std::string kAction = QH_TASK_ACTION_EXE;
const char* const kId = "org.quernhaven.command.t";

// Frees the converted buffer itself, and a failed conversion (null) becomes an empty string.
std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

// A missing file reads as an empty string, so callers can poll a log or record before it exists.
// Binary mode keeps "\r\n" as written, which the exact comparisons depend on.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first, because opening a stream for writing does not create them.
void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// "\" throughout and lower case, for folders that the system may give back either way.
std::string folded(std::string path) {
    for (char& c : path)
        c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!path.empty() && (path.back() == '\\' || path.back() == '\r' || path.back() == '\n'))
        path.pop_back();
    return path;
}

// Owns one child process. A test that stops early at a failed assertion still ends its child,
// because the destructor terminates whatever is running.
struct Process {
    UniqueHandle handle;
    bool start(const std::string& command_line, bool inherit = false) {
        // CreateProcessW may write into the command line it is given, so it needs a buffer of its
        // own that can be changed.
        std::wstring line = wide(command_line);
        STARTUPINFOW startup{sizeof startup};
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup, &info))
            return false;
        CloseHandle(info.hThread);
        handle.reset(info.hProcess);
        return true;
    }
    DWORD wait(DWORD ms = 60000) {
        // 99 is what the caller sees when the wait runs out, so a hung runner shows up as a wrong
        // exit code instead of blocking the test.
        DWORD code = 99;
        if (WaitForSingleObject(handle.get(), ms) == WAIT_OBJECT_0)
            GetExitCodeProcess(handle.get(), &code);
        return code;
    }
    ~Process() {
        // A zero wait that times out means the process is still running. An empty handle, as after
        // release(), is skipped.
        if (handle && WaitForSingleObject(handle.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(handle.get(), 1);
            // Termination only begins with the call above. Waiting for its end lets the child's
            // files close before objects declared earlier in the test, such as the state folder,
            // are destroyed.
            WaitForSingleObject(handle.get(), 10000);
        }
    }
};

// A state folder with one command app in it.
struct Command {
    TempFolder state;
    std::string id = kId;
    std::string runner = kRunner;
    // With a null name this gives the command's own folder, which the tests use as the expected
    // start folder.
    std::string file(const char* name) const {
        return win_taken(command_path(state.path.string().c_str(), id.c_str(), name));
    }
    void script(const std::string& lines) {
        write_file(file(COMMAND_SCRIPT_FILE), COMMAND_SCRIPT_HEADER + lines);
    }
    // The extra text is appended as it stands, so it must bring its own leading space. The state
    // path is quoted plainly: one ending in "\" would escape the closing quote, so this suits only
    // folders without a trailing separator.
    std::string run_line(const std::string& extra = "") const {
        return "\"" + runner + "\" --state \"" + state.path.string() + "\" --run-command " + id +
               extra;
    }
    // Returns the runner's exit code, 98 if it could not be started, or 99 if it did not end
    // within the default minute.
    DWORD run(const std::string& extra = "") const {
        Process runner;
        if (!runner.start(run_line(extra))) return 98;
        return runner.wait();
    }
};

// A process that has ended can still be opened while someone holds a handle to it, so opening it
// is not enough: only a zero wait that times out proves it is running. A pid that cannot be opened
// counts as ended.
bool alive(DWORD pid) {
    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Reads decimal numbers separated by white space and stops at the first thing that is no number. A
// missing record gives an empty list, so check the size before indexing.
std::vector<DWORD> recorded_pids(const std::string& path) {
    std::istringstream in(read_file(path));
    std::vector<DWORD> pids;
    for (DWORD pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

bool wait_until(const std::function<bool()>& done, DWORD ms = 20000) {
    for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(50))
        if (done()) return true;
    // The last sleep may run past the deadline, so the condition gets one final look before the
    // wait counts as failed.
    return done();
}

// Puts the test engine in place of the COM one for as long as the object lives, with its folder
// handed over through the environment. The destructor body runs before the folder member is
// destroyed, so the engine is switched back while the folder still exists.
struct EngineTasks {
    TempFolder folder;
    EngineTasks() {
        SetEnvironmentVariableW(L"QH_TEST_TASKS", wide(folder.path.string()).c_str());
        task_session_ops = &test_task_engine_ops;
    }
    ~EngineTasks() {
        task_session_ops = &task_com_ops;
        SetEnvironmentVariableW(L"QH_TEST_TASKS", nullptr);
    }
};

// The path as the system spells it (a drive letter for the build's Unix paths).
std::string full_path(const std::string& path) {
    std::vector<wchar_t> buffer(32768);
    DWORD n = GetFullPathNameW(wide(path).c_str(), 32768, buffer.data(), nullptr);
    // The call returns 0 on failure and the needed size when the buffer is too small. Both cases
    // fall back to the path as given.
    return n > 0 && n < 32768 ? win_taken(win_wide_to_utf8(buffer.data())) : path;
}

// The system splitter parses the first word by simpler rules, as a program name, so callers put
// one in front of the arguments they want to test. A failed split gives an empty list.
std::vector<std::string> split(const std::string& line) {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(wide(line).c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; args && i < count; i++)
        out.push_back(win_taken(win_wide_to_utf8(args[i])));
    LocalFree(args);
    return out;
}

} // namespace

TEST(CommandRunner, RunsTheScriptWithItsOutputAppendedAndItsExitCode) {
    Command command;
    command.script("echo hi\r\necho oops 1>&2\r\nexit /b 3\r\n");
    EXPECT_EQ(command.run(), 3u);
    // The space after "oops" belongs to the expected text: echo prints everything up to the
    // redirection "1>&2", including the blank before it. Both output streams end up in the one
    // log.
    EXPECT_EQ(read_file(command.file(COMMAND_LOG_FILE)), "hi\r\noops \r\n");
    // The log is the script's to keep: a second run adds to it.
    EXPECT_EQ(command.run(), 3u);
    EXPECT_EQ(read_file(command.file(COMMAND_LOG_FILE)), "hi\r\noops \r\nhi\r\noops \r\n");
}

TEST(CommandRunner, RefusesWhatIsNoRunnableCommand) {
    Command command;
    command.script("echo ran\r\n");
    struct Case {
        const char* id;
        bool script;
    } cases[] = {
        {"org.quernhaven.command.a:b", true},
        {"org.quernhaven.command.x\\..\\t", true},
        {"org.quernhaven.other", true},
        {"org.quernhaven.command.none", false},
    };
    // The second and third cases do have a script on disk, so their refusal must come from the id.
    // The last has a well-formed id and lacks only the script.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Command other;
        other.id = c.id;
        // A colon cannot be part of a Windows folder name, so no script is written for that id.
        if (c.script && std::string(c.id).find(':') == std::string::npos)
            other.script("echo ran\r\n");
        EXPECT_EQ(other.run(), 1u);
        // The overload with an error code keeps an id that makes an invalid path from throwing out
        // of the test.
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(other.file(COMMAND_LOG_FILE), ignored));
    }
    // The counter-check: the same script under a proper id runs, so the refusals above are not a
    // general failure to start.
    EXPECT_EQ(command.run(), 0u);
    EXPECT_EQ(read_file(command.file(COMMAND_LOG_FILE)), "ran\r\n");
}

TEST(CommandRunner, ScriptInputIsAtItsEndAtOnce) {
    Command command;
    command.script("set /p line=\r\necho [%line%]\r\n");
    Process runner;
    ASSERT_TRUE(runner.start(command.run_line()));
    // At end of input "set /p" returns at once and leaves the variable unset, which a batch file
    // expands to nothing, hence "[]". If the input stayed open the wait would run out and give 99.
    EXPECT_EQ(runner.wait(20000), 0u);
    EXPECT_EQ(read_file(command.file(COMMAND_LOG_FILE)), "[]\r\n");
}

TEST(CommandRunner, WhatTheScriptLeavesRunningEndsWithTheRunner) {
    Command command;
    std::string record = command.state.file("pids.txt");
    // The action starts a copy of itself that outlives it, then ends after 200 ms.
    command.script("\"" + kAction + "\" \"" + record + "\" 200 linger\r\nexit /b 0\r\n");
    EXPECT_EQ(command.run(), 0u);
    std::vector<DWORD> pids = recorded_pids(record);
    // One pid is the action's and one its lingering copy's. This must be an assertion that stops
    // the test, because the next line indexes both.
    ASSERT_EQ(pids.size(), 2u) << read_file(record);
    EXPECT_TRUE(wait_until([&] { return !alive(pids[0]) && !alive(pids[1]); }, 5000));
}

TEST(CommandRunner, OneRunnerHoldsTheLockAndTheHostWaitsForIt) {
    Command command;
    std::string state = command.state.path.string();
    EXPECT_TRUE(runner_wait_stopped(state.c_str(), kId)) << "never ran: no lock file";

    std::string record = command.state.file("pids.txt");
    command.script("\"" + kAction + "\" \"" + record + "\"\r\n");
    Process first;
    ASSERT_TRUE(first.start(command.run_line()));
    // A recorded pid shows that the first runner has got as far as running its script, so the
    // second one cannot win a race for the lock.
    ASSERT_TRUE(wait_until([&] { return recorded_pids(record).size() == 1; }));
    EXPECT_EQ(command.run(), 1u) << "a second runner of the same command";

    ULONGLONG begin = GetTickCount64();
    EXPECT_FALSE(runner_wait_stopped(state.c_str(), kId));
    // A check that gave up at once would also return false, so the elapsed time shows that the
    // host really waited, for close to ten seconds.
    EXPECT_GE(GetTickCount64() - begin, 9500u);

    // Ending the runner ends its script through the job, and the lock is free again.
    TerminateProcess(first.handle.get(), 1);
    WaitForSingleObject(first.handle.get(), 10000);
    EXPECT_TRUE(runner_wait_stopped(state.c_str(), kId));
    EXPECT_TRUE(wait_until([&] { return !alive(recorded_pids(record)[0]); }, 5000));
}

// A user runner starts its script in the home folder with the program's bin folder first on
// PATH; one without a program folder (an administrator runner) in its own command folder.
TEST(CommandRunner, StartFolderAndEnvironment) {
    std::string home = win_taken(win_known_folder(FOLDERID_Profile));
    TempFolder program;
    struct Case {
        bool directory;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory ? "user runner" : "administrator runner");
        Command command;
        command.script("cd\r\necho %QUERNCTL_PATH%\r\necho %PATH%\r\n");
        // The runner's own copy in the command folder, as its task starts it.
        command.runner = command.file(COMMAND_RUNNER_FILE);
        // Copying needs the command folder to exist, which writing the script above has seen to.
        fs::copy_file(kRunner, command.runner);
        std::string folder = full_path(c.directory ? program.path.string() : command.file(nullptr));
        ASSERT_EQ(command.run(c.directory ? " --directory \"" + folder + "\"" : ""), 0u);
        // The log holds one line for each command of the script, so the reads below must keep the
        // script's order.
        std::istringstream log(read_file(command.file(COMMAND_LOG_FILE)));
        std::string cwd, quernctl, path;
        std::getline(log, cwd);
        std::getline(log, quernctl);
        std::getline(log, path);
        EXPECT_EQ(folded(cwd), folded(c.directory ? home : command.file(nullptr)));
        EXPECT_EQ(folded(quernctl), folded(folder + "\\bin\\quernctl.exe"));
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The ";" makes it a whole entry: "c:\p\bin;" matches "c:\p\bin;c:\windows" but not
        // "c:\p\bin2;c:\windows".
        EXPECT_EQ(folded(path).rfind(folded(folder + "\\bin") + ";", 0), 0u) << path;
    }
}

TEST(CommandRunner, TaskRegistrationCopiesTheHostOnceAndWritesTheRunnerTask) {
    EngineTasks engine;
    TempFolder state_folder, program;
    std::string sid = win_taken(win_current_user_sid());
    std::string home = win_taken(win_known_folder(FOLDERID_Profile));
    struct Case {
        bool admin;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.admin ? "administrator" : "user");
        HostState state;
        state.administrator = c.admin;
        std::string folder = state_folder.path.string();
        std::string program_folder = program.path.string();
        state.state_folder = folder.data();
        state.program_folder = program_folder.data();
        // The two cases share one state folder, so each needs its own id, or the second would find
        // the first one's runner copy.
        std::string id = std::string(kId) + (c.admin ? "admin" : "user");
        std::string task = "\\QuernHaven-App-" + sid + "-" + id;
        CommandApp app{};
        app.identifier = id.data();
        app.task_path = task.data();
        std::string runner =
            win_taken(command_path(folder.c_str(), id.c_str(), COMMAND_RUNNER_FILE));
        fs::create_directories(fs::path(runner).parent_path());

        ASSERT_EQ(runner_task_register(state, app), S_OK);
        std::vector<wchar_t> self(32768);
        // Passing one less than the zero-filled buffer's size keeps the last element zero, so the
        // path is terminated even if it is cut short.
        GetModuleFileNameW(nullptr, self.data(), 32767);
        EXPECT_EQ(read_file(runner), read_file(win_taken(win_wide_to_utf8(self.data()))));
        std::string working =
            c.admin ? win_taken(command_path(folder.c_str(), id.c_str(), nullptr)) : home;
        // The test engine keeps a task as an XML file named after its path without the leading
        // "\".
        EXPECT_EQ(read_file(engine.folder.file(task.substr(1) + ".xml")),
                  task_xml_runner(sid, runner, id, folder, c.admin ? "" : program_folder, working));

        // The copy is made once: a second registration finds it and fails as the system does.
        EXPECT_EQ(runner_task_register(state, app), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
        // Pins the number behind the name: ERROR_FILE_EXISTS is 80, or 0x50, and the Win32
        // facility adds 0x80070000.
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), static_cast<HRESULT>(0x80070050));
        // The state only borrows these buffers from the local strings, which are destroyed before
        // it, so the pointers are cleared first.
        state.state_folder = nullptr;
        state.program_folder = nullptr;
    }
}

// A state folder at the root of a drive ends in "\": the runner must still get it as one
// argument from the task, and the script runs.
TEST(CommandRunner, RunnerTaskOnADriveRootStartsTheScript) {
    // The test set-up maps drive Q: to C:\qh-drive in the prefix (Wine defines no drive from
    // inside a process).
    DWORD attributes = GetFileAttributesW(L"C:\\qh-drive");
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        GetFileAttributesW(L"Q:\\") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no drive Q: on C:\\qh-drive was prepared";
    EngineTasks engine;
    TempFolder program;
    std::string root = "Q:\\";
    // The drive lies outside the temporary folders, so its command folder is removed here, also
    // when an assertion leaves the test early. Errors are ignored because a destructor must not
    // throw.
    struct Clean {
        ~Clean() {
            std::error_code ignored;
            fs::remove_all("C:\\qh-drive\\commands", ignored);
        }
    } clean;
    std::string sid = win_taken(win_current_user_sid());
    std::string task = "\\QuernHaven-App-" + sid + "-" + kId;
    std::string program_folder = program.path.string();
    HostState state;
    state.state_folder = root.data();
    state.program_folder = program_folder.data();
    CommandApp app{};
    std::string id = kId;
    app.identifier = id.data();
    app.task_path = task.data();
    std::string script = win_taken(command_path(root.c_str(), kId, COMMAND_SCRIPT_FILE));
    write_file(script, std::string(COMMAND_SCRIPT_HEADER) + "echo from the task\r\n");
    ASSERT_EQ(runner_task_register(state, app), S_OK);
    state.state_folder = nullptr;
    state.program_folder = nullptr;

    std::string xml = read_file(engine.folder.file(task.substr(1) + ".xml"));
    std::string command, arguments;
    ASSERT_TRUE(task_xml_element_text(xml, "Command", command));
    ASSERT_TRUE(task_xml_element_text(xml, "Arguments", arguments));
    // The root is the critical value: written simply as "Q:\" in quotes, its backslash would
    // escape the closing quote and the arguments after it would run together.
    EXPECT_EQ(split("\"" + command + "\" " + arguments),
              (std::vector<std::string>{command, "--run-command", kId, "--state", root,
                                        "--directory", program_folder}));

    // The copy of the test binary becomes the host's runner, then the engine runs the task.
    ASSERT_TRUE(CopyFileW(wide(kRunner).c_str(), wide(command).c_str(), FALSE));
    ASSERT_EQ(task_scheduler_op(task.c_str(), "start", nullptr, nullptr), S_OK);
    std::string log = win_taken(command_path(root.c_str(), kId, COMMAND_LOG_FILE));
    // Compares the whole text, not just the file's existence, since the log may be there before
    // the script has written to it.
    EXPECT_TRUE(wait_until([&] { return read_file(log) == "from the task\r\n"; }))
        << read_file(log);
    // The runner must have let go of its lock before the task is removed and the folder deleted,
    // as open files could not be deleted.
    EXPECT_TRUE(runner_wait_stopped(root.c_str(), kId));
    task_scheduler_op(task.c_str(), "remove", nullptr, nullptr);
}

TEST(CommandRunner, ArgumentQuotingSurvivesTheSystemSplitter) {
    const char* const values[] = {"C:\\s", "D:\\",     "C:\\a\\\\", "C:\\a b\\",
                                  "a\"b",  "a\\\"b\\", "",          "C:\\Users\\Zoë\\"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        // The word after the value shows that its quoting was closed. Otherwise "next" would be
        // swallowed into the same argument.
        EXPECT_EQ(split("x " + task_argument_quote(value) + " next"),
                  (std::vector<std::string>{"x", value, "next"}));
    }
}

// The script inherits the log and NUL only, not what the runner itself inherited.
TEST(CommandRunner, ScriptInheritsOnlyItsLogAndInput) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    // An inherited handle has the same value in the child, so the number can be passed on as text
    // for the probe to try.
    std::string value = std::to_string(reinterpret_cast<uintptr_t>(event.get()));
    Command command;
    // The probe's exit code is handed on from a line of its own, because cmd expands %errorlevel%
    // when it reads a line, before running it.
    command.script("\"" + std::string(QH_HANDLE_PROBE_EXE) + "\" " + value +
                   "\r\nexit /b %errorlevel%\r\n");
    Process runner;
    ASSERT_TRUE(runner.start(command.run_line(), true));
    EXPECT_EQ(runner.wait(), 1u) << "the runner's inherited handle reached the script";
}

TEST(CommandRunner, RunnerCopyIsRefreshedOnlyWhileNoRunnerHoldsTheLock) {
    TempFolder state_folder;
    std::string folder = state_folder.path.string();
    HostState state;
    state.state_folder = folder.data();
    std::string runner = win_taken(command_path(folder.c_str(), kId, COMMAND_RUNNER_FILE));
    std::string lock = win_taken(command_path(folder.c_str(), kId, COMMAND_LOCK_FILE));
    // Also creates the command folder, which the lock file opened below needs: OPEN_ALWAYS makes a
    // file but no folders.
    write_file(runner, "an old host");
    std::vector<wchar_t> self(32768);
    GetModuleFileNameW(nullptr, self.data(), 32767);
    std::string host = read_file(win_taken(win_wide_to_utf8(self.data())));
    {
        // As a running runner holds it: shared for reading only.
        UniqueHandle held(CreateFileW(wide(lock).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr));
        ASSERT_TRUE(held);
        EXPECT_FALSE(runner_exe_refresh(state, kId));
        // Must be read straight after the refresh, before another system call can replace the
        // error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(read_file(runner), "an old host");
    }
    EXPECT_TRUE(runner_exe_refresh(state, kId));
    EXPECT_EQ(read_file(runner), host);
    // No half-finished copy may stay beside the runner after a refresh.
    EXPECT_FALSE(fs::exists(runner + ".new"));
    EXPECT_TRUE(runner_exe_refresh(state, kId)) << "already the running host";
    EXPECT_EQ(read_file(runner), host);
    state.state_folder = nullptr;
}

// A record whose old script ended but whose job cannot be ended: the new start lets the old
// handles go instead of overwriting them (an event stands in for a job that refuses).
TEST(CommandRunner, StartOverAnUnendableOldJobLetsItsHandlesGo) {
    Command command;
    command.script("exit /b 4\r\n");
    std::string folder = command.state.path.string();
    TempFolder program;
    std::string program_folder = program.path.string();
    HostState state;
    host_state_init(state);
    state.state_folder = folder.data();
    state.program_folder = program_folder.data();
    // Starting the script from this process changes its own PATH and QUERNCTL_PATH, so the old
    // PATH is kept for restoring at the end.
    std::vector<wchar_t> path(32768);
    DWORD n = GetEnvironmentVariableW(L"PATH", path.data(), 32768);

    Process ended;
    // An unknown option makes the host exit with 1 at once, which gives a genuine handle to a
    // process that has ended.
    ASSERT_TRUE(ended.start("\"" + kRunner + "\" --bogus"));
    ASSERT_EQ(ended.wait(), 1u);
    CommandRunner runner;
    runner.state = &state;
    runner.identifier = kId;
    // Ownership passes to the runner record. Without the release, the Process destructor would
    // close the same handle a second time.
    runner.process = ended.handle.release();
    HANDLE not_a_job = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    runner.job = not_a_job;
    uint64_t generation = state.generation;

    ASSERT_TRUE(runner_start(runner));
    EXPECT_NE(runner.job, not_a_job);
    DWORD flags = 0;
    // The query fails only for a handle that is no longer open, which proves that the start closed
    // the old one.
    EXPECT_FALSE(GetHandleInformation(not_a_job, &flags)) << "the old handle was left open";
    EXPECT_EQ(WaitForSingleObject(runner.process, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(runner.process, &code);
    EXPECT_EQ(code, 4u);
    // The counter must rise at least twice, so a start that skipped reporting the old script's end
    // would be noticed.
    EXPECT_GE(state.generation, generation + 2) << "the old script's end and the new start";
    runner_stop(runner);
    EXPECT_EQ(runner.process, nullptr);
    EXPECT_EQ(runner.job, nullptr);

    SetEnvironmentVariableW(L"PATH", n > 0 && n < 32768 ? path.data() : nullptr);
    SetEnvironmentVariableW(L"QUERNCTL_PATH", nullptr);
    // These buffers belong to the local strings, so host_state_free must find null here and not
    // pointers it could try to free.
    state.state_folder = nullptr;
    state.program_folder = nullptr;
    host_state_free(state);
}
