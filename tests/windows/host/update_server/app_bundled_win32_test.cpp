/*
 * These tests install, update, run and remove the Drawer app for one user, through
 * app_bundled_operation and against an update server whose archive they swap. The Install fixture
 * gives each test its own state folder, registry file and task folder, and replaces the Windows
 * task scheduler with a test engine. The results are read back from the places an install touches:
 * the version folder, the "current" file, the task XML, the pipe allowlist, the activations table
 * and the registry. The served archive and the function hooks are shared by all tests in the
 * process, so TearDown has to put them back.
 */
#include "common/registry_store.h"
#include "tests/common/temp_folder.h"
#include "tests/windows/host/update_server/update_fixture.h"
#include "windows/host/app_bundled.h"
#include "windows/host/app_bundled_steps_win32.h"
#include "windows/host/app_bundled_win32.h"
#include "windows/host/host_apps_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace {

namespace fs = std::filesystem;
using update_fixture::read_file;

// The lookup result is dereferenced at once, so the host's app table must list Drawer.
const HostAppEntry& drawer() {
    return *host_app_find("org.quernhaven.Drawer");
}

// The one file the server hands out for Drawer. Tests overwrite or delete it to choose what the
// next download brings.
std::string served_archive() {
    return update_fixture::served("apps\\Drawer\\windows-arm64.tar.gz");
}

// One user scope per test: its state folder and registry, the test task engine in a folder of
// its own, and the good Drawer archive on the server.
struct Install : ::testing::Test {
    TempFolder folder, tasks;
    HostState state;
    std::string sid = win_taken(win_current_user_sid());
    std::string app_folder;
    char message[1024] = "";

    // Runs before SetUp, so the state can be freed even when SetUp skips the test.
    Install() { host_state_init(state); }
    // A skip leaves before the engine is swapped and before the state has its paths, which is why
    // TearDown has a short way out.
    void SetUp() override {
        UPDATE_FIXTURE_REQUIRED();
        // Points the test engine at this test's folder, where task_xml() later looks for the
        // definition. A host process started by a test inherits the variable and so works on the
        // same tasks.
        SetEnvironmentVariableA("QH_TEST_TASKS", tasks.path.string().c_str());
        task_session_ops = &test_task_engine_ops;
        // The path strings are temporaries that end with the statement, so the state is given heap
        // copies.
        state.state_folder = _strdup(folder.path.string().c_str());
        state.registry_path = _strdup(folder.file("registry.qrwa").c_str());
        app_folder = app_bundled_folder(state.state_folder, drawer());
        serve("good");
    }
    void TearDown() override {
        if (IsSkipped()) {
            host_state_free(state);
            return;
        }
        // The task must be removed while the test engine is still selected. After the next line
        // the same call would go to the real scheduler.
        task_scheduler_op(task().c_str(), "remove", nullptr, nullptr);
        task_session_ops = &task_com_ops;
        app_pipe_listed = saved_listing;
        host_state_free(state);
        // A test may have left a bad archive or none at all on the server, and the next test
        // expects the good one.
        serve("good");
    }
    void serve(const char* archive) {
        if (update_fixture::folder().empty()) return;
        std::string from = update_fixture::file(std::string("archives\\") + archive + ".tar.gz");
        CopyFileA(from.c_str(), served_archive().c_str(), FALSE);
    }
    // Empties the message first, so that a text from an earlier call cannot be taken for the
    // answer of this one. It writes to the fixture's single buffer, so threads must call
    // app_bundled_operation with buffers of their own.
    bool run(const char* operation, const HostAppEntry& app = drawer()) {
        message[0] = '\0';
        return app_bundled_operation(state, app, operation, message, sizeof message);
    }
    std::string task() const { return app_bundled_task_name(false, drawer(), sid); }
    std::string pipe() const { return win_taken(pipe_user_name(drawer().identifier)); }
    // The file holds just the name of the version folder in use, so an update shows as a change of
    // this text.
    std::string current() const { return read_file(app_folder + "/current"); }
    // The order is whatever the file system gives, so callers compare counts or membership. The
    // iterator throws when the folder does not exist, so call this only while the app is
    // installed.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app_folder))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The task name starts with a backslash, which substr(1) drops to get a plain file name:
    // "\QuernHaven-Drawer-<sid>" is read from "QuernHaven-Drawer-<sid>.xml".
    std::string task_xml() const { return read_file(tasks.file(task().substr(1) + ".xml")); }
    bool backend_registered() const {
        RegistryModel model;
        std::string error;
        if (!registry_load(model, state.registry_path, false, error)) return false;
        // The answer is taken before the registry is closed, so that the found pointer is not used
        // afterwards. A registry that cannot be loaded counts as not registered.
        bool found = registry_backend_find(&model, drawer().identifier) != nullptr;
        registry_close(model, false, error);
        return found;
    }
    int task_state() const {
        int value = -1;
        HRESULT hr = task_scheduler_op(task().c_str(), "query", nullptr, &value);
        // A failed query returns its HRESULT, which is negative and so cannot equal a task state.
        return FAILED(hr) ? static_cast<int>(hr) : value;
    }
    // Captured when the fixture object is built, before a test body can replace the hook.
    AppPipeListed saved_listing = app_pipe_listed;
};

