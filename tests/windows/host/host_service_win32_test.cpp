// QuernHaven.exe under the system's service manager: the status reports of a run, the stop
// control, the service name in either order of the options, and a failed start-up.
#include "tests/common/temp_folder.h"
#include "windows/host/win_util_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <windows.h>

namespace {

std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    // A null result becomes an empty string, and free accepts null.
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

// The service manager starts programs by their Windows path.
std::string windows_path(const std::string& path) {
    // A path that starts with a slash is taken from the root of drive Z, so "/tmp/a" becomes
    // "Z:\tmp\a"; other paths pass unchanged.
    if (path.empty() || path[0] != '/') return path;
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// Owns one registered service for the length of a test: create registers it, the test starts it,
// wait_for follows its state, and the destructor stops and deletes it.
struct Service {
    SC_HANDLE manager = nullptr, service = nullptr;
    // The distinct reports in the order they were seen; after a successful wait_for the last one
    // has the awaited state.
    std::vector<SERVICE_STATUS> seen;
    // If the second step fails the manager handle stays open, and the destructor closes it.
    bool create(const std::string& name, const std::string& args) {
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager) return false;
        // The options are part of the registered command line, so the start needs no arguments;
        // the quotes keep a program path with spaces whole.
        std::wstring command = wide("\"" + windows_path(QH_QUERNHAVEN_EXE) + "\" " + args);
        service =
            CreateServiceW(manager, wide(name).c_str(), wide(name).c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        return service != nullptr;
    }
    // Polls until the state is reached, keeping every report that differs from the last.
    bool wait_for(DWORD state, DWORD ms = 30000) {
        // The 2 ms pause is short so that brief pending states are likely to be caught.
        for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; Sleep(2)) {
            SERVICE_STATUS status{};
            if (!QueryServiceStatus(service, &status)) return false;
            // Only the state and the checkpoint are compared, so a report that differs in another
            // field alone is not kept.
            if (seen.empty() || seen.back().dwCurrentState != status.dwCurrentState ||
                seen.back().dwCheckPoint != status.dwCheckPoint)
                seen.push_back(status);
            if (status.dwCurrentState == state) return true;
        }
        return false;
    }
    ~Service() {
        if (service) {
            SERVICE_STATUS status{};
            // For a service that has already stopped or never started the control fails, and the
            // wait then returns at the first query.
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            wait_for(SERVICE_STOPPED, 20000);
            // This only marks the service for deletion; the entry goes once it has stopped and all
            // handles to it are closed, so the close must follow.
            DeleteService(service);
            CloseServiceHandle(service);
        }
        if (manager) CloseServiceHandle(manager);
    }
};

} // namespace

