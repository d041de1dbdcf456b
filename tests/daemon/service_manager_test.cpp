// The supervisor for real: a manager over a temporary services folder, the daemon's own binary
// as the second stage and the probe program as the service, its state read through the status
// function.
#include "daemon/service_manager.h"
#include "tests/daemon/service_test_support.h"

#include "tests/common/temp_folder.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs a real supervisor from start to free. A test writes unit files into a temporary services
// folder, starts a manager over it, then compares two views of the same service: the state given
// by the status function and the pid that the probe writes into its report file. The manager works
// in the background, so expected changes are polled with `eventually`, while a check that nothing
// happens sleeps for a fixed time and looks again. The fixture holds one manager at a time, and a
// test that starts several in a loop frees each one and clears the pointer before the next start.
bool process_alive(long pid) {
    // Signal 0 sends nothing and just asks whether the target exists; EPERM still means that it
    // does. The test for pid > 0 comes first because kill gives 0 and -1 a wider meaning than one
    // process, and -1 is what report_pid returns without a report.
    return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Atomic, so the callback may run on a thread other than the test's. It is not reset between
// tests, so a test has to compare it with a value it took earlier.
std::atomic<int> changes{0};
void count_change(void*, const char*) {
    changes++;
}

// The address a NeedsAddress service gets; empty: none yet.
std::string given_address;
// Hands out a fresh heap copy, so a later change of given_address leaves the earlier string
// intact. Null stands for "no address yet" and is what keeps a NeedsAddress service waiting.
char* address_of(void*, const char*) {
    return given_address.empty() ? nullptr : strdup(given_address.c_str());
}

class ServiceManagerTest : public ::testing::Test {
  protected:
    TempFolder temp;
    std::string folder = temp.file("services");
    // The same path that write_unit passes to the probe when the id is "probe". A service with
    // another id reports to its own file, so its test has to build that path itself.
    std::string report = temp.file("probe.report");
    // TearDown frees whatever this holds. A test that frees the manager itself must set it back to
    // null, or the same manager would be freed twice.
    ServiceManager* manager = nullptr;

    void SetUp() override {
        // The test process stands in for the daemon, whose descriptors are all close-on-exec.
        DIR* fds = opendir("/proc/self/fd");
        ASSERT_NE(fds, nullptr);
        // Entry names are descriptor numbers. Those up to 2 keep their flags, so the standard
        // streams still reach the processes the manager starts; a higher one left inheritable
        // would leak into the services.
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) > 2)
                fcntl(std::atoi(entry->d_name), F_SETFD, FD_CLOEXEC);
        closedir(fds);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    void TearDown() override { svcmgr_free(manager); }

    // The probe's arguments are, in order, its report path, the exit status and, if not empty, the
    // mode. `keys` comes last and still belongs to [Service], so it can add more Argument lines
    // after the mode or end the section by opening a [Socket.name] one. Writing the same id again
    // replaces the file.
    void write_unit(const std::string& id, const std::string& status, const std::string& mode,
                    const std::string& keys) {
        std::ofstream out(folder + "/" + id + ".quernservice");
        out << "[Service]\nFormat=1\nExecutable=" << QH_LAUNCH_PROBE
            << "\nArgument=" << temp.file(id + ".report") << "\nArgument=" << status << "\n";
        if (!mode.empty()) out << "Argument=" << mode << "\n";
        out << keys;
    }

    // Returns false with the manager's message in `error` when the manager does not come up. The
    // folder pointer in the config comes from a fixture member, which outlives the manager. The
    // zeroed buffer keeps `error` well defined when nothing is written to it.
    bool start(std::string& error) {
        ServiceManagerConfig config;
        config.services_directory = folder.c_str();
        config.launcher_path = QH_DAEMON_PROGRAM;
        config.state_changed = count_change;
        config.address = address_of;
        char text[512] = {};
        manager = svcmgr_start(config, text, sizeof text);
        error = text;
        return manager != nullptr;
    }

    // An id that is not loaded fails the test here instead of being reported to the caller. To ask
    // whether a row still exists, after an unload for instance, use svcmgr_has_service.
    ServiceStatus status(const char* id = "probe") {
        ServiceStatus out;
        EXPECT_TRUE(svcmgr_service_status(manager, id, out));
        return out;
    }
    bool state_is(const char* want, const char* id = "probe") {
        return std::strcmp(status(id).state, want) == 0;
    }
};