// True for exactly 16 lower-case hexadecimal digits, the form of a version folder's name. Upper
// case is refused.
bool hex16(const std::string& text) {
    if (text.size() != 16) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST_F(Install, DrawerLandsWithItsTaskRowsAndPipe) {
    ASSERT_TRUE(run("install")) << message;
    std::string version = current();
    EXPECT_TRUE(hex16(version)) << version;
    std::string program = app_folder + "/" + version + "/DrawerBackend.exe";
    EXPECT_TRUE(fs::is_regular_file(program));
    EXPECT_TRUE(fs::is_regular_file(app_folder + "/" + version + "/helper.dll"));
    // Only the version, "current" and the lock are left: no archive, no partial folder.
    for (const std::string& name : entries())
        EXPECT_TRUE(name == version || name == "current" || name == APP_INSTALL_LOCK) << name;

    EXPECT_EQ(task(), "\\QuernHaven-Drawer-" + sid);
    std::string xml = task_xml(), command, working, level;
    ASSERT_TRUE(task_xml_element_text(xml, "Command", command)) << xml;
    ASSERT_TRUE(task_xml_element_text(xml, "WorkingDirectory", working));
    ASSERT_TRUE(task_xml_element_text(xml, "RunLevel", level));
    // Compared as paths because the expected text mixes "/" with the backslashes of the temporary
    // folder, and a Windows path treats both as separators.
    EXPECT_EQ(fs::path(command), fs::path(program));
    EXPECT_EQ(fs::path(working), fs::path(app_folder + "/" + version));
    EXPECT_EQ(level, "LeastPrivilege");

    std::string lower = sid;
    // Lowers the copy in place. The pipe name carries the SID in lower case, while the task name
    // above keeps it as Windows gives it.
    CharLowerA(lower.data());
    EXPECT_EQ(pipe(), "\\\\.\\pipe\\org.quernhaven.drawer." + lower);
    EXPECT_TRUE(sshpub_pipe_allowlist_contains(pipe()));
    std::string activations =
        read_file(sshpub_base_folder(false) + "\\org.quernssh\\activations.tsv");
    // A row ties the pipe to the task to start, with a tab between them.
    EXPECT_NE(activations.find(pipe() + "\t" + task()), std::string::npos) << activations;
    EXPECT_TRUE(backend_registered());
}

// All cases run against the one install made here, so each also shows that the refusals before it
// did no harm. The refusals come from different stages: the content of the archive, the download,
// and the scope asked for.
TEST_F(Install, RefusalsLeaveThePreviousVersion) {
    ASSERT_TRUE(run("install")) << message;
    std::string version = current();
    std::string untrusted =
        "The Drawer download does not contain a program with a trusted Quern Haven signature.";
    struct Case {
        const char* archive; // null: none on the server
        const char* operation;
        const char* app;
        std::string message;
    } cases[] = {
        {"tampered", "updateApp", "org.quernhaven.Drawer", untrusted},
        {"other-top", "install", "org.quernhaven.Drawer", untrusted},
        {"unsigned-library", "install", "org.quernhaven.Drawer", untrusted},
        {nullptr, "install", "org.quernhaven.Drawer",
         "Failed to download Drawer from "
         "https://localhost/quern-haven/apps/Drawer/windows-arm64.tar.gz: The update server "
         "returned HTTP 404."},
        {"good", "installRoot", "org.quernhaven.Drawer",
         "Drawer cannot be installed with administrator privileges on Windows."},
        {"good", "installRoot", "org.quernhaven.Quill",
         "Install Quill as administrator from the Administrator card in Windows Localhost mode."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive ? c.archive : "none") + " " + c.operation + " " + c.app);
        if (c.archive)
            serve(c.archive);
        else
            DeleteFileA(served_archive().c_str());
        EXPECT_FALSE(run(c.operation, *host_app_find(c.app)));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(current(), version);
        std::vector<std::string> names = entries();
        // The version folder, "current" and the lock. A fourth name would be a leftover of the
        // refused download.
        EXPECT_EQ(names.size(), 3u);
        EXPECT_TRUE(fs::is_regular_file(app_folder + "/" + version + "/DrawerBackend.exe"));
    }
}

