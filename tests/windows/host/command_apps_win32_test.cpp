// Command apps on the test task engine: the create with its rows, files and runner task, the
// operations with their waits, the undo of a refused registration, and the backend statuses.
// The runner task starts a copy of this test binary, which then serves as the runner
// (CommandRunnerCopy below) and runs the script under Wine's real cmd.exe.
#include "pipe_client_win32.h"
#include "tests/common/temp_folder.h"
#include "windows/host/admin_apps_win32.h"
#include "windows/host/app_status_win32.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/host_main_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include "common/registry_frontend.h"
#include "common/registry_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

// Text that can't be converted becomes an empty string. The converted buffer belongs to the caller
// and is freed here once it has been copied.
std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

// A missing file reads as empty, which lets polling callers treat "not written yet" and "nothing
// in it" alike. Binary mode keeps CRLF visible to the comparisons.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests the condition before looking at the clock, so it is evaluated at least once and a
// condition that already holds costs no sleep. Between tries it sleeps 50 ms.
bool wait_for(const std::function<bool()>& done, DWORD ms = 30000) {
    ULONGLONG start = GetTickCount64();
    while (!done()) {
        if (GetTickCount64() - start > ms) return false;
        Sleep(50);
    }
    return true;
}

// Counts line feeds, so a last line still being written doesn't count and a missing file gives 0.
// The tests use it to see how often the task action has started.
size_t lines_in(const std::string& path) {
    std::string text = read_file(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Answer {
    bool ok;
    std::string message;
};

// Decodes the binary reply: bit 0 of the first word is success, then come the offset and length of
// the message. A short reply or a reference past its end becomes a failed answer with a marker
// text, so the test reports it instead of reading outside the buffer.
Answer answer_of(const ByteBuffer& reply) {
    if (reply.length < 28) return {false, "(short answer)"};
    uint32_t offset = bytebuf_load_u32(reply.data + 4), length = bytebuf_load_u32(reply.data + 8);
    if (uint64_t{offset} + length > reply.length) return {false, "(bad reference)"};
    return {(bytebuf_load_u32(reply.data) & 1) != 0,
            std::string(reinterpret_cast<const char*>(reply.data + offset), length)};
}

// Percent-encodes everything but letters, digits, '-', '.' and '_'. A line feed is 10, so its high
// half 0 and low half 10 give %0A; a backslash gives %5C. The loop uses unsigned char because a
// negative char would be an invalid index into hex and an invalid argument to isalnum.
std::string form_escape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

const std::string task_action = QH_TASK_ACTION_EXE;

// Gives each test its own state folder, task folder and HostState, and puts the test task engine
// in place of the real scheduler. The helpers take the host lock as a request handler would, so
// tests call them without holding it. Registry and task state are read back from the files and the
// engine, not from the HostState under test.
struct CommandAppsWin32 : ::testing::Test {
    // Declared first because state_folder and tasks are initialised from it; it is also destroyed
    // last, after everything that uses its path.
    TempFolder folder;
    std::string state_folder = folder.file("state");
    std::string tasks = folder.file("tasks");
    std::string sid = win_taken(win_current_user_sid());
    HostState s{};

    void SetUp() override {
        fs::create_directories(tasks);
        fs::create_directories(folder.file("program"));
        // Set in the environment, so child processes inherit it: a host program started by a test
        // then keeps its task files in this folder too.
        SetEnvironmentVariableA("QH_TEST_TASKS", tasks.c_str());
        // The runner task starts a copy of this binary: there it runs only the runner.
        SetEnvironmentVariableA("GTEST_FILTER", "CommandRunnerCopy.*");
        // A process-wide pointer. It has to be switched before the first task call, and TearDown
        // puts the real operations back.
        task_session_ops = &test_task_engine_ops;
        host_state_init(s);
        s.state_folder = _strdup(state_folder.c_str());
        s.registry_path = _strdup((state_folder + "/registry.qrwa").c_str());
        s.program_folder = _strdup(folder.file("program").c_str());
        ASSERT_TRUE(win_user_dir_ensure(s.state_folder));
    }
    void TearDown() override {
        // A failed case may leave runners behind: they go first, so no removal below times out.
        EXPECT_TRUE(test_task_engine_end_all(60000));
        // The order matters: the task paths are in the list, so tasks are removed before the list
        // is freed, and the test engine must still be installed, or the removals would go to the
        // real scheduler.
        for (CommandApp* app = s.command_apps; app; app = app->next)
            task_scheduler_op(app->task_path, "remove", nullptr, nullptr);
        command_apps_free(s);
        host_state_free(s);
        task_session_ops = &task_com_ops;
        SetEnvironmentVariableA("GTEST_FILTER", nullptr);
        SetEnvironmentVariableA("QH_TEST_TASKS", nullptr);
    }

    // Fills in the request by hand with an empty query, so the body alone supplies the fields. The
    // answer is copied into strings before the reply buffer is freed.
    Answer create(const std::string& body) {
        HttpRequest request{};
        request.query = _strdup("");
        bytebuf_append(request.body, body.data(), body.size());
        ByteBuffer reply;
        host_lock(s);
        command_app_create(reply, s, request);
        host_unlock(s);
        http_request_free(request);
        Answer out = answer_of(reply);
        bytebuf_free(reply);
        return out;
    }
    Answer create_tcp(const std::string& id, const std::string& commands, int port) {
        return create("name=" + id + "&identifier=" + id + "&command=" + form_escape(commands) +
                      "&frontendTransport=port&port=" + std::to_string(port));
    }
    // Looks up the app and runs the operation under one hold of the host lock, so the entry can't
    // vanish in between. For an operation that waits, the lock is expected to be free during the
    // wait and held again on return, since it is released here afterwards.
    Answer operate(const std::string& id, const char* op) {
        char message[1024] = "";
        host_lock(s);
        CommandApp* app = command_app_list_find(s.command_apps, app_id(id).c_str());
        bool ok = command_app_operation(s, app, op, message, sizeof message);
        host_unlock(s);
        return {ok, message};
    }
    static std::string app_id(const std::string& id) { return "org.quernhaven.command." + id; }
    // The path starts with a backslash, the scheduler's root folder. The test engine names its XML
    // file after the path without it, hence the substr(1) in the tests.
    std::string task_of(const std::string& id) const {
        return "\\QuernHaven-App-" + sid + "-" + app_id(id);
    }
    std::string command_file(const std::string& id, const char* file) const {
        return state_folder + "/commands/" + app_id(id) + "/" + file;
    }
    // True only if both the backend row and the command resource exist, so a half-written app
    // doesn't count. A registry that can't be loaded gives false as well. The resource bytes are
    // copied out before the model is closed; without a row they become an empty vector.
    bool registered(const std::string& id, std::vector<uint8_t>* resource = nullptr) {
        RegistryModel model;
        std::string error;
        if (!registry_load(model, s.registry_path, false, error)) return false;
        bool found = registry_backend_find(&model, app_id(id).c_str()) != nullptr;
        ResourceRow* row =
            registry_resource_find(&model, ("windows.command." + app_id(id)).c_str());
        if (resource) *resource = row ? row->data : std::vector<uint8_t>{};
        if (!row) found = false;
        // Closed without saving, as this only reads.
        registry_close(model, false, error);
        return found;
    }
    // Folds the outcome into one number: the task state, or the error code if the query failed.
    // Failure codes are negative as an int, so they can't be mistaken for a state.
    int task_state(const std::string& task) {
        int state = -1;
        HRESULT hr = task_scheduler_op(task.c_str(), "query", nullptr, &state);
        return FAILED(hr) ? static_cast<int>(hr) : state;
    }
    // Builds a row with nothing but ID and unit, the two values the cases vary, and asks for its
    // status under the host lock.
    std::string status(const std::string& backend_id, const char* unit, bool* running = nullptr,
                       bool* known = nullptr) {
        BackendRow row;
        row.service_id = backend_id;
        row.unit_name = unit;
        host_lock(s);
        std::string text = app_backend_status(s, row, running, known);
        host_unlock(s);
        return text;
    }
};

} // namespace

// Only in a copy started by a runner task: the copy is the runner and exits with its code.
TEST(CommandRunnerCopy, ServesAsTheRunner) {
    // Takes the arguments from the process itself, as a test body has no access to those of main.
    // The array is one block, released with LocalFree.
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    bool runner = false;
    for (int i = 1; args && i < count; i++)
        if (std::wcscmp(args[i], L"--run-command") == 0) runner = true;
    if (!runner) {
        LocalFree(args);
        GTEST_SKIP() << "only a runner task's copy of this binary runs the runner";
    }
    // Drops the program name, which host_main doesn't expect. Exiting here gives the task the
    // runner's own code; returning would let the test framework replace it with its pass or fail
    // result.
    std::exit(host_main(count - 1, args + 1));
}

TEST_F(CommandAppsWin32, CreateWritesRowsScriptAndTaskAndTheRunnerRunsIt) {
    // The script ends with code 3, yet the create succeeds: the answer is about setting the app
    // up, not about how its commands turn out.
    Answer created = create_tcp("hello", "echo hi\nexit /b 3", 18090);
    ASSERT_TRUE(created.ok) << created.message;
    EXPECT_EQ(created.message, "Created Windows app.");

    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, s.registry_path, false, error)) << error;
    const BackendRow* backend = registry_backend_find(&model, app_id("hello").c_str());
    ASSERT_NE(backend, nullptr);
    // The backend row has no display name; the name from the form belongs to the frontend row.
    EXPECT_EQ(backend->display_name, "");
    const FrontendRow* front = registry_frontend_find(&model, (app_id("hello") + ":main").c_str());
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->endpoint_kind, endpoint_kind_tcp);
    EXPECT_EQ(front->host, "127.0.0.1");
    EXPECT_EQ(front->port, 18090);
    EXPECT_EQ(front->scheme, 1);
    EXPECT_EQ(front->path, "/");
    registry_close(model, false, error);
    std::vector<uint8_t> resource;
    EXPECT_TRUE(registered("hello", &resource));
    // A lone 1 marks a command app for which no pipe was put on the allowlist.
    EXPECT_EQ(resource, std::vector<uint8_t>{1});

    EXPECT_EQ(read_file(command_file("hello", "run.cmd")),
              "@echo off\r\nchcp 65001 >nul\r\necho hi\r\nexit /b 3\r\n");
    ASSERT_NE(s.command_apps, nullptr);
    EXPECT_STREQ(s.command_apps->task_path, task_of("hello").c_str());
    std::string xml = read_file(tasks + "/" + task_of("hello").substr(1) + ".xml");
    std::string arguments;
    ASSERT_TRUE(task_xml_element_text(xml, "Arguments", arguments)) << xml;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(arguments.rfind("--run-command " + app_id("hello") + " --state ", 0), 0u)
        << arguments;

    // The engine started runner.exe, which ran the script under cmd.exe.
    EXPECT_TRUE(wait_for([&] {
        // The comparison is exact, so it also shows that neither the echoed commands nor the
        // output of chcp reach the log.
        return read_file(command_file("hello", "output.log")) == "hi\r\n";
    })) << read_file(command_file("hello", "output.log"));
}