struct LifecycleCase {
    const char* what;
    const char* status;
    const char* mode;
    const char* keys;
    const char* final_state;
    // An end by signal is reported as 128 plus the signal number: SIGSEGV is 11, so the segv row
    // expects 139 although the probe was told to exit with 0. The value 127 belongs to the start
    // that fails before a process exists.
    int exit_status;
    // Kept apart from the state: a clean exit under Restart=always ends in waiting-to-restart with
    // this false.
    bool failed;
};

// clang-format off
const LifecycleCase lifecycle_cases[] = {
    {"on-failure and a clean exit stops", "0", "", "Restart=on-failure\n", "stopped", 0, false},
    {"never and exit 3 fails", "3", "", "Restart=never\n", "failed", 3, true},
    {"a signal end counts as 128 + its number", "0", "segv", "Restart=never\n", "failed", 139,
     true},
    {"always after a clean exit also waits to restart", "0", "",
     "Restart=always\nRestartDelayMilliseconds=60000\n", "waiting-to-restart", 0, false},
    {"a start that fails before the process exists", "0", "",
     "Restart=never\nLogPath=/proc/qh-none/service.log\n", "failed", 127, true},
};
// clang-format on

TEST_F(ServiceManagerTest, ProcessEndsSettleByPolicy) {
    for (const LifecycleCase& c : lifecycle_cases) {
        SCOPED_TRACE(c.what);
        // Without this, the pid left by the previous case would satisfy the wait below before the
        // new probe has run.
        unlink(report.c_str());
        write_unit("probe", c.status, c.mode, std::string("Start=eager\n") + c.keys);
        std::string error;
        ASSERT_TRUE(start(error)) << error;
        // In the 127 row the log path cannot be opened, so no probe runs and no report will come;
        // waiting for one would use up the whole time-out and fail.
        if (c.exit_status != 127) {
            EXPECT_TRUE(eventually([&] { return report_pid(report) > 0; }));
        }
        // The final state has to hold still for the checks that follow. That is why the
        // Restart=always row uses a delay of 60000 ms: the service stays in waiting-to-restart
        // instead of going round again.
        EXPECT_TRUE(eventually([&] { return state_is(c.final_state); })) << status().state;
        ServiceStatus s = status();
        EXPECT_EQ(s.exit_status, c.exit_status);
        EXPECT_EQ(s.failed, c.failed);
        EXPECT_FALSE(s.ready);
        svcmgr_free(manager);
        manager = nullptr;
    }
}

