// QuernHaven.exe and its test flavour as child processes: the command line, publishing and
// setup, the ordinary run and its start-up failures, the Drawer process in the job.
#include "pipe_client_win32.h"
#include "tests/common/temp_folder.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include "common/registry_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& text) {
    // The converted text is a malloc buffer that the caller frees; a null result becomes an empty
    // string.
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

std::string read_file(const std::string& path) {
    // A file that is missing or cannot be opened reads as empty, which lets the polling loops call
    // this before a child has written anything.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string local_app_data() {
    // Forward slashes let the tests append "/QuernSSH" and the like; the install test turns them
    // back where it compares with task XML.
    std::string base = win_taken(win_known_folder(FOLDERID_LocalAppData));
    for (char& c : base)
        if (c == '\\') c = '/';
    return base;
}

const std::string kRelease = QH_QUERNHAVEN_EXE;
const std::string kTestFlavour = QH_QUERNHAVEN_TEST_EXE;

// A child with its standard output and error in files of `folder`.
struct Child {
    // Owned by the Child, whose destructor ends the process if it still runs.
    UniqueHandle process;
    std::string out, err;
    // CREATE_ALWAYS empties the two files, so a second child with the same folder and tag replaces
    // the output of the first. The parent's file handles close on return, and the child goes on
    // with its inherited copies.
    bool start(const std::string& exe, const std::string& args, const TempFolder& folder,
               const char* tag = "c") {
        out = folder.file(std::string(tag) + ".out");
        err = folder.file(std::string(tag) + ".err");
        // The TRUE makes both file handles inheritable; together with the inherit argument of
        // CreateProcessW it is what makes them valid in the child.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        UniqueHandle o(CreateFileW(wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        UniqueHandle e(CreateFileW(wide(err).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        STARTUPINFOW startup{sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = o.get();
        startup.hStdError = e.get();
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // CreateProcessW may write into the command line, so it needs a mutable buffer. With no
        // application name given, the quoted first word selects the program, and the quotes keep a
        // path with spaces whole.
        std::wstring command = wide("\"" + exe + "\" " + args);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &info))
            return false;
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
        return true;
    }
    // Returns 99 when the time runs out, and run returns 98 when the start fails, so neither is
    // mistaken for the 0 or 1 that the tests expect.
    DWORD wait(DWORD ms = 60000) {
        DWORD code = 99;
        if (WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.get(), &code);
        return code;
    }
    // Looks at the output file every 50 ms and gives up early once the process has ended, so a
    // failed start-up does not cost the full 20 seconds.
    bool wait_for_output(const std::string& text, DWORD ms = 20000) {
        for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(50)) {
            if (read_file(out).find(text) != std::string::npos) return true;
            if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
        }
        return false;
    }
    ~Child() {
        if (process) TerminateProcess(process.get(), 0);
        // TerminateProcess only begins the end of the process; the wait lets it release its files
        // before the test goes on.
        if (process) WaitForSingleObject(process.get(), 10000);
    }
};

// Uses the tag "run" in place of the default "c", so a host started in the same folder keeps its
// own output files. The child has ended before its output is read, unless the wait ran out.
DWORD run(const std::string& exe, const std::string& args, const TempFolder& folder,
          std::string* out = nullptr, std::string* err = nullptr) {
    Child child;
    if (!child.start(exe, args, folder, "run")) return 98;
    DWORD code = child.wait();
    if (out) *out = read_file(child.out);
    if (err) *err = read_file(child.err);
    return code;
}

// The QuernSSH files of this prefix, removed before and after a test that writes them.
struct CleanQuernSsh {
    std::string base = local_app_data();
    void clear() {
        std::error_code ignored;
        // The error code overload does not report failures by throwing, which matters because the
        // destructor calls this too.
        fs::remove_all(base + "/QuernSSH", ignored);
        fs::remove_all(base + "/org.quernssh", ignored);
    }
    CleanQuernSsh() { clear(); }
    ~CleanQuernSsh() { clear(); }
};

