/*
 * Runs the verbs of task_scheduler_op, such as register, run and stop, against the system's
 * scheduler and against a test engine that works in a folder. The pointer task_session_ops picks
 * the table of session calls, and each fixture sets it before its first call. The engine tests
 * judge a verb by its HRESULT, by the state a following query gives and by the process ids that
 * started actions write to runs.txt. Actions write these a little after their start, so the tests
 * poll that file. The pointer and the QH_TEST_TASKS variable belong to the whole process, so tests
 * sharing a process must not overlap.
 */
#include "tests/common/temp_folder.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/task_xml.h"
#include "windows/host/test_task_engine_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// A file that doesn't exist yet reads as empty, so before the first run pids_in finds no ids.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ids stay in the file after their process ends, so the size of the result counts all starts since
// the file was last deleted, not the processes alive now.
std::vector<DWORD> pids_in(const std::string& path) {
    std::istringstream in(read_file(path));
    std::vector<DWORD> pids;
    DWORD pid;
    while (in >> pid)
        pids.push_back(pid);
    return pids;
}

// Folds both results into one int. A failed HRESULT is negative and the task states are not, so
// they can't be confused, but a caller has to cast the expected HRESULT to int.
int query(const char* path) {
    int state = -1;
    HRESULT hr = task_scheduler_op(path, "query", nullptr, &state);
    return FAILED(hr) ? static_cast<int>(hr) : state;
}

// Real COM against the system's scheduler; the table is put back whatever a test does.
struct OnSystemScheduler : ::testing::Test {
    void SetUp() override { task_session_ops = &task_com_ops; }
    // The session calls alone need the caller's COM, as task_scheduler_op gives its own.
    void remove_alone(const std::string& path) {
        // This call goes around task_scheduler_op, so the thread has to join COM here first, and
        // it leaves only after the session is closed.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        TaskSession* session = nullptr;
        wchar_t* wide = win_utf8_to_wide(path.c_str());
        EXPECT_EQ(task_com_ops.open(&session), S_OK);
        // When open fails the session stays null; the remove is skipped, but the path is still
        // freed and COM is still left.
        if (session) {
            EXPECT_EQ(task_com_ops.remove(session, wide), S_OK);
        }
        task_com_ops.close(session);
        std::free(wide);
        CoUninitialize();
    }
};

// Every test of the engine has its own task folder and an action that records its runs.
struct OnTestEngine : ::testing::Test {
    // The engine's own files, calls.log and one XML file per task, land in this folder next to the
    // record of runs.
    TempFolder folder;
    std::string record = folder.file("runs.txt");
    // The folder has to be in the environment before a call reaches the engine.
    void SetUp() override {
        SetEnvironmentVariableA("QH_TEST_TASKS", folder.path.string().c_str());
        task_session_ops = &test_task_engine_ops;
    }
    // The order matters: the tasks are removed while the table and the folder still point to the
    // test engine. With the table put back first, the removes would go to the system's scheduler.
    // Their results are ignored, since a test may not have registered both tasks.
    void TearDown() override {
        for (const char* path : {"\\QuernHaven-T", "\\QuernHaven-Admin-T"})
            task_scheduler_op(path, "remove", nullptr, nullptr);
        task_session_ops = &task_com_ops;
        SetEnvironmentVariableA("QH_TEST_TASKS", nullptr);
    }
    // The extra text goes in unescaped right after the quoted record path, so it has to start with
    // a space, as in " 100". The triggers are raw XML too. IgnoreNew is the policy under which a
    // second run starts nothing while the first is alive.
    std::string xml(bool enabled, const char* extra = "", const std::string& triggers = "") const {
        std::string sid = win_taken(win_current_user_sid());
        return std::string("<Task version=\"1.2\" xmlns=\"") + TASK_XML_NAMESPACE +
               "\"><Principals><Principal id=\"User\"><UserId>" + sid +
               "</UserId></Principal></Principals>" + triggers +
               "<Settings><MultipleInstancesPolicy>IgnoreNew"
               "</MultipleInstancesPolicy><Enabled>" +
               (enabled ? "true" : "false") +
               "</Enabled></Settings><Actions Context=\"User\"><Exec><Command>" +
               task_xml_escape(QH_TASK_ACTION_EXE) + "</Command><Arguments>\"" +
               task_xml_escape(record) + "\"" + extra + "</Arguments></Exec></Actions></Task>";
    }
};

} // namespace