TEST_F(ServiceManagerTest, OnFailureRestartsAfterTheDelay) {
    write_unit("probe", "3", "", "Start=eager\nRestart=on-failure\nRestartDelayMilliseconds=400\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    long first = 0;
    ASSERT_TRUE(eventually([&] { return (first = report_pid(report)) > 0; }));
    // The clock starts at the report, which the probe must have written before it ended. The time
    // measured to the second report therefore covers the whole 400 ms delay.
    uint64_t seen = service_test_now_ms();
    EXPECT_TRUE(eventually([&] { return state_is("waiting-to-restart"); }));
    EXPECT_EQ(status().exit_status, 3);
    // A changed pid is the proof of a restart. The test for pid > 0 also covers the moment when
    // the new process has emptied the report but not yet filled it, when report_pid gives -1.
    ASSERT_TRUE(eventually([&] {
        long pid = report_pid(report);
        return pid > 0 && pid != first;
    }));
    // The first report is seen at most one 10 ms check late.
    EXPECT_GE(service_test_now_ms() - seen, 400u - 10u);
}

TEST_F(ServiceManagerTest, StopKillsAServiceThatIgnoresSigterm) {
    write_unit("probe", "0", "ignore-term",
               "Start=eager\nRestart=always\nStopTimeoutMilliseconds=500\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(report)) > 0; }));
    // Checked without polling: this unit names no port or socket to probe, so the service counts
    // as running and ready as soon as its process is up.
    EXPECT_TRUE(state_is("running"));
    EXPECT_TRUE(status().ready);
    char text[512] = {};
    // Taken before the request, so the time the call itself needs is counted and the lower bound
    // of 500 ms cannot fail by a late clock.
    uint64_t asked = service_test_now_ms();
    ASSERT_TRUE(svcmgr_control(manager, "probe", "stop", text, sizeof text)) << text;
    // The state has changed by the time the control call returns; only the end of the process is
    // left to the background.
    EXPECT_TRUE(state_is("stopping"));
    ASSERT_TRUE(eventually([&] { return state_is("failed"); }));
    uint64_t took = service_test_now_ms() - asked;
    EXPECT_GE(took, 500u);
    EXPECT_LE(took, 1200u) << "SIGKILL at most one supervisor turn after the stop timeout";
    // SIGKILL is 9, so the status is 137. An end by signal counts as a failure even though the
    // stop was asked for.
    EXPECT_EQ(status().exit_status, 128 + SIGKILL);
    EXPECT_FALSE(process_alive(pid));
    // The default restart delay is 1000 ms, so a wrong restart would not show as a new process
    // within these 300 ms. It would show as the state waiting-to-restart, which is why the state
    // is checked and not the pid.
    usleep(300000);
    EXPECT_TRUE(state_is("failed")) << "a stopped service is not restarted, even with always";
}

struct StopCase {
    const char* what;
    const char* mode;
    const char* final_state;
    // The probe's own end decides this. In mode hang it exits with 0 on SIGTERM; in mode pause the
    // signal ends it, which gives 128 + 15 = 143 and the state failed.
    int exit_status;
};

const StopCase stop_cases[] = {
    {"exits 0 on SIGTERM", "hang", "stopped", 0},
    {"ended by SIGTERM", "pause", "failed", 128 + SIGTERM},
};

TEST_F(ServiceManagerTest, StopOfAnEssentialServiceEndsTheManager) {
    for (const StopCase& c : stop_cases) {
        SCOPED_TRACE(c.what);
        unlink(report.c_str());
        write_unit("probe", "0", c.mode, "Start=eager\nRestart=always\nEssential=true\n");
        std::string error;
        ASSERT_TRUE(start(error)) << error;
        // The stop has to meet a probe that is already running, since both rows are about how the
        // process itself ends.
        ASSERT_TRUE(eventually([&] { return report_pid(report) > 0; }));
        EXPECT_FALSE(svcmgr_essential_failed(manager));
        char text[512] = {};
        ASSERT_TRUE(svcmgr_control(manager, "probe", "stop", text, sizeof text)) << text;
        EXPECT_TRUE(eventually([&] { return state_is(c.final_state); })) << status().state;
        EXPECT_EQ(status().exit_status, c.exit_status);
        EXPECT_TRUE(svcmgr_essential_failed(manager));
        // The manager passes on the service's status, except that 0 becomes 1: the pause row gives
        // 143, the hang row gives 1. The loss of an essential service therefore cannot look like a
        // successful end, even after a clean stop.
        EXPECT_EQ(svcmgr_exit_status(manager), c.exit_status != 0 ? c.exit_status : 1);
        svcmgr_free(manager);
        manager = nullptr;
    }
}

TEST_F(ServiceManagerTest, ControlAndUnload) {
    write_unit("probe", "0", "hang", "Restart=never\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    // The unit has no Start key and so is manual. The pause gives a wrong automatic start time to
    // show up in the state or in the report.
    usleep(300000);
    EXPECT_TRUE(state_is("stopped")) << "manual units wait for a start";
    EXPECT_EQ(report_pid(report), -1);
    char text[512] = {};
    EXPECT_FALSE(svcmgr_control(manager, "nobody", "start", text, sizeof text));
    EXPECT_STREQ(text, "service nobody is not loaded");
    EXPECT_FALSE(svcmgr_control(manager, "probe", "reload", text, sizeof text));
    EXPECT_STREQ(text, "unsupported service operation reload");
    // Counted from here because earlier tests and the start of this manager may already have
    // raised the counter.
    int before = changes.load();
    ASSERT_TRUE(svcmgr_control(manager, "probe", "start", text, sizeof text)) << text;
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(report)) > 0; }));
    EXPECT_TRUE(eventually([&] { return state_is("running"); }));
    EXPECT_GT(changes.load(), before);
    ASSERT_TRUE(svcmgr_control(manager, "probe", "restart", text, sizeof text)) << text;
    ASSERT_TRUE(eventually([&] {
        long now = report_pid(report);
        return now > 0 && now != pid;
    })) << "restart gives a new process";
    // By the time the new process has reported, the old one must be gone: a restart ends the first
    // process before it starts the second, so two never run side by side.
    EXPECT_FALSE(process_alive(pid));
    pid = report_pid(report);
    EXPECT_TRUE(eventually([&] { return state_is("running"); }));
    // The unload returns after the process has ended, so the row and the pid can be checked at
    // once without polling.
    ASSERT_TRUE(svcmgr_unload_service(manager, "probe", text, sizeof text)) << text;
    EXPECT_FALSE(svcmgr_has_service(manager, "probe"));
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(svcmgr_unload_service(manager, "probe", text, sizeof text)) << "not loaded is fine";
    // The identifier is checked before the lookup. "a/b" is not loaded either, but it fails
    // instead of getting the success that an unknown valid name gets.
    EXPECT_FALSE(svcmgr_unload_service(manager, "a/b", text, sizeof text));
    EXPECT_STREQ(text, "invalid service identifier");
}