// The test engine's tasks in a folder of the test, for the test and the children alike.
struct EngineTasks {
    TempFolder folder;
    // Two switches are needed: children inherit the environment variable, while the test's own
    // task_scheduler_op calls go through the pointer. The object must therefore exist before a
    // child starts.
    EngineTasks() {
        SetEnvironmentVariableW(L"QH_TEST_TASKS", wide(folder.path.string()).c_str());
        task_session_ops = &test_task_engine_ops;
    }
    ~EngineTasks() {
        // Puts the system scheduler back for this process, so later tests do not use a folder that
        // belonged to this one.
        task_session_ops = &task_com_ops;
        SetEnvironmentVariableW(L"QH_TEST_TASKS", nullptr);
    }
};

std::string sid() {
    return win_taken(win_current_user_sid());
}

std::string pipe_of(const char* base) {
    return win_taken(pipe_user_name(base));
}

} // namespace

TEST(HostCommandLine, OptionsOutputAndExitCodes) {
    std::string pipe = pipe_of("org.quernhaven.QuernHaven");
    // The name is lower case throughout, both the base and the user's SID:
    // "org.quernhaven.QuernHaven" and "S-1-..." give "org.quernhaven.quernhaven.s-1-...".
    ASSERT_EQ(
        pipe, "\\\\.\\pipe\\org.quernhaven.quernhaven." + [] {
            std::string s = sid();
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            for (char& c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        }());
    // The two mixed rows fix the order of evaluation: "--pipe --bogus" prints the pipe and
    // succeeds, while "--bogus --pipe" fails with no output. An option that lacks its value gives
    // the same message as an unknown one, also when a valid "--state" comes before it.
    struct Case {
        const char* args;
        std::string out, err;
        DWORD code;
    } cases[] = {
        {"--pipe", pipe + "\n", "", 0},
        {"--state", "", "Unsupported Quern Haven option.\n", 1},
        {"--bogus --pipe", "", "Unsupported Quern Haven option.\n", 1},
        {"--pipe --bogus", pipe + "\n", "", 0},
        {"--apply-update x", "", "Unsupported Quern Haven option.\n", 1},
        {"--service-name", "", "Unsupported Quern Haven option.\n", 1},
        {"--state C:\\x --directory", "", "Unsupported Quern Haven option.\n", 1},
    };
    TempFolder folder;
    // Both flavours must give the same answers, also for "--apply-update x".
    for (const std::string& exe : {kRelease, kTestFlavour}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(exe + " " + c.args);
            std::string out, err;
            EXPECT_EQ(run(exe, c.args, folder, &out, &err), c.code);
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(err, c.err);
        }
    }
}

TEST(HostCommandLine, InitializePublishesBothPipesOrNothing) {
    CleanQuernSsh files;
    TempFolder folder;
    std::string task = "\\QuernHaven-" + sid();
    ASSERT_EQ(run(kRelease, "--initialize", folder), 0u);
    // Compared as a whole, so the order of the two lines counts and a third line would fail. Both
    // pipes lead to the same task.
    EXPECT_EQ(read_file(files.base + "/org.quernssh/activations.tsv"),
              pipe_of("org.quernhaven.QuernHaven") + "\t" + task + "\n" +
                  pipe_of("org.quernhaven.quernhavend") + "\t" + task + "\n");
    EXPECT_NE(read_file(files.base + "/QuernSSH/http-pipe.allow")
                  .find(pipe_of("org.quernhaven.QuernHaven")),
              std::string::npos);

    files.clear();
    // A folder in the place of the allow file makes it impossible to write. The run must then fail
    // without leaving activations behind, so that no half of the pair is published.
    fs::create_directories(files.base + "/QuernSSH/http-pipe.allow");
    EXPECT_EQ(run(kRelease, "--initialize", folder), 1u);
    EXPECT_FALSE(fs::exists(files.base + "/org.quernssh/activations.tsv"));
}