TEST_F(Install, CurrentWithADotCountsAsNotInstalled) {
    ASSERT_TRUE(run("install")) << message;
    std::string version = current();
    // Joined to the app's folder, ".." would lead out of it. The program lookup must answer with
    // an empty path, and writing the old name back shows that the content of the file alone
    // decided it.
    ASSERT_TRUE(file_write_atomic((app_folder + "/current").c_str(), "..", 2));
    EXPECT_EQ(win_taken(app_bundled_current_program(state.state_folder, drawer())), "");
    ASSERT_TRUE(
        file_write_atomic((app_folder + "/current").c_str(), version.data(), version.size()));
    EXPECT_NE(win_taken(app_bundled_current_program(state.state_folder, drawer())), "");
}

TEST_F(Install, UpdateOfARunningAppKeepsTheOldVersionUntilTheTaskNamesTheNew) {
    // Nothing is installed yet, so "run" has to install the app before it starts the task.
    ASSERT_TRUE(run("run")) << message;
    std::string first = current();
    EXPECT_EQ(task_state(), TASK_STATE_VALUE_RUNNING);
    // A registration the engine refuses: its disabled mark cannot be removed.
    fs::create_directories(tasks.file(task().substr(1) + ".off/blocker"));
    // The blocker makes the mark a folder with content, which cannot be deleted like a file. The
    // update thus fails at the task, after the new version has already been put in place.
    EXPECT_FALSE(run("updateApp"));
    // Only the start is compared, since the rest depends on the error Windows reports.
    EXPECT_EQ(std::string(message).rfind("Windows could not updateApp Drawer: ", 0), 0u) << message;
    // "current" already names the second version while the task still names the first. Both
    // folders must stay, or one of the two would point at nothing.
    std::string second = current();
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::is_regular_file(app_folder + "/" + first + "/DrawerBackend.exe"));
    EXPECT_TRUE(fs::is_regular_file(app_folder + "/" + second + "/DrawerBackend.exe"));
    // Once the task names the new program, the old versions go.
    fs::remove_all(tasks.file(task().substr(1) + ".off"));
    ASSERT_TRUE(run("updateApp")) << message;
    std::string third = current();
    EXPECT_FALSE(fs::exists(app_folder + "/" + first));
    EXPECT_FALSE(fs::exists(app_folder + "/" + second));
    EXPECT_TRUE(fs::is_regular_file(app_folder + "/" + third + "/DrawerBackend.exe"));
}

// Both calls must succeed, and one version folder must remain beside "current" and the lock. Each
// thread has its own message buffer, because run() would share one.
TEST_F(Install, TwoInstallsAtOnceEndWithAProgramInCurrent) {
    std::atomic<int> ok{0};
    char said[2][1024] = {};
    auto one = [&](int i) {
        if (app_bundled_operation(state, drawer(), "install", said[i], sizeof said[i])) ok++;
    };
    std::thread a(one, 0), b(one, 1);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 2) << said[0] << " / " << said[1];
    EXPECT_TRUE(fs::is_regular_file(app_folder + "/" + current() + "/DrawerBackend.exe"));
    EXPECT_EQ(entries().size(), 3u);
}