TEST_F(ServiceManagerTest, SocketActivationOnFirstConnection) {
    std::string path = temp.file("probe.sock");
    write_unit("probe", "4", "",
               "Start=socket\nRestart=never\nRestartDelayMilliseconds=60000\n"
               "[Socket.api]\nPath=" +
                   path + "\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    usleep(300000);
    EXPECT_EQ(report_pid(report), -1) << "not started before a connection";
    EXPECT_TRUE(state_is("stopped"));
    EXPECT_TRUE(status().has_sockets);
    // The kernel completes the connection against the listener the manager holds, so connect
    // succeeds though nobody has accepted. The caller owns the returned descriptor.
    auto connect_once = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    int client = connect_once();
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(report)) > 0; }));
    // The probe never accepts, so the connection stays queued and asks for a new start at
    // once; after the unclean end that start waits out the restart delay.
    EXPECT_TRUE(eventually([&] { return state_is("waiting-to-restart"); })) << status().state;
    EXPECT_EQ(status().exit_status, 4);
    // The pid must stay the same for these 300 ms. If the queued connection could start the
    // service ahead of its 60000 ms delay, a service that fails without accepting would be started
    // over and over.
    usleep(300000);
    EXPECT_EQ(report_pid(report), pid);
    EXPECT_TRUE(state_is("waiting-to-restart"));
    close(client);
}