TEST(HostSetup, InstallRegistersWithTheSystemSchedulerAndPublishes) {
    CleanQuernSsh files;
    TempFolder folder;
    std::string task = "\\QuernHaven-" + sid();
    std::string http = pipe_of("org.quernhaven.QuernHaven");
    std::string err;
    // This release run has no EngineTasks, so the task lands in the real scheduler and the test
    // has to delete it itself at the end.
    ASSERT_EQ(run(kRelease, "--setup-install", folder, nullptr, &err), 0u) << err;
    int state = 0;
    EXPECT_EQ(task_scheduler_op(task.c_str(), "query", nullptr, &state), S_OK);
    std::string activations = read_file(files.base + "/org.quernssh/activations.tsv");
    EXPECT_NE(activations.find(http + "\t" + task + "\n"), std::string::npos) << activations;
    EXPECT_NE(activations.find(pipe_of("org.quernhaven.quernhavend") + "\t" + task + "\n"),
              std::string::npos);
    EXPECT_NE(read_file(files.base + "/QuernSSH/http-pipe.allow").find(http), std::string::npos);
    EXPECT_FALSE(read_file(files.base + "/QuernSSH/homepage").empty());
    // Only the delete phase works on this scheduler (its stop is not implemented).
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    TaskSession* session = nullptr;
    if (SUCCEEDED(task_com_ops.open(&session))) task_com_ops.remove(session, wide(task).c_str());
    // The session is closed before CoUninitialize ends COM for this thread.
    task_com_ops.close(session);
    CoUninitialize();
}

TEST(HostSetup, InstallAndRemoveOnTheTestEngine) {
    CleanQuernSsh files;
    // Set up before the first run, so that the child and the queries below work on the same task
    // folder.
    EngineTasks engine;
    TempFolder folder;
    std::string task = "\\QuernHaven-" + sid();
    std::string http = pipe_of("org.quernhaven.QuernHaven");
    std::string api = pipe_of("org.quernhaven.quernhavend");
    std::string err;
    ASSERT_EQ(run(kTestFlavour, "--setup-install", folder, nullptr, &err), 0u) << err;
    std::string native = local_app_data();
    // The expected XML holds native paths, so the slashes go back to backslashes.
    for (char& c : native)
        if (c == '/') c = '\\';
    // The engine keeps a task in a file named after it; substr(1) drops the leading backslash, so
    // "\QuernHaven-S-1-..." is found in "QuernHaven-S-1-....xml".
    EXPECT_EQ(read_file(engine.folder.file(task.substr(1) + ".xml")),
              task_xml_host(sid(), native + "\\QuernHaven"));
    std::string command;
    // The whole XML was compared with the output of the same builder; this check pins the program
    // path independently of it.
    task_xml_element_text(read_file(engine.folder.file(task.substr(1) + ".xml")), "Command",
                          command);
    EXPECT_EQ(command, native + "\\QuernHaven\\QuernHaven.exe");

    // Stopping leaves the ordinary task disabled until it is started again.
    ASSERT_EQ(run(kTestFlavour, "--setup-stop", folder, nullptr, &err), 0u) << err;
    int stopped = 0;
    EXPECT_EQ(task_scheduler_op(task.c_str(), "query", nullptr, &stopped), S_OK);
    // The query gives 1 for the disabled task, and S_OK above shows that the stop did not delete
    // it.
    EXPECT_EQ(stopped, 1);

    // An app task that exists, and a homepage that must go with the host.
    std::string drawer_task = "\\QuernHaven-Drawer-" + sid();
    std::string drawer_pipe = pipe_of("org.quernhaven.Drawer");
    // Registered by the test itself through the engine, not by the installer, so the removal has
    // to find a task that setup did not create.
    ASSERT_EQ(task_scheduler_op(drawer_task.c_str(), "register-core",
                                task_xml_app(sid(), "C:\\d.exe", "C:\\", false).c_str(), nullptr),
              S_OK);
    std::string apps_line = drawer_pipe + "\t" + drawer_task + "\n";
    // Append mode keeps the lines that the installation wrote, so the removal meets the host's
    // lines and an app's line together.
    std::ofstream(files.base + "/org.quernssh/activations.tsv", std::ios::app | std::ios::binary)
        << apps_line;

    ASSERT_EQ(run(kTestFlavour, "--setup-remove", folder, nullptr, &err), 0u) << err;
    int state = 0;
    EXPECT_EQ(task_scheduler_op(task.c_str(), "query", nullptr, &state), TASK_HR_NOT_FOUND);
    EXPECT_EQ(task_scheduler_op(drawer_task.c_str(), "query", nullptr, &state), TASK_HR_NOT_FOUND);
    // Every line must go, the app's as well. A missing file would also read as empty, so either
    // outcome passes.
    EXPECT_EQ(read_file(files.base + "/org.quernssh/activations.tsv"), "");
    // Only the host's pipe is looked for here; other lines in the allow file would not fail the
    // test.
    std::string allow = read_file(files.base + "/QuernSSH/http-pipe.allow");
    EXPECT_EQ(allow.find(http), std::string::npos) << allow;
    EXPECT_EQ(read_file(files.base + "/QuernSSH/homepage"), "");

    // A homepage that names another pipe stays.
    fs::create_directories(files.base + "/QuernSSH");
    std::ofstream(files.base + "/QuernSSH/homepage", std::ios::binary) << "http://other/\n";
    // By now the tasks are gone, so this also shows that a removal with nothing registered still
    // exits with 0.
    ASSERT_EQ(run(kTestFlavour, "--setup-remove", folder, nullptr, &err), 0u) << err;
    EXPECT_EQ(read_file(files.base + "/QuernSSH/homepage"), "http://other/\n");
}