TEST_F(CommandAppsWin32, OperationsWaitForTheRunnerAndUninstallRemovesEverything) {
    std::string record = folder.file("runs.txt");
    // The action is given 60 seconds, far longer than the steps take, so that stop and restart
    // meet a runner that is still busy.
    std::string commands = "\"" + task_action + "\" \"" + record + "\" 60000";
    ASSERT_TRUE(create_tcp("slow", commands, 18091).ok);
    std::string task = task_of("slow");
    // The recorded line proves that the script is under way. Without this wait, the stop could
    // come before the runner had started anything.
    ASSERT_TRUE(wait_for([&] { return lines_in(record) == 1; })) << read_file(record);

    Answer stopped = operate("slow", "stop");
    EXPECT_TRUE(stopped.ok) << stopped.message;
    // A successful stop must already have waited for the runner.
    EXPECT_TRUE(runner_wait_stopped(s.state_folder, app_id("slow").c_str()));
    EXPECT_NE(task_state(task), TASK_STATE_VALUE_RUNNING);

    Answer restarted = operate("slow", "restart");
    EXPECT_TRUE(restarted.ok) << restarted.message;
    // The second line comes from a new run, so restart did start the script again and not just
    // report success.
    EXPECT_TRUE(wait_for([&] { return lines_in(record) == 2; })) << read_file(record);

    // runner.exe held open by someone else: the deletions retry until it is let go.
    std::thread holder;
    {
        ASSERT_TRUE(operate("slow", "stop").ok);
        // Sharing only reads means that nobody can delete the file while this handle is open. The
        // app is stopped first, so this handle and not a running process is what blocks the
        // deletion.
        UniqueHandle exe(CreateFileW(wide(command_file("slow", "runner.exe")).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(exe);
        // Ownership passes to the thread, which closes the handle after 1.5 s; otherwise the end
        // of this block would close it at once.
        HANDLE raw = exe.release();
        holder = std::thread([raw] {
            Sleep(1500);
            CloseHandle(raw);
        });
    }
    // Tells the main thread whether the uninstall is still running. It is set after removed is
    // filled in, and removed itself is read only after the join.
    std::atomic<bool> done{false};
    Answer removed{};
    std::thread uninstall([&] {
        removed = operate("slow", "uninstall");
        done = true;
    });
    // Rows gone, files still in the way: the ID is not free until the uninstall has ended.
    bool rows_gone = wait_for([&] { return done || !registered("slow"); });
    Answer again{};
    // The create is tried only inside the gap between the removal of the rows and the end of the
    // uninstall. Outside it, the result would say nothing about the ID being held.
    if (rows_gone && !done) again = create_tcp("slow", "echo x", 18091);
    // Sampled before the join, because afterwards done is true in any case.
    bool raced = !done;
    uninstall.join();
    holder.join();
    // The held runner.exe kept the uninstall going past the removal of the rows.
    EXPECT_TRUE(raced);
    EXPECT_EQ(again.message, "That ID or named pipe is already registered.");
    EXPECT_TRUE(removed.ok) << removed.message;
    EXPECT_FALSE(registered("slow"));
    EXPECT_FALSE(fs::exists(state_folder + "/commands/" + app_id("slow")));
    EXPECT_EQ(task_state(task), static_cast<int>(TASK_HR_NOT_FOUND));
    EXPECT_EQ(s.command_apps, nullptr);
}

TEST_F(CommandAppsWin32, UninstallOfAPipeAppWhoseTaskWasDeletedByHand) {
    // The process ID keeps test runs going on at the same time from sharing a pipe name.
    const std::string pipe = "\\\\.\\pipe\\cmd-test-" + std::to_string(GetCurrentProcessId());
    // The allowlist isn't part of this test's temporary folder, so an entry from an earlier run
    // with the same process ID could remain. The resource value 3 expected below requires that
    // this create adds the entry itself.
    sshpub_pipe_allowlist_remove(pipe);
    Answer created = create("name=Piped&identifier=piped&command=exit&frontendTransport=namedPipe"
                            "&socketPath=" +
                            form_escape(pipe));
    ASSERT_TRUE(created.ok) << created.message;
    std::vector<uint8_t> resource;
    ASSERT_TRUE(registered("piped", &resource));
    EXPECT_EQ(resource, std::vector<uint8_t>{3}); // the host added the pipe to the allowlist
    EXPECT_TRUE(sshpub_pipe_allowlist_contains(pipe));

    // Lets the short script finish first, so the deletion by hand hits an idle task.
    ASSERT_TRUE(wait_for([&] { return task_state(task_of("piped")) != TASK_STATE_VALUE_RUNNING; }));
    ASSERT_TRUE(SUCCEEDED(task_scheduler_op(task_of("piped").c_str(), "remove", nullptr, nullptr)));
    // The task is already gone, and the uninstall must take that as done and go on to the rows,
    // the allowlist entry and the files.
    Answer removed = operate("piped", "uninstall");
    EXPECT_TRUE(removed.ok) << removed.message;
    EXPECT_FALSE(registered("piped"));
    EXPECT_FALSE(sshpub_pipe_allowlist_contains(pipe));
    EXPECT_FALSE(fs::exists(state_folder + "/commands/" + app_id("piped")));
}

TEST_F(CommandAppsWin32, ARefusedTaskRegistrationUndoesTheApp) {
    // A task already at the app's path: the create-only registration fails.
    std::string xml = task_xml_host(sid, "C:\\unused");
    ASSERT_TRUE(SUCCEEDED(
        task_scheduler_op(task_of("refused").c_str(), "register-core", xml.c_str(), nullptr)));
    Answer created = create_tcp("refused", "echo x", 18092);
    // Removed before the checks, because the refused app isn't in the list that TearDown walks,
    // and the second create at the end needs the path free.
    task_scheduler_op(task_of("refused").c_str(), "remove", nullptr, nullptr);
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.message.rfind("Windows could not register the app task: ", 0), 0u)
        << created.message;
    // The text must go on after the fixed prefix, so the user also gets the reason for the
    // refusal.
    EXPECT_GT(created.message.size(), std::strlen("Windows could not register the app task: "));
    EXPECT_FALSE(registered("refused"));
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, s.registry_path, false, error));
    EXPECT_EQ(registry_frontend_find(&model, (app_id("refused") + ":main").c_str()), nullptr);
    EXPECT_EQ(registry_resource_find(&model, ("windows.command." + app_id("refused")).c_str()),
              nullptr);
    registry_close(model, false, error);
    EXPECT_FALSE(fs::exists(command_file("refused", "run.cmd")));
    EXPECT_FALSE(fs::exists(command_file("refused", "runner.exe")));
    EXPECT_EQ(s.command_apps, nullptr);
    // The same ID is free again.
    EXPECT_TRUE(create_tcp("refused", "echo x", 18092).ok);
}