// A connection queued while the service stops must not start it again behind the unload.
TEST_F(ServiceManagerTest, UnloadOfASocketServiceWithAQueuedConnection) {
    std::string path = temp.file("probe.sock");
    write_unit("probe", "0", "hang",
               "Start=socket\nRestart=never\nStopTimeoutMilliseconds=500\n"
               "[Socket.api]\nPath=" +
                   path + "\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(report)) > 0; }));
    ASSERT_TRUE(eventually([&] { return state_is("running"); }));
    char text[512] = {};
    EXPECT_TRUE(svcmgr_unload_service(manager, "probe", text, sizeof text)) << text;
    EXPECT_FALSE(svcmgr_has_service(manager, "probe"));
    // Gives a wrong start time to overwrite the report with a new pid. The listening socket had a
    // connection waiting all through the stop, which is just what would trigger such a start.
    usleep(300000);
    long last = report_pid(report);
    EXPECT_EQ(last, pid) << "no new process after the unload";
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(process_alive(last));
    close(client);
}

// The supervisor holds the lock while it starts a process: a FIFO without a reader at the log
// path must fail that start, never hang it.
TEST_F(ServiceManagerTest, ALogPathFifoWithoutReaderFailsTheStart) {
    std::string fifo = temp.file("service.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_unit("probe", "0", "", "Start=eager\nRestart=never\nLogPath=" + fifo + "\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    std::atomic<bool> failed{false};
    // The status call may wait for the lock that a stuck start holds, so it runs on its own
    // thread. The test thread looks at the atomic flag alone and can go on whatever happens to the
    // supervisor.
    std::thread watcher([&] {
        ServiceStatus out;
        for (uint64_t end = service_test_now_ms() + 3000; service_test_now_ms() < end && !failed;
             usleep(10000))
            failed = svcmgr_service_status(manager, "probe", out) &&
                     std::strcmp(out.state, "failed") == 0 && out.exit_status == 127;
    });
    // Waits 4000 ms against the watcher's 3000 ms, so a watcher that is not blocked has finished
    // its last check before the test gives up.
    for (uint64_t end = service_test_now_ms() + 4000; service_test_now_ms() < end && !failed;)
        usleep(10000);
    // Saved before the FIFO is opened below. Opening it can release a stuck start, after which the
    // watcher might still set the flag and hide the hang.
    bool failed_in_time = failed;
    // Frees a supervisor stuck in the open, so that the test ends either way.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Joined after the open, because a watcher blocked behind a stuck start could not finish
    // before it. The thread uses `failed` and the manager, so both must stay alive until here.
    watcher.join();
    if (reader >= 0) close(reader);
    EXPECT_TRUE(failed_in_time) << "the start waited for a reader";
}

TEST_F(ServiceManagerTest, FreeEndsEveryServiceGroup) {
    write_unit("probe", "0", "hang", "Start=eager\n");
    write_unit("stubborn", "0", "ignore-term", "Start=eager\nStopTimeoutMilliseconds=300\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    ASSERT_TRUE(eventually([&] { return state_is("running") && state_is("running", "stubborn"); }));
    // Each service leads its own process group, whose id is its process id.
    std::vector<long> groups;
    for (const char* id : {"probe", "stubborn"}) {
        std::string path = temp.file(std::string(id) + ".report");
        ASSERT_TRUE(eventually([&] { return report_pid(path) > 0; }));
        groups.push_back(report_pid(path));
        // A negative pid addresses the whole group. This confirms that the group exists under that
        // id, without which the check after the free would pass for any number.
        EXPECT_EQ(kill(-pid_t(groups.back()), 0), 0);
    }
    // Has to end both kinds of service before it returns: "probe" leaves on SIGTERM, while
    // "stubborn" ignores it and needs SIGKILL once its 300 ms are over.
    svcmgr_free(manager);
    manager = nullptr;
    for (long group : groups)
        EXPECT_NE(kill(-pid_t(group), 0), 0) << "group " << group << " still has members";
}

TEST_F(ServiceManagerTest, NeedsAddressWaitsForAnAddress) {
    // The address is a global shared by the tests of this program, so it is cleared at both ends
    // of this one.
    given_address.clear();
    write_unit("probe", "0", "hang", "Start=eager\nNeedsAddress=true\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    EXPECT_TRUE(eventually([&] { return state_is("waiting-for-address"); })) << status().state;
    // A notice alone must not start anything. The manager asks address_of again, still gets null,
    // and the service stays where it is.
    svcmgr_address_changed(manager, "probe");
    usleep(300000);
    EXPECT_TRUE(state_is("waiting-for-address"));
    EXPECT_EQ(report_pid(report), -1);
    given_address = "http://a.example";
    svcmgr_address_changed(manager, "probe");
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(report)) > 0; }));
    EXPECT_TRUE(eventually([&] { return state_is("running"); }));
    // The address is the same as when the process started, so the notice must be ignored; a
    // restart here would interrupt the service for nothing.
    svcmgr_address_changed(manager, "probe");
    usleep(300000);
    EXPECT_EQ(report_pid(report), pid) << "the same address keeps the process";
    given_address = "http://b.example";
    svcmgr_address_changed(manager, "probe");
    EXPECT_TRUE(eventually([&] {
        long now = report_pid(report);
        return now > 0 && now != pid;
    })) << "a new address restarts it";
    given_address.clear();
}

TEST_F(ServiceManagerTest, StartFailures) {
    std::string error;
    ServiceManagerConfig config;
    char text[512] = {};
    // A config left at its defaults is refused before anything runs, and the reason goes into the
    // caller's buffer.
    EXPECT_EQ(svcmgr_start(config, text, sizeof text), nullptr);
    EXPECT_STREQ(text, "internal service manager requires services_directory and launcher_path");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // manager reads it. Format stands on the second line, hence ":2:" in the message.
    std::ofstream(folder + "/bad.quernservice") << "[Service]\nFormat=2\nExecutable=/bin/true\n";
    EXPECT_FALSE(start(error));
    EXPECT_EQ(error, folder + "/bad.quernservice:2: invalid, duplicate, or unknown key Format");
}