TEST(HostService, RunsUnderItsNameAndStopsOnTheControl) {
    TempFolder folder;
    std::string state = windows_path(folder.file("state"));
    // The first two rows swap the options, and the third gives no service name and is registered
    // as "QuernHaven". All rows share one state folder, which works because each Service stops its
    // host before the next round.
    struct Case {
        const char* name;
        std::string args;
    } cases[] = {
        {"QhServiceA", "--service-name QhServiceA --service --state \"" + state + "\""},
        {"QhServiceB", "--service --service-name QhServiceB --state \"" + state + "\""},
        {"QuernHaven", "--service --state \"" + state + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Service s;
        ASSERT_TRUE(s.create(c.name, c.args)) << GetLastError();
        ASSERT_TRUE(StartServiceW(s.service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(s.wait_for(SERVICE_RUNNING));
        for (const SERVICE_STATUS& status : s.seen) {
            EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
            // Polling can miss the pending state altogether, so its values are checked only where
            // it was seen.
            if (status.dwCurrentState == SERVICE_START_PENDING) {
                EXPECT_EQ(status.dwCheckPoint, 1u);
                EXPECT_EQ(status.dwWaitHint, 20000u);
            }
        }
        SERVICE_STATUS running = s.seen.back();
        // 5 is SERVICE_ACCEPT_STOP (1) plus SERVICE_ACCEPT_SHUTDOWN (4).
        EXPECT_EQ(running.dwControlsAccepted, 5u);
        EXPECT_EQ(running.dwCheckPoint, 0u);
        EXPECT_EQ(running.dwWin32ExitCode, 0u);

        SERVICE_STATUS answer{};
        ASSERT_TRUE(ControlService(s.service, SERVICE_CONTROL_STOP, &answer)) << GetLastError();
        // This is the status returned with the control itself, so the host must report the pending
        // stop while it handles the control, not some time afterwards.
        EXPECT_EQ(answer.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
        EXPECT_EQ(answer.dwCheckPoint, 1u);
        EXPECT_EQ(answer.dwWaitHint, 20000u);
        ASSERT_TRUE(s.wait_for(SERVICE_STOPPED));
        EXPECT_EQ(s.seen.back().dwWin32ExitCode, 0u);
        // A stopped service accepts no controls, so the 5 from the running state has to be
        // cleared.
        EXPECT_EQ(s.seen.back().dwControlsAccepted, 0u);
    }
}

TEST(HostService, AFailedStartUpStopsWithTheServiceError) {
    TempFolder folder;
    std::string file = folder.file("state-file");
    // A file where the state folder should be makes the start-up fail.
    std::ofstream(file) << "x";
    Service s;
    ASSERT_TRUE(s.create("QhServiceFail", "--service-name QhServiceFail --service --state \"" +
                                              windows_path(file) + "\""));
    ASSERT_TRUE(StartServiceW(s.service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(s.wait_for(SERVICE_STOPPED));
    // 1066 is ERROR_SERVICE_SPECIFIC_ERROR, which says that the actual code is in
    // dwServiceSpecificExitCode; that field is not checked here.
    EXPECT_EQ(s.seen.back().dwWin32ExitCode, 1066u);
}

TEST(HostService, AStopEndsTheDrawerProgram) {
    TempFolder folder;
    std::string state = folder.file("state");
    std::string version = state + "/apps/org.quernhaven.Drawer/0000000000000001";
    std::filesystem::create_directories(version);
    std::ofstream(state + "/apps/org.quernhaven.Drawer/current") << "0000000000000001";
    std::filesystem::copy_file(QH_TASK_ACTION_EXE, version + "/DrawerBackend.exe");
    std::string record = version + "/record.txt";
    // Declared after the folder and so destroyed before it: the service has been told to stop
    // before its state folder goes.
    Service s;
    ASSERT_TRUE(s.create("QhServiceDrawer", "--service-name QhServiceDrawer --service --state \"" +
                                                windows_path(state) + "\""));
    ASSERT_TRUE(StartServiceW(s.service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(s.wait_for(SERVICE_RUNNING));
    std::string pids;
    // Tries for about 5 seconds; the stream is opened anew each time, as the record may not exist
    // at first.
    for (int i = 0; i < 100 && pids.empty(); i++, Sleep(50)) {
        std::ifstream in(record);
        pids.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(pids.empty()) << "no Drawer process";
    // Opened before the stop, so the handle refers to the running program and can still be waited
    // on after it ends.
    HANDLE drawer = OpenProcess(SYNCHRONIZE, FALSE, std::strtoul(pids.c_str(), nullptr, 10));
    ASSERT_NE(drawer, nullptr);
    SERVICE_STATUS answer{};
    ASSERT_TRUE(ControlService(s.service, SERVICE_CONTROL_STOP, &answer));
    // The program must end within 5 seconds of the control, checked before the test waits for the
    // service itself to stop.
    EXPECT_EQ(WaitForSingleObject(drawer, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(drawer);
    ASSERT_TRUE(s.wait_for(SERVICE_STOPPED));
    EXPECT_EQ(s.seen.back().dwWin32ExitCode, 0u);
}