// A runner that keeps its lock: the stop gives up after 10 s, and the host lock is free for
// other requests all the while.
TEST_F(CommandAppsWin32, ARunnerThatKeepsItsLockTimesOutWithoutHoldingTheHostLock) {
    ASSERT_TRUE(create_tcp("stuck", "exit /b 0", 18093).ok);
    // The app's own runner has to be finished, or it would still hold the lock file that the test
    // wants to take next.
    ASSERT_TRUE(wait_for([&] { return task_state(task_of("stuck")) != TASK_STATE_VALUE_RUNNING; }));
    // Stands in for a stuck runner: while this handle is open, nobody else can open the file for
    // writing, which to the stop looks like a runner that is still alive.
    UniqueHandle lock(CreateFileW(wide(command_file("stuck", "runner.lock")).c_str(),
                                  GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, 0, nullptr));
    ASSERT_TRUE(lock);
    std::atomic<bool> done{false};
    Answer stopped{};
    std::thread op([&] {
        stopped = operate("stuck", "stop");
        done = true;
    });
    // Gives the operation time to reach its wait. A lock found free before the thread has even
    // begun would prove nothing.
    Sleep(500);
    bool free_meanwhile = false;
    while (!done && !free_meanwhile) {
        // Trying the lock keeps this thread from blocking if the operation holds it. A success
        // counts only if the operation hasn't finished yet, since the lock is naturally free
        // afterwards.
        if (TryEnterCriticalSection(&s.lock)) {
            free_meanwhile = !done;
            LeaveCriticalSection(&s.lock);
        }
        Sleep(20);
    }
    op.join();
    EXPECT_TRUE(free_meanwhile);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.message, "The command runner did not stop in time.");
}