TEST_F(ServiceManagerTest, LoadAndReloadKeepAWantedService) {
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    char text[512] = {};
    // There is no unit file yet. The load must fail without leaving an empty row behind.
    EXPECT_FALSE(svcmgr_load_service(manager, "probe", text, sizeof text));
    EXPECT_FALSE(svcmgr_has_service(manager, "probe"));
    write_unit("probe", "0", "hang", "");
    ASSERT_TRUE(svcmgr_load_service(manager, "probe", text, sizeof text)) << text;
    EXPECT_TRUE(state_is("stopped"));
    ASSERT_TRUE(svcmgr_control(manager, "probe", "start", text, sizeof text)) << text;
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(report)) > 0; }));
    // A load of a name that is already loaded is a reload: it stops the old process, reads the
    // file again and carries over that the service was wanted. Without that last part this manual
    // unit would stay stopped.
    ASSERT_TRUE(svcmgr_load_service(manager, "probe", text, sizeof text)) << text;
    EXPECT_FALSE(process_alive(pid)) << "the old process was stopped";
    EXPECT_TRUE(eventually([&] {
        long now = report_pid(report);
        return now > 0 && now != pid;
    })) << "the reloaded unit runs again since the old one was wanted";
}

// A loopback port that was free a moment ago.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // The port was left at 0, so bind picks a free one and getsockname writes it back into
    // `address`. If either call fails, the result stays -1, which write_server rejects.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool is_socket_file(const std::string& path, mode_t* mode = nullptr) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a socket does not count as one. `mode` is
    // written just on success and holds the permission bits without the file type.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (mode) *mode = st.st_mode & 07777;
    return true;
}

int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Failure is returned as -1 and not asserted, so a caller can try again. On success the caller
    // has to close the descriptor.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until `want` bytes arrived, the peer ended or `timeout_ms` passed without data.
std::string read_some(int fd, size_t want, int timeout_ms = 5000) {
    std::string got;
    char bytes[4096];
    while (got.size() < want) {
        pollfd entry{fd, POLLIN, 0};
        // The time-out applies to each wait and starts anew after every piece of data, so the
        // whole call can take longer than `timeout_ms`.
        if (poll(&entry, 1, timeout_ms) <= 0) break;
        // Takes what is there up to the buffer size, so the result can be longer than `want`.
        // Comparing the whole string therefore also catches extra bytes.
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0) break;
        got.append(bytes, size_t(n));
    }
    return got;
}

// What the serve-late probe sends to each connection first. It serves as the answer to the
// readiness check and as the proof that a forwarded client has reached the service itself.
const std::string kBanner = "HTTP/1.1 503 Service Unavailable\r\n\r\n";

class ForwardSocketTest : public ServiceManagerTest {
  protected:
    // The folder "run" does not exist when a test begins. The manager creates it, unless the test
    // needs something at the path beforehand and makes the folder itself.
    std::string forward = temp.file("run/app.sock");
    int port = free_port();

    // The port goes into the unit twice, as the probe's argument and as TcpPort, so the service
    // listens where the manager connects. The two Argument lines come first in the keys and so
    // follow the mode: port, then delay.
    void write_server(int delay_ms, const std::string& ready = "http") {
        ASSERT_GT(port, 0);
        write_unit("probe", "0", "serve-late",
                   "Argument=" + std::to_string(port) + "\nArgument=" + std::to_string(delay_ms) +
                       "\nStart=eager\nTcpPort=" + std::to_string(port) +
                       "\nForwardSocket=" + forward + "\nReady=" + ready + "\n");
    }
};