TEST_F(OnSystemScheduler, RegisterQueryReplaceAndDelete) {
    std::string sid = win_taken(win_current_user_sid());
    ASSERT_FALSE(sid.empty());
    TempFolder folder;
    // The user's SID in the name keeps the task apart from those of other users on the same
    // machine.
    std::string path = "\\QuernHaven-" + sid;
    std::string host = task_xml_host(sid, folder.path.string());
    ASSERT_EQ(task_scheduler_op(path.c_str(), "register-core", host.c_str(), nullptr), S_OK);
    EXPECT_EQ(query(path.c_str()), TASK_STATE_VALUE_READY);
    // A plain register only creates, so the existing task makes it fail; register-core then
    // replaces the same task with another definition.
    EXPECT_EQ(task_scheduler_op(path.c_str(), "register", host.c_str(), nullptr), TASK_HR_EXISTS);
    std::string other = task_xml_host(sid, folder.file("other"));
    EXPECT_EQ(task_scheduler_op(path.c_str(), "register-core", other.c_str(), nullptr), S_OK);

    int state = 77;
    EXPECT_EQ(task_scheduler_op("\\QuernHaven-missing", "query", nullptr, &state),
              TASK_HR_NOT_FOUND);
    // A failed query leaves the caller's state as it was.
    EXPECT_EQ(state, 77);

    // The delete phase alone: the scheduler answers the stop of every deleting verb with
    // E_NOTIMPL here, so the verbs themselves are exercised on the test engine.
    remove_alone(path);
    EXPECT_EQ(query(path.c_str()), static_cast<int>(TASK_HR_NOT_FOUND));

    // An administrator task carries the administrators' descriptor and 0x10.
    std::string admin = "\\QuernHaven-Admin-Quill-" + sid;
    std::string app =
        task_xml_app(sid, folder.file("QuillBackend.exe"), folder.path.string(), true);
    // A plain register succeeds only if no task of this name is left from an earlier run.
    ASSERT_EQ(task_scheduler_op(admin.c_str(), "register", app.c_str(), nullptr), S_OK);
    EXPECT_EQ(query(admin.c_str()), TASK_STATE_VALUE_READY);
    remove_alone(admin);
    EXPECT_EQ(query(admin.c_str()), static_cast<int>(TASK_HR_NOT_FOUND));
}

TEST(TaskScheduler, AdministratorTaskDescriptorTakesEffect) {
    GTEST_SKIP() << "Wine keeps no descriptor on a registered task; only Windows shows its effect";
}

TEST_F(OnTestEngine, RegistrationIsCreateOnlyOrReplacesAndRefusesBadXml) {
    std::string text = xml(true);
    EXPECT_EQ(task_scheduler_op("\\QuernHaven-T", "register", text.c_str(), nullptr), S_OK);
    EXPECT_EQ(task_scheduler_op("\\QuernHaven-T", "register", text.c_str(), nullptr),
              TASK_HR_EXISTS);
    std::string off = xml(false);
    EXPECT_EQ(task_scheduler_op("\\QuernHaven-T", "register-core", off.c_str(), nullptr), S_OK);
    EXPECT_EQ(query("\\QuernHaven-T"), TASK_STATE_VALUE_DISABLED);
    // The refused register above left no trace, and the replacement is stored exactly as it was
    // passed.
    EXPECT_EQ(read_file(folder.file("QuernHaven-T.xml")), off);
    EXPECT_EQ(task_scheduler_op("\\QuernHaven-T", "register-core", "<Task>&</Task>", nullptr),
              TEST_TASK_HR_MALFORMED);
    EXPECT_EQ(task_scheduler_op("\\QuernHaven-Admin-T", "register", text.c_str(), nullptr), S_OK);
    std::string calls = read_file(folder.file("calls.log"));
    // The log shows how each registration reached the engine. 18 is 2, create only, plus 0x10. In
    // the administrator task's descriptor the administrators own the task and the user may only
    // read and run it. The texts stop at S-1-5- because the rest of the SID differs between users.
    EXPECT_NE(calls.find("register \\QuernHaven-Admin-T 18 O:BAG:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)"
                         "(A;;GRGX;;;S-1-5-"),
              std::string::npos)
        << calls;
    // An ordinary register passes no descriptor, logged as a dash.
    EXPECT_NE(calls.find("register \\QuernHaven-T 2 -\n"), std::string::npos) << calls;
    // 22 is 6, create or update, plus 0x10, which is why register-core can replace. Here the user
    // gets full access.
    EXPECT_NE(calls.find("register \\QuernHaven-T 22 D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GA;;;S-1-5-"),
              std::string::npos)
        << calls;
}