TEST_F(CommandAppsWin32, BackendStatuses) {
    // A built-in app's task, running or not.
    std::string quill = "\\QuernHaven-Quill-" + sid;
    // The same definition is registered under two paths, but only the Quill task is started. One
    // should therefore report running and the other stopped, although their actions are identical.
    std::string action = "<Task version=\"1.2\" xmlns=\"" + std::string(TASK_XML_NAMESPACE) +
                         "\"><Principals><Principal id=\"User\"><UserId>" + sid +
                         "</UserId><LogonType>InteractiveToken</LogonType></Principal></"
                         "Principals><Actions Context=\"User\"><Exec><Command>" +
                         task_xml_escape(task_action) + "</Command><Arguments>" +
                         task_xml_escape("\"" + folder.file("quill.txt") + "\" 60000") +
                         "</Arguments></Exec></Actions></Task>";
    ASSERT_TRUE(
        SUCCEEDED(task_scheduler_op(quill.c_str(), "register-core", action.c_str(), nullptr)));
    std::string backend_task = "\\QuernHaven-Cmd-Test-Backend";
    ASSERT_TRUE(SUCCEEDED(
        task_scheduler_op(backend_task.c_str(), "register-core", action.c_str(), nullptr)));
    ASSERT_TRUE(SUCCEEDED(task_scheduler_op(quill.c_str(), "start", nullptr, nullptr)));

    // A built-in app is found by its ID and needs no unit. For other backends a unit that starts
    // with a backslash is a task path, and a missing task is still a known state. The host's own
    // ID is only "registered" even with a task path, as is a unit that isn't one.
    struct Case {
        const char* id;
        const char* unit;
        const char* text;
        bool running, known;
    } cases[] = {
        {"org.quernhaven.Quill", "", "running", true, true},
        {"org.quernhaven.Gauge", "", "stopped", false, true},
        {"my.backend", backend_task.c_str(), "stopped", false, true},
        {"my.gone", "\\QuernHaven-Cmd-Test-Missing", "task unavailable", false, true},
        {"org.quernhaven.QuernHaven", "\\QuernHaven-Cmd-Test-Backend", "registered", false, false},
        {"my.service", "my.service", "registered", false, false},
    };
    for (const Case& c : cases) {
        // Both start as the opposite of the expected value, so a status call that leaves one
        // unwritten fails the case.
        bool running = !c.running, known = !c.known;
        EXPECT_EQ(status(c.id, c.unit, &running, &known), c.text) << c.id;
        EXPECT_EQ(running, c.running) << c.id;
        EXPECT_EQ(known, c.known) << c.id;
    }

    // A task backend is read again only after a second; then the change wakes the waiters.
    ASSERT_TRUE(SUCCEEDED(task_scheduler_op(backend_task.c_str(), "start", nullptr, nullptr)));
    ULONGLONG asked = GetTickCount64();
    std::string soon = status("my.backend", backend_task.c_str());
    // The old answer is demanded only if the call came back within 500 ms. On a slow machine the
    // cached second may have run out, and "running" would then be right too.
    if (GetTickCount64() - asked < 500) {
        EXPECT_EQ(soon, "stopped");
    }
    uint64_t generation = s.generation;
    // 100 ms past the interval, so that the next call is certain to query the task again.
    Sleep(APP_STATUS_QUERY_INTERVAL_MS + 100);
    EXPECT_EQ(status("my.backend", backend_task.c_str()), "running");
    EXPECT_GT(s.generation, generation);
    task_scheduler_op(backend_task.c_str(), "remove", nullptr, nullptr);
    task_scheduler_op(quill.c_str(), "remove", nullptr, nullptr);
}