TEST_F(ForwardSocketTest, ProbeWaitsForTheAnswerThenTheSocketForwards) {
    write_server(2000);
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    ASSERT_TRUE(eventually([&] { return report_pid(report) > 0; }));
    uint64_t started = service_test_now_ms();
    // Nobody listens yet: the probe keeps failing and the socket stays away.
    while (service_test_now_ms() - started < 1500) {
        // Watches for 1500 ms of the probe's 2000 ms delay. The 500 ms in between keep a slow
        // machine from reaching the listening phase while the loop still expects "starting".
        ASSERT_TRUE(state_is("starting")) << status().state;
        ASSERT_FALSE(status().ready);
        ASSERT_FALSE(is_socket_file(forward));
        usleep(50000);
    }
    // A 503 status line counts as an answer.
    ASSERT_TRUE(eventually([&] { return state_is("running"); }, 5000)) << status().state;
    // The probe's 2000 ms, one retry interval of 250 ms and 1000 ms of slack, 3250 ms in all.
    EXPECT_LE(service_test_now_ms() - started, 2000u + 250u + 1000u) << "probes retry every 250 ms";
    EXPECT_TRUE(status().ready);
    mode_t mode = 0;
    ASSERT_TRUE(is_socket_file(forward, &mode));
    EXPECT_EQ(mode, 0600u);
    int client = connect_unix(forward);
    ASSERT_GE(client, 0);
    EXPECT_EQ(read_some(client, kBanner.size()), kBanner) << "the client reaches the service";
    ASSERT_EQ(write(client, "ping", 4), 4);
    EXPECT_EQ(read_some(client, 4), "ping");
    // Half-closed: the service sees the end of input and still answers.
    ASSERT_EQ(write(client, "last", 4), 4);
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    // Asks for more bytes than will come, so the read goes on to the close. "last" is the echo,
    // and "end\n" is what the service adds once it sees the end of input, which shows that the
    // half-close was passed on while the other direction stayed open.
    EXPECT_EQ(read_some(client, 100), "lastend\n") << "the pair closes once both ended";
    close(client);
    char text[512] = {};
    ASSERT_TRUE(svcmgr_control(manager, "probe", "stop", text, sizeof text)) << text;
    // Checked right after the call: the socket goes with the request, before the process ends, so
    // new clients are not led to a service that is stopping.
    EXPECT_FALSE(is_socket_file(forward)) << "a stop request removes the socket";
    EXPECT_EQ(access(forward.c_str(), F_OK), -1);
}

TEST_F(ForwardSocketTest, TheConnectionPastTheLimitClosesAtOnce) {
    // A socket left behind by an earlier run is replaced.
    ASSERT_EQ(mkdir(temp.file("run").c_str(), 0700), 0);
    int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", forward.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    // Ready=connect takes an accepted connection as readiness and does not look for an HTTP
    // answer.
    write_server(0, "connect");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    ASSERT_TRUE(eventually([&] { return state_is("running"); })) << status().state;
    std::vector<int> clients;
    for (int i = 0; i < 128; i++) {
        int fd = connect_unix(forward);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    // A successful connect merely means that the kernel queued the client. The banner proves that
    // each pair was really joined to the service and takes up a place.
    for (int fd : clients)
        ASSERT_EQ(read_some(fd, kBanner.size()), kBanner) << "each of 128 pairs is served";
    int extra = connect_unix(forward);
    ASSERT_GE(extra, 0);
    pollfd entry{extra, POLLIN, 0};
    // The extra client connects as well, since the listener stays open. The refusal shows as an
    // end of input: poll wakes up and the read returns 0 bytes.
    ASSERT_EQ(poll(&entry, 1, 2000), 1) << "the 129th connection is closed, not kept waiting";
    char byte;
    EXPECT_EQ(read(extra, &byte, 1), 0);
    close(extra);
    // Closing one frees a place.
    close(clients.back());
    clients.pop_back();
    int again = -1;
    // The manager may notice the closed client a little later, and until then a new one is turned
    // away. Each round closes its previous attempt first, so that the attempts do not fill the
    // freed place themselves.
    EXPECT_TRUE(eventually([&] {
        if (again >= 0) close(again);
        again = connect_unix(forward);
        return again >= 0 && read_some(again, kBanner.size(), 300) == kBanner;
    }));
    if (again >= 0) close(again);
    for (int fd : clients)
        close(fd);
}

TEST_F(ForwardSocketTest, ARegularFileAtThePathIsNeverReplaced) {
    ASSERT_EQ(mkdir(temp.file("run").c_str(), 0700), 0);
    std::ofstream(forward) << "keep";
    write_server(0);
    std::string error;
    // The manager runs in this process and writes to its stderr, so the capture starts before it
    // does. It is read after svcmgr_free, when no more output can come.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(start(error)) << error;
    ASSERT_TRUE(eventually([&] { return report_pid(report) > 0; }));
    // Time for several readiness checks at 250 ms each. The service answers, so the file at the
    // socket's path is what keeps it in "starting".
    usleep(1500000);
    EXPECT_TRUE(state_is("starting")) << status().state;
    EXPECT_FALSE(status().ready);
    svcmgr_free(manager);
    manager = nullptr;
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("quernhavend: cannot serve " + forward + " for probe: "), std::string::npos)
        << said;
    std::ifstream in(forward);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(is_socket_file(forward));
}