// An uninstall waits for an install that holds the app's lock, and then removes it all.
TEST_F(Install, UninstallWaitsForTheInstallLock) {
    ASSERT_TRUE(run("install")) << message;
    std::string lock_path = app_folder + "/install.lock";
    // Share mode 0 keeps every other open of the file failing until this handle is closed, just as
    // a running install would.
    UniqueHandle held(CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    std::atomic<bool> done{false};
    // Needs no atomic: the thread writes it before it ends, and it is read only after the join.
    bool removed = false;
    char own[1024] = {};
    std::thread uninstall([&] {
        removed = app_bundled_operation(state, drawer(), "uninstall", own, sizeof own);
        done = true;
    });
    // Gives the uninstall up to a second (20 times 50 ms) to finish wrongly, and stops early if it
    // does.
    for (int i = 0; i < 20 && !done; i++)
        Sleep(50);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(fs::is_regular_file(app_folder + "/" + current() + "/DrawerBackend.exe"));
    // Must come before the join, since the thread cannot end while the lock is held.
    held.reset();
    uninstall.join();
    EXPECT_TRUE(removed) << own;
    EXPECT_FALSE(fs::exists(app_folder));
}

// An update stops the app and waits for its pipe to vanish, but not forever. A pipe listed for
// 2000 ms must hold the update for at least that long. One listed for 1000000 ms must be given up
// after about 10 seconds, and the update still succeeds.
TEST_F(Install, StopWaitFollowsTheListedPipe) {
    ASSERT_TRUE(run("install")) << message;
    // Static, so that the lambda below can use both without a capture, which a plain function
    // pointer does not allow.
    static std::atomic<ULONGLONG> listed_until{0};
    static std::string wanted;
    wanted = app_bundled_pipe_leaf(pipe());
    app_pipe_listed = [](const std::string& leaf, bool& listed) {
        listed = app_bundled_name_equal(leaf, wanted) && GetTickCount64() < listed_until.load();
        return true;
    };
    struct Case {
        ULONGLONG listed_ms, at_least_ms, at_most_ms;
    } cases[] = {{2000, 2000, 6000}, {1000000, 10000, 14000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed_ms);
        ULONGLONG start = GetTickCount64();
        // Set right before the update, so that the listed time and the measured time share one
        // start.
        listed_until = start + c.listed_ms;
        ASSERT_TRUE(run("updateApp")) << message;
        ULONGLONG took = GetTickCount64() - start;
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LT(took, c.at_most_ms);
    }
}

TEST_F(Install, ControlVerbs) {
    ASSERT_TRUE(run("install")) << message;
    // Enabling also starts the app: the task must be running, not merely ready.
    ASSERT_TRUE(run("enable")) << message;
    EXPECT_EQ(task_state(), TASK_STATE_VALUE_RUNNING);
    ASSERT_TRUE(run("disable")) << message;
    EXPECT_EQ(task_state(), TASK_STATE_VALUE_DISABLED);
    // A task deleted by hand: the uninstall still removes rows, mapping and folder.
    ASSERT_TRUE(SUCCEEDED(task_scheduler_op(task().c_str(), "remove", nullptr, nullptr)));
    ASSERT_TRUE(run("uninstall")) << message;
    EXPECT_FALSE(backend_registered());
    EXPECT_FALSE(sshpub_pipe_allowlist_contains(pipe()));
    std::string activations =
        read_file(sshpub_base_folder(false) + "\\org.quernssh\\activations.tsv");
    EXPECT_EQ(activations.find(pipe()), std::string::npos) << activations;
    EXPECT_FALSE(fs::exists(app_folder));
}

// The host program at start-up: Drawer is registered but its version folder is gone, so it is
// fetched again; Gauge has neither rows nor a task and is left alone.
TEST_F(Install, StartupRepairsRegisteredAppsOnly) {
    ASSERT_TRUE(run("install")) << message;
    // "current", the registry rows and the task stay behind, so "current" now names a folder that
    // is missing and the program lookup gives an empty path.
    fs::remove_all(app_folder + "/" + current());
    std::string exe = QH_QUERNHAVEN_TEST_EXE;
    std::string line = "\"" + exe + "\" --state \"" + std::string(state.state_folder) + "\"";
    // Standard handles on NUL: what the host starts (tar.exe and its console) must not hold the
    // test's own output open after the host is ended.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle null(CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                  nullptr));
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    // Works only because the handle was opened as inheritable and CreateProcessA is told to pass
    // handles on.
    start.hStdInput = start.hStdOutput = start.hStdError = null.get();
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &start, &info));
    CloseHandle(info.hThread);
    bool repaired = false;
    // Asks every 100 ms for up to 60 seconds, as the repair includes a download and unpacking. The
    // loop ends with the first path that is not empty.
    for (ULONGLONG end = GetTickCount64() + 60000; !repaired && GetTickCount64() < end; Sleep(100))
        repaired = !win_taken(app_bundled_current_program(state.state_folder, drawer())).empty();
    TerminateProcess(info.hProcess, 0);
    // TerminateProcess returns before the process is gone. Waiting here keeps the host from still
    // using the folders when the fixture removes them.
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hProcess);
    EXPECT_TRUE(repaired) << read_file(std::string(state.state_folder) + "/daemon.log");
    const HostAppEntry& gauge = *host_app_find("org.quernhaven.Gauge");
    EXPECT_FALSE(fs::exists(app_bundled_folder(state.state_folder, gauge)));
}

} // namespace

namespace {

// In the administrator context only apps with an administrator install pass, and only for the
// administrator scope; nothing is fetched for a refused one.
TEST_F(Install, AdministratorContextScopes) {
    // Switches only this test's state, since each test builds its own.
    state.administrator = 1;
    struct Case {
        const char* app;
        const char* operation;
        const char* message;
    } cases[] = {
        {"org.quernhaven.Drawer", "installRoot",
         "Drawer cannot be installed with administrator privileges on Windows."},
        {"org.quernhaven.Drawer", "start",
         "Drawer cannot be installed with administrator privileges on Windows."},
        {"org.quernhaven.Quill", "install", "Install Quill for your user from the User card."},
        {"org.quernhaven.Quill", "run", "Install Quill for your user from the User card."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.app) + " " + c.operation);
        EXPECT_FALSE(run(c.operation, *host_app_find(c.app)));
        EXPECT_STREQ(message, c.message);
        // The text alone would not show that the refusal came early enough; the missing folder
        // shows that nothing was unpacked.
        EXPECT_FALSE(fs::exists(app_bundled_folder(state.state_folder, *host_app_find(c.app))));
    }
}

} // namespace