TEST_F(CommandAppsWin32, CommandAppStatusIsCachedForASecond) {
    std::string record = folder.file("runs.txt");
    ASSERT_TRUE(create_tcp("cached", "\"" + task_action + "\" \"" + record + "\" 60000", 18094).ok);
    ASSERT_TRUE(wait_for([&] { return lines_in(record) == 1; }));
    // The recorded line alone isn't enough: the engine must report the task as running before the
    // first status call stores that state.
    ASSERT_TRUE(
        wait_for([&] { return task_state(task_of("cached")) == TASK_STATE_VALUE_RUNNING; }));
    ASSERT_EQ(status(app_id("cached"), ""), "running");
    // Ended behind the host's back: the cached state holds until a second has passed.
    ULONGLONG ended = GetTickCount64();
    // Goes straight to the engine and not through operate(), so the host isn't told of the change.
    ASSERT_TRUE(SUCCEEDED(task_scheduler_op(task_of("cached").c_str(), "end", nullptr, nullptr)));
    std::string soon = status(app_id("cached"), "");
    if (GetTickCount64() - ended < 500) {
        EXPECT_EQ(soon, "running");
    }
    uint64_t generation = s.generation;
    Sleep(APP_STATUS_QUERY_INTERVAL_MS + 100);
    EXPECT_EQ(status(app_id("cached"), ""), "stopped");
    // The change noticed by the new query must raise the generation, or those waiting on it would
    // go on showing the old state.
    EXPECT_GT(s.generation, generation);
}