TEST_F(ServiceManagerTest, ProbeRetriesAnAnswerThatIsNotHttp) {
    // A Unix ReadySocket whose peer greets with another protocol's banner.
    std::string ready = temp.file("ready.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", ready.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    write_unit("probe", "0", "hang", "Start=eager\nReadySocket=" + ready + "\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    std::vector<uint64_t> gaps; // from one answer to the next attempt
    uint64_t answered = 0;
    std::string request;
    while (gaps.size() < 3) {
        pollfd entry{listener, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 3000), 1) << "the probe comes back";
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        // The first entry is measured from 0 and means nothing, so the checks below use the second
        // and third.
        gaps.push_back(service_test_now_ms() - answered);
        // The request is shorter than 1000 bytes, so this returns after 300 ms of silence with the
        // whole of it.
        request = read_some(peer, 1000, 300);
        std::string banner = "SSH-2.0-Other_1.0 banner\r\n";
        // MSG_NOSIGNAL turns a peer that has already gone into an error code; a SIGPIPE would end
        // the test program.
        send(peer, banner.data(), banner.size(), MSG_NOSIGNAL);
        close(peer);
        // Read after the close, so the manager may have seen the answer slightly earlier and begun
        // its 250 ms then. The bounds allow 20 ms for that.
        answered = service_test_now_ms();
    }
    EXPECT_EQ(request, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_GE(gaps[1], 250u - 20u) << "a failed answer waits 250 ms";
    EXPECT_GE(gaps[2], 250u - 20u);
    EXPECT_TRUE(state_is("starting"));
    EXPECT_FALSE(status().ready);
    close(listener);
}

} // namespace

// The unload in steps: the stop is sent at once and nothing waits for the process; the row
// stays, taking no connections and no starts, until a load or removal takes it; a row that none
// took goes on as before. A discarded row goes by itself once its process ended.
TEST_F(ServiceManagerTest, UnloadInStepsNeverWaitsOnTheCaller) {
    write_unit("probe", "0", "hang", "Start=eager\n");
    write_unit("gone", "0", "hang", "Start=eager\n");
    std::string error;
    ASSERT_TRUE(start(error)) << error;
    long pid = 0, other = 0;
    ASSERT_TRUE(eventually([&] {
        pid = report_pid(report);
        other = report_pid(temp.file("gone.report"));
        return pid > 0 && other > 0;
    }));

    ASSERT_TRUE(svcmgr_unload_begin(manager, "probe"));
    EXPECT_STREQ(status().state, "stopping") << "the stop request went out at once";
    char text[512] = {};
    // The waiting half of the unload, kept apart from the request so that a caller can choose when
    // to block. After it the process is gone but the row is still there.
    ASSERT_TRUE(svcmgr_unload_wait(manager, "probe", text, sizeof text)) << text;
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(svcmgr_has_service(manager, "probe")) << "the row waits for its load or removal";
    EXPECT_TRUE(state_is("stopped"));
    // Gives back a row that no load or removal took. The service was running before, so it is
    // started again and must show a new pid.
    svcmgr_unload_settle(manager, "probe");
    EXPECT_TRUE(eventually([&] {
        long next = report_pid(report);
        return state_is("running") && next > 0 && next != pid;
    })) << "a running service that nothing took runs again";

    EXPECT_FALSE(svcmgr_unload_begin(manager, "missing"));
    svcmgr_discard_service(manager, "gone");
    EXPECT_TRUE(eventually([&] { return !svcmgr_has_service(manager, "gone"); }));
    // Checked once the row has gone: a discarded row may disappear only after its process has
    // ended, or the process would be left without an owner.
    EXPECT_FALSE(process_alive(other));
}