TEST(HostRun, ListensServesAndRegistersItself) {
    TempFolder folder;
    std::string state = folder.file("state");
    Child host;
    ASSERT_TRUE(host.start(kRelease, "--state \"" + state + "\"", folder));
    ASSERT_TRUE(host.wait_for_output("Quern Haven is listening.\n")) << read_file(host.err);
    // The whole output is compared, so nothing else may be printed before or after the message.
    EXPECT_EQ(read_file(host.out), "Quern Haven is listening.\n");
    // The file holds the bare decimal process id; a trailing newline would fail the comparison.
    EXPECT_EQ(read_file(state + "/daemon.pid"), std::to_string(GetProcessId(host.process.get())));

    std::string out;
    std::string ctl = QH_QUERNCTL_EXE;
    // The control program gets no state folder, yet its list must include the endpoint of the host
    // started above.
    ASSERT_EQ(run(ctl, "endpoint list", folder, &out), 0u);
    std::string http = pipe_of("org.quernhaven.QuernHaven");
    std::string escaped;
    // The list prints each backslash doubled, so a pipe that begins with "\\.\pipe\" is searched
    // for as "\\\\.\\pipe\\".
    for (char c : http)
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(
        out.find("org.quernhaven.QuernHaven:main\torg.quernhaven.QuernHaven\tQuern Haven\t3\t1"
                 "\t\t0\t" +
                 escaped + "\t"),
        std::string::npos)
        << out;

    UniqueHandle pipe = test_pipe_open(wide(http));
    ASSERT_TRUE(pipe);
    // The empty line ends the request head; without it the request would be incomplete.
    ASSERT_TRUE(test_pipe_write(pipe.get(), "GET /api/x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string reply = test_pipe_read_all(pipe.get());
    // Searching backwards from position 0 can only match at the start, so the reply must begin
    // with the status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 501", 0), 0u) << reply;
    EXPECT_NE(reply.find("This operation is not available on Windows."), std::string::npos);
}

TEST(HostRun, StartUpFailures) {
    TempFolder folder;
    // A state folder that is a file: exit 1 and no log anywhere.
    std::string file = folder.file("state-file");
    std::ofstream(file) << "x";
    std::string err;
    EXPECT_EQ(run(kRelease, "--state \"" + file + "\"", folder, nullptr, &err), 1u);
    // The file in the way must come through unchanged, neither replaced nor written to as a log.
    EXPECT_EQ(read_file(file), "x");
    EXPECT_EQ(err.find("listening"), std::string::npos);

    // A registry that cannot be opened: its message, then the start-up failure, in the log.
    std::string state = folder.file("state");
    // A folder under the registry's file name exists but cannot be opened as a file, while the
    // state folder itself stays usable for the log.
    fs::create_directories(state + "/registry.qrwa");
    EXPECT_EQ(run(kRelease, "--state \"" + state + "\"", folder, nullptr, &err), 1u);
    std::string log = read_file(state + "/daemon.log");
    // Each log line has a time ending in "Z " before its text, so this finds the earliest line. If
    // the start-up failure were the only line, both searches would give the same position and the
    // EXPECT_LT below would fail.
    size_t first = log.find("Z ");
    ASSERT_NE(first, std::string::npos) << log;
    size_t failed = log.find("Z Quern Haven could not start.\n");
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_LT(first, failed) << log;
    // The failure is reported on standard error as well as in the log.
    EXPECT_NE(err.find("Quern Haven could not start.\n"), std::string::npos) << err;
}

TEST(HostRun, AppRowsFollowTheirTasks) {
    EngineTasks engine;
    TempFolder folder;
    std::string state = folder.file("state");
    fs::create_directories(state);
    std::string registry = state + "/registry.qrwa";
    {
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, registry.c_str(), true, error)) << error;
        // The row starts with a name other than the one expected after a refresh, so a change
        // shows that the host has updated it. The model is closed before a host opens the same
        // file.
        ASSERT_TRUE(
            registry_backend_upsert(model, "org.quernhaven.Quill", "Old Quill", "", "", false));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    // Loads the registry afresh on each call, so it sees what the running host has written.
    // "(none)" tells a lost row from one with a wrong name.
    auto quill_name = [&] {
        RegistryModel model;
        std::string error;
        EXPECT_TRUE(registry_load(model, registry.c_str(), false, error)) << error;
        const BackendRow* row = registry_backend_find(&model, "org.quernhaven.Quill");
        std::string name = row ? row->display_name : "(none)";
        registry_close(model, false, error);
        return name;
    };
    // The order matters, because both rounds share one registry and one task folder: the round
    // with the task changes the stored name and leaves the task registered, so it has to come
    // last.
    for (bool task_present : {false, true}) {
        SCOPED_TRACE(task_present ? "task present" : "task missing");
        std::string task = "\\QuernHaven-Quill-" + sid();
        if (task_present) {
            ASSERT_EQ(task_scheduler_op(task.c_str(), "register-core",
                                        task_xml_app(sid(), "C:\\q.exe", "C:\\", false).c_str(),
                                        nullptr),
                      S_OK);
        }
        Child host;
        ASSERT_TRUE(host.start(kTestFlavour, "--state \"" + state + "\"", folder));
        ASSERT_TRUE(host.wait_for_output("Quern Haven is listening.\n")) << read_file(host.err);
        // Read as soon as the host says it is listening, so the update must be finished by then.
        EXPECT_EQ(quill_name(), task_present ? "Quill" : "Old Quill");
    }
}

TEST(HostRun, DrawerRunsInTheJobUnderAServiceName) {
    EngineTasks engine;
    TempFolder folder;
    std::string state = folder.file("state");
    std::string version = state + "/apps/org.quernhaven.Drawer/0000000000000001";
    std::string record = version + "/record.txt";
    {
        // Not installed: start-up succeeds all the same.
        Child host;
        ASSERT_TRUE(
            host.start(kTestFlavour, "--service-name QhDrawer --state \"" + state + "\"", folder));
        ASSERT_TRUE(host.wait_for_output("Quern Haven is listening.\n")) << read_file(host.err);
    }
    fs::create_directories(version);
    // "current" holds the name of the version folder, and the program is expected inside that
    // folder as DrawerBackend.exe.
    std::ofstream(state + "/apps/org.quernhaven.Drawer/current") << "0000000000000001";
    // The copied program writes record.txt into its version folder, with its process id at the
    // start; the test uses that to find the process.
    fs::copy_file(QH_TASK_ACTION_EXE, version + "/DrawerBackend.exe");
    for (const char* name : {"", "QhDrawer"}) {
        SCOPED_TRACE(*name ? "under a service name" : "without one");
        // A record from an earlier round would look like a new start and give an old process id.
        fs::remove(record);
        Child host;
        std::string args =
            std::string(*name ? "--service-name QhDrawer " : "") + "--state \"" + state + "\"";
        ASSERT_TRUE(host.start(kTestFlavour, args, folder));
        ASSERT_TRUE(host.wait_for_output("Quern Haven is listening.\n")) << read_file(host.err);
        if (!*name) {
            // There is no event to wait for when nothing should happen, so the program gets half a
            // second in which to appear by mistake.
            Sleep(500);
            EXPECT_FALSE(fs::exists(record));
            continue;
        }
        // Up to 100 waits of 50 ms, so about 5 seconds. An empty result covers both a missing file
        // and one not yet written.
        for (int i = 0; i < 100 && read_file(record).empty(); i++)
            Sleep(50);
        DWORD pid = std::strtoul(read_file(record).c_str(), nullptr, 10);
        // Opened while the program runs: the handle keeps the process object alive, so the later
        // wait is about this process even if its id is reused.
        UniqueHandle drawer(OpenProcess(SYNCHRONIZE, FALSE, pid));
        ASSERT_TRUE(drawer) << "no Drawer process";
        // A wait of 0 ms only asks for the state; WAIT_TIMEOUT means that the program still runs,
        // so its end below comes after the kill.
        EXPECT_EQ(WaitForSingleObject(drawer.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // Killing the host closes its job, which ends the Drawer program.
        TerminateProcess(host.process.get(), 1);
        EXPECT_EQ(WaitForSingleObject(drawer.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
}

TEST(TestLaunchers, PrintTheFullExitCode) {
    TempFolder folder;
    for (const std::string& launcher :
         {std::string(QH_EXIT_CODE_LAUNCHER_EXE), std::string(QH_LIMITED_LAUNCHER_EXE)}) {
        SCOPED_TRACE(launcher);
        std::string out, err;
        // The launcher itself exits with 0 and prints the code of its child. 1066 does not fit in
        // a byte: cut to 8 bits it would be 42, so the test shows that the full value gets
        // through.
        EXPECT_EQ(run(launcher, "cmd.exe /c exit 1066", folder, &out, &err), 0u) << err;
        EXPECT_EQ(out, "1066\n");
        EXPECT_EQ(run(launcher, "\"" + kRelease + "\" --pipe", folder, &out, &err), 0u) << err;
        // The child's own output comes first, then its exit code 0 on a line of its own.
        EXPECT_EQ(out, pipe_of("org.quernhaven.QuernHaven") + "\n0\n");
    }
}

// The real idle time of an ordinary run; its own CTest entry runs it beside the others.
TEST(HostIdle, AnOrdinaryRunStopsByItself) {
    if (!std::getenv("QH_HOST_IDLE_TEST"))
        GTEST_SKIP() << "runs in the CTest entry host_tests.idle (five minutes of idle time)";
    TempFolder folder;
    Child host;
    ASSERT_TRUE(host.start(kRelease, "--state \"" + folder.file("state") + "\"", folder));
    ASSERT_TRUE(host.wait_for_output("Quern Haven is listening.\n")) << read_file(host.err);
    // The host must still run after 290 seconds, just short of five minutes, and then has 120 more
    // to stop, so an end between about 290 and 410 seconds passes. Code 0 marks an ordinary stop;
    // a timeout would give 99.
    EXPECT_EQ(WaitForSingleObject(host.process.get(), 290000), static_cast<DWORD>(WAIT_TIMEOUT))
        << "stopped before its quiet time";
    EXPECT_EQ(host.wait(120000), 0u);
}