TEST_F(CommandAppsWin32, LoadFindsOnlyCommandApps) {
    ASSERT_TRUE(create_tcp("one", "exit", 18095).ok);
    {
        // Adds two backends that must be skipped: one with the command prefix but a two-byte
        // resource, and one without a resource. The registry is opened for writing and saved on
        // closing, before the load below reads it.
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, s.registry_path, true, error));
        const uint8_t two[2] = {1, 1};
        ASSERT_TRUE(
            registry_backend_upsert(model, "org.quernhaven.command.two", "", "", "", false));
        ASSERT_TRUE(
            registry_resource_put(model, "windows.command.org.quernhaven.command.two", two, 2));
        ASSERT_TRUE(registry_backend_upsert(model, "plain", "", "", "", false));
        ASSERT_TRUE(registry_close(model, true, error));
    }
    // A second state on the same files plays a restarted host. It knows nothing but the two paths,
    // so the identifier and the task path have to come out of the load itself.
    HostState fresh{};
    host_state_init(fresh);
    fresh.state_folder = _strdup(s.state_folder);
    fresh.registry_path = _strdup(s.registry_path);
    ASSERT_TRUE(command_apps_load(fresh));
    ASSERT_NE(fresh.command_apps, nullptr);
    EXPECT_STREQ(fresh.command_apps->identifier, app_id("one").c_str());
    EXPECT_STREQ(fresh.command_apps->task_path, task_of("one").c_str());
    EXPECT_EQ(fresh.command_apps->next, nullptr);
    command_apps_free(fresh);
    host_state_free(fresh);

    HostState missing{};
    host_state_init(missing);
    missing.state_folder = _strdup(folder.file("none").c_str());
    missing.registry_path = _strdup(folder.file("none/registry.qrwa").c_str());
    // No registry yet is an empty one.
    EXPECT_TRUE(command_apps_load(missing));
    EXPECT_EQ(missing.command_apps, nullptr);
    host_state_free(missing);
}