TEST_F(OnTestEngine, VerbPhases) {
    // One verb and what must hold after it. The states used are 1 for disabled, 3 for ready and 4
    // for running.
    struct Step {
        const char* verb;
        HRESULT want;
        int state_after;   // -1: not found
        // Counted from the start of the case, not per verb. The administrator case goes 1 after
        // run, still 1 after stop and 2 after the second run.
        size_t runs_after; // processes started so far
    };
    struct Case {
        const char* name;
        const char* path;
        bool enabled;
        std::vector<Step> steps;
    } cases[] = {
        {"start enables and runs", "\\QuernHaven-T", false, {{"start", S_OK, 4, 1}}},
        {"run starts no second instance",
         "\\QuernHaven-T",
         true,
         {{"run", S_OK, 4, 1}, {"run", S_OK, 4, 1}}},
        {"stop of an idle task disables it; start brings it back",
         "\\QuernHaven-T",
         true,
         {{"stop", S_OK, 1, 0}, {"run", TASK_HR_DISABLED, 1, 0}, {"start", S_OK, 4, 1}}},
        {"stop of a running task ends and disables it",
         "\\QuernHaven-T",
         true,
         {{"run", S_OK, 4, 1}, {"stop", S_OK, 1, 1}}},
        {"an administrator task is never disabled by stop",
         "\\QuernHaven-Admin-T",
         true,
         {{"run", S_OK, 4, 1}, {"stop", S_OK, 3, 1}, {"run", S_OK, 4, 2}}},
        {"end stops and waits without disabling",
         "\\QuernHaven-T",
         true,
         {{"run", S_OK, 4, 1}, {"end", S_OK, 3, 1}}},
        {"rerun stops, waits and runs again",
         "\\QuernHaven-T",
         true,
         {{"run", S_OK, 4, 1}, {"rerun", S_OK, 4, 2}}},
        {"restart disables, stops, enables and runs",
         "\\QuernHaven-T",
         true,
         {{"run", S_OK, 4, 1}, {"restart", S_OK, 4, 2}}},
        {"enable", "\\QuernHaven-T", false, {{"enable", S_OK, 3, 0}}},
        {"remove deletes a running task",
         "\\QuernHaven-T",
         true,
         {{"run", S_OK, 4, 1}, {"remove", S_OK, -1, 1}}},
        {"uninstall deletes", "\\QuernHaven-T", true, {{"uninstall", S_OK, -1, 0}}},
        {"a missing task is not found",
         "\\QuernHaven-none",
         true,
         {{"start", TASK_HR_NOT_FOUND, -1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the count of runs again from zero for this case.
        DeleteFileA(record.c_str());
        std::string text = xml(c.enabled);
        // The missing task is the one that must not be registered first.
        if (std::string(c.path) != "\\QuernHaven-none") {
            ASSERT_EQ(task_scheduler_op(c.path, "register-core", text.c_str(), nullptr), S_OK);
        }
        std::vector<DWORD> before;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.verb);
            // The processes running before a stopping verb must be gone after it.
            std::vector<UniqueHandle> running;
            // The handles are opened before the verb because they keep naming the same processes
            // after these exit, when an id could already be in use again. An id whose process is
            // already gone gives a null handle, skipped below.
            for (DWORD pid : pids_in(record))
                running.emplace_back(OpenProcess(SYNCHRONIZE, FALSE, pid));
            HRESULT hr = task_scheduler_op(c.path, step.verb, nullptr, nullptr);
            EXPECT_EQ(hr, step.want);
            // Asked once and without polling: a verb has to return with the task already in its
            // final state.
            int state = query(c.path);
            EXPECT_EQ(state, step.state_after == -1 ? static_cast<int>(TASK_HR_NOT_FOUND)
                                                    : step.state_after);
            // A started action records itself a moment after its start.
            for (int i = 0; i < 100 && pids_in(record).size() < step.runs_after; i++)
                Sleep(20);
            // The wait above gives up after about two seconds. It ends once enough runs are
            // recorded, and this exact comparison also catches one too many.
            EXPECT_EQ(pids_in(record).size(), step.runs_after);
            std::string verb = step.verb;
            bool stops = verb == "stop" || verb == "end" || verb == "rerun" || verb == "restart" ||
                         verb == "remove" || verb == "uninstall";
            if (stops && SUCCEEDED(hr))
                for (UniqueHandle& process : running)
                    if (process) {
                        // A timeout of 0 doesn't wait, it only asks whether the process has ended.
                        // So the verb itself has to wait for the end before it reports success.
                        EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
                    }
        }
        // Ends what the case left running, so the next case doesn't meet a live instance. For a
        // task that is already gone the failure is ignored.
        task_scheduler_op(c.path, "remove", nullptr, nullptr);
    }
}

TEST_F(OnTestEngine, AnActionThatOutlivesItsStopTimesOut) {
    std::string text = xml(true, " 600000 linger");
    ASSERT_EQ(task_scheduler_op("\\QuernHaven-T", "register-core", text.c_str(), nullptr), S_OK);
    ASSERT_EQ(task_scheduler_op("\\QuernHaven-T", "run", nullptr, nullptr), S_OK);
    // With this argument one run records two process ids. Both have to be known before the stop,
    // as the loop below ends them by id.
    for (int i = 0; i < 100 && pids_in(record).size() < 2; i++)
        Sleep(20);
    ASSERT_EQ(pids_in(record).size(), 2u);
    EXPECT_EQ(task_scheduler_op("\\QuernHaven-T", "stop", nullptr, nullptr), TASK_HR_TIMEOUT);
    // The task still counts as running because its processes outlived the stop.
    EXPECT_EQ(query("\\QuernHaven-T"), TASK_STATE_VALUE_RUNNING);
    for (DWORD pid : pids_in(record)) {
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        // Nothing else would end these processes soon, and while they live the state can't leave
        // running. Each gets up to five seconds to go.
        if (process) TerminateProcess(process.get(), 1);
        if (process) WaitForSingleObject(process.get(), 5000);
    }
    // The stop disabled the ordinary task before it timed out; it stays so.
    for (int i = 0; i < 100 && query("\\QuernHaven-T") == TASK_STATE_VALUE_RUNNING; i++)
        Sleep(50);
    EXPECT_EQ(query("\\QuernHaven-T"), TASK_STATE_VALUE_DISABLED);
}

TEST_F(OnTestEngine, ATimeTriggerRunsOnceItsTimeHasCome) {
    struct Case {
        // Two times long past, one without and one with the UTC mark, have to fire once each; one
        // far ahead must not fire.
        const char* boundary;
        size_t runs;
    } cases[] = {
        {"2000-01-01T00:00:00", 1}, {"2000-01-01T00:00:00Z", 1}, {"2999-01-01T00:00:00Z", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boundary);
        DeleteFileA(record.c_str());
        std::string text = xml(true, " 100",
                               std::string("<Triggers><TimeTrigger><StartBoundary>") + c.boundary +
                                   "</StartBoundary></TimeTrigger></Triggers>");
        ASSERT_EQ(task_scheduler_op("\\QuernHaven-T", "register-core", text.c_str(), nullptr),
                  S_OK);
        // Any later call of the engine fires what is due; a second one fires nothing more.
        query("\\QuernHaven-T");
        query("\\QuernHaven-T");
        for (int i = 0; i < 100 && pids_in(record).size() < c.runs; i++)
            Sleep(20);
        // Gives an unwanted run time to record itself. The future case needs this most: it expects
        // 0 runs, so the loop above ends at once.
        Sleep(200);
        EXPECT_EQ(pids_in(record).size(), c.runs);
        task_scheduler_op("\\QuernHaven-T", "remove", nullptr, nullptr);
    }
}