TEST_F(CommandAppsWin32, AdministratorAppOperations) {
    // These flags make the same fixture act as the administrator's host, which changes both the
    // form checks and the task name. They are set before the create for that reason.
    s.administrator = 1;
    s.writer = 1;
    const std::string pipe = "\\\\.\\pipe\\admin-demo.s-1-5-32-544";
    Answer created = create("name=Demo&identifier=admin-demo&command=exit&frontendTransport="
                            "namedPipe&scope=system&socketPath=" +
                            form_escape(pipe));
    ASSERT_TRUE(created.ok) << created.message;
    std::string admin_task = "\\QuernHaven-Admin-App-" + sid + "-" + app_id("admin-demo");
    EXPECT_STREQ(s.command_apps->task_path, admin_task.c_str());
    ASSERT_TRUE(wait_for([&] { return task_state(admin_task) != TASK_STATE_VALUE_RUNNING; }));
    // Empties the list in memory, so the operations below can't rely on the entry the create left
    // and have to find the app in the registry.
    command_apps_free(s);

    struct Case {
        std::string body;
        bool ok;
        const char* message;
    } cases[] = {
        {"serviceID=org.quernhaven.Quill&operation=start", false, ADMIN_MSG_UNSUPPORTED},
        // Built-in apps go to the bundled-app installer of the administrator scope.
        {"serviceID=org.quernhaven.Drawer&operation=installRoot", false,
         "Drawer cannot be installed with administrator privileges on Windows."},
        {"serviceID=" + app_id("admin-demo") + "&operation=stop", false, ADMIN_MSG_UNSUPPORTED},
        {"serviceID=" + app_id("absent") + "&operation=uninstall", false, ADMIN_MSG_NOT_INSTALLED},
        {"serviceID=" + app_id("admin-demo") + "&operation=uninstall", true, "Uninstalled."},
        {"serviceID=" + app_id("admin-demo") + "&operation=uninstall", false,
         ADMIN_MSG_NOT_INSTALLED},
    };
    // The cases run in sequence on one registry: the first uninstall succeeds, and its exact
    // repetition must then find nothing. The refused stop before them leaves the app in place.
    for (const Case& c : cases) {
        HttpRequest request{};
        request.query = _strdup("");
        bytebuf_append(request.body, c.body.data(), c.body.size());
        ByteBuffer reply;
        // Called without the host lock, unlike command_app_create in create().
        admin_app_operation(reply, s, request);
        Answer out = answer_of(reply);
        bytebuf_free(reply);
        http_request_free(request);
        EXPECT_EQ(out.ok, c.ok) << c.body;
        EXPECT_EQ(out.message, c.message) << c.body;
    }
    EXPECT_FALSE(registered("admin-demo"));
    EXPECT_EQ(task_state(admin_task), static_cast<int>(TASK_HR_NOT_FOUND));
}

// Setup stops the command apps of the default state folder first; a runner that keeps its
// lock fails it with the time-out.
TEST_F(CommandAppsWin32, SetupStopWaitsForTheRunners) {
    // The child gets no --state argument, so it works on the default folder under local
    // application data. That is why the test has to build its app there and not in the temporary
    // folder.
    std::string base = win_taken(win_known_folder(FOLDERID_LocalAppData));
    for (char& c : base)
        if (c == '\\') c = '/';
    std::string home = base + "/QuernHaven";
    std::string registry = home + "/registry.qrwa";
    std::string kept = registry + ".kept-by-test";
    std::error_code ignored;
    fs::create_directories(home);
    bool had = fs::exists(registry);
    // A registry that is already there is moved aside and put back at the end, so the child sees
    // only the app written here.
    if (had) fs::rename(registry, kept);
    {
        // Only rows are written, with neither a task nor a runner. The lock file taken below is
        // then the single thing that setup can be waiting for.
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, registry.c_str(), true, error)) << error;
        CommandAppPlan plan;
        plan.app_id = app_id("held");
        plan.frontend_id = plan.app_id + ":main";
        plan.resource_key = "windows.command." + plan.app_id;
        plan.name = "Held";
        plan.port = 18096;
        ASSERT_TRUE(command_app_rows_write(model, plan, false));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    std::string folder_of_app = home + "/commands/" + app_id("held");
    fs::create_directories(folder_of_app);
    std::string err = folder.file("setup.err");
    int code = -1;
    {
        // Held until the end of this block, thus for as long as the child runs, and let go before
        // the folder is deleted.
        UniqueHandle lock(CreateFileW(wide(folder_of_app + "/runner.lock").c_str(),
                                      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_ALWAYS, 0, nullptr));
        ASSERT_TRUE(lock);
        // The child can write to the error file only if the handle is marked inheritable here and
        // CreateProcessW is also told to pass handles on.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        UniqueHandle e(CreateFileW(wide(err).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        STARTUPINFOW startup{sizeof startup};
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = e.get();
        std::wstring command = wide("\"" + std::string(QH_QUERNHAVEN_TEST_EXE) + "\" --setup-stop");
        PROCESS_INFORMATION info{};
        // CreateProcessW may change the command line in place, so it gets the writable buffer of a
        // wstring and not a literal.
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &startup, &info));
        CloseHandle(info.hThread);
        UniqueHandle child(info.hProcess);
        EXPECT_EQ(WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
        // Preset to a value that setup isn't expected to return, so a failed query can't pass for
        // the exit code 1.
        DWORD status = 99;
        GetExitCodeProcess(child.get(), &status);
        code = static_cast<int>(status);
    }
    // The clean-up comes before the checks on the exit code and text, and failed deletions are
    // ignored.
    fs::remove_all(home + "/commands", ignored);
    fs::remove(registry, ignored);
    if (had) fs::rename(kept, registry);
    char timeout_text[512];
    // The expected text comes from the same error code through win_error_text, so the comparison
    // doesn't depend on the language of Windows.
    win_error_text(static_cast<unsigned long>(TASK_HR_TIMEOUT), timeout_text, sizeof timeout_text);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(read_file(err), std::string("Quern Haven task setup failed: ") + timeout_text + "\n");
}

// The scope's endpoint names list a command app's pipe while its runner runs, and leave it out
// once it has stopped.
TEST_F(CommandAppsWin32, EndpointNamesFollowTheCommandAppState) {
    const std::string pipe = "\\\\.\\pipe\\cmd-names-" + std::to_string(GetCurrentProcessId());
    // This file belongs to the scope and not to the fixture's folder, so it may hold other names;
    // the checks look only for this test's pipe.
    std::string names = sshpub_base_folder(true) + "/QuernSSH/endpoints.d/quernhaven";
    std::string record = folder.file("runs.txt");
    std::string commands = "\"" + task_action + "\" \"" + record + "\" 60000";
    ASSERT_TRUE(create("name=Named&identifier=named&command=" + form_escape(commands) +
                       "&frontendTransport=namedPipe&socketPath=" + form_escape(pipe))
                    .ok);
    ASSERT_TRUE(wait_for([&] { return task_state(task_of("named")) == TASK_STATE_VALUE_RUNNING; }));
    auto publish = [&] {
        host_lock(s);
        // A zero query time makes the cached state out of date. Without it, a sync within a second
        // of the stop could still see the app as running and list its pipe.
        for (CommandApp* app = s.command_apps; app; app = app->next)
            app->last_query_ms = 0;
        bool ok = sshpub_pipe_allowlist_sync(s);
        host_unlock(s);
        return ok;
    };
    ASSERT_TRUE(publish());
    // Looks for the complete line, while the check after the stop looks for the bare name, so no
    // entry of another form may remain either.
    EXPECT_NE(read_file(names).find("pipe " + pipe + "\n"), std::string::npos) << read_file(names);
    ASSERT_TRUE(operate("named", "stop").ok);
    ASSERT_TRUE(publish());
    EXPECT_EQ(read_file(names).find(pipe), std::string::npos) << read_file(names);
}

// The host program itself: POST /api/create on its HTTP pipe makes the app, and the runner
// task starts the host's own copy, runner.exe, which runs the script.
TEST_F(CommandAppsWin32, CreateThroughTheHostsHttpPipe) {
    std::string out = folder.file("host.out");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle o(CreateFileW(wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    STARTUPINFOW startup{sizeof startup};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = o.get();
    startup.hStdError = o.get();
    // This host has its own state folder and keeps its own app list; the fixture's HostState never
    // learns of the app made here.
    std::string host_state = folder.file("host-state");
    std::wstring command =
        wide("\"" + std::string(QH_QUERNHAVEN_TEST_EXE) + "\" --state \"" + host_state + "\"");
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &info));
    CloseHandle(info.hThread);
    UniqueHandle host(info.hProcess);
    // The pipe can't be opened before the host has created it, so the test waits until the output
    // says that it is listening.
    ASSERT_TRUE(wait_for([&] { return read_file(out).find("listening") != std::string::npos; }))
        << read_file(out);

    std::string body = "name=Hello&identifier=hello&port=18090&frontendTransport=port&command=" +
                       form_escape("echo hi\nexit /b 3");
    UniqueHandle pipe =
        test_pipe_open(wide(win_taken(pipe_user_name("org.quernhaven.QuernHaven"))));
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(
        test_pipe_write(pipe.get(), "POST /api/create HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
    // The reply is searched for the message instead of being decoded, as it still has its HTTP
    // header in front.
    std::string reply = test_pipe_read_all(pipe.get());
    EXPECT_NE(reply.find("Created Windows app."), std::string::npos) << reply;

    std::string app_folder = host_state + "/commands/" + app_id("hello");
    EXPECT_TRUE(wait_for([&] { return read_file(app_folder + "/output.log") == "hi\r\n"; }))
        << read_file(app_folder + "/output.log");
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, (host_state + "/registry.qrwa").c_str(), false, error));
    const FrontendRow* front = registry_frontend_find(&model, (app_id("hello") + ":main").c_str());
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->port, 18090);
    ResourceRow* resource =
        registry_resource_find(&model, ("windows.command." + app_id("hello")).c_str());
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->data, std::vector<uint8_t>{1});
    registry_close(model, false, error);
    // The file is in the fixture's folder because the host inherited QH_TEST_TASKS.
    EXPECT_TRUE(fs::exists(tasks + "/" + task_of("hello").substr(1) + ".xml"));

    // Done by hand, since TearDown removes only tasks in the fixture's list and this app isn't in
    // it.
    task_scheduler_op(task_of("hello").c_str(), "remove", nullptr, nullptr);
    TerminateProcess(host.get(), 0);
    // TerminateProcess doesn't wait for the end of the process; without this wait, the host could
    // still have files open when the temporary folder is removed.
    WaitForSingleObject(host.get(), 10000);
}
