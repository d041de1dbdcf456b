// Route 3 of the real quernhavend, run as the test user under the internal service manager:
// the refusals with their statuses and messages, unregistering, and start, stop and restart of
// a managed service.
#include "common/registry_frontend.h"
#include "tests/daemon/control_test_daemon.h"
#include "tests/daemon/service_test_support.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

using control_test::ControlDaemon;

// Sends control requests to a live daemon and compares the status, flags and message, then checks
// the effect on the registry file or on real processes. A registry or unit file is written first,
// the daemon is started on it, and only then are requests sent. The process tests use a probe
// program that writes its pid to a report file; the helpers below read that pid, test whether it
// is alive and poll until a condition holds. Polling is needed because an answer such as "Stop
// requested." can arrive before the process has changed.
struct RefusalCase {
    const char* query;
    uint32_t status;
    const char* message;
};

// The user registry of the refusal table: a backend a recipe created (its unit is the
// product's) and one the user registered by hand.
const RefusalCase refusals[] = {
    {"serviceID=org.example.Tool", 400, "Missing serviceID or operation."},
    {"operation=stop", 400, "Missing serviceID or operation."},
    {"serviceID=org.quernhaven.QuernHaven&operation=stop", 400,
     "Quern Haven cannot start or stop itself."},
    {"serviceID=org.quernhaven.QuernHaven&operation=showMenuBarWhenRunning", 400,
     "Menu bar visibility is only available on macOS."},
    {"serviceID=org.example.Recipe&operation=unregister", 400,
     "Quern Haven installed Recipe Tool. Uninstall it instead."},
    {"serviceID=org.quernhaven.Quill&operation=unregister", 400,
     "Quern Haven installed org.quernhaven.Quill. Uninstall it instead."},
    {"serviceID=org.example.Missing&operation=unregister", 400,
     "org.example.Missing is not registered."},
    {"serviceID=org.example.Recipe&operation=install", 404,
     "This app cannot be installed by Quern Haven."},
    {"serviceID=org.quernhaven.Gauge&operation=addRootSupport", 400,
     "Root-supported apps are not available with this service manager."},
    {"serviceID=org.quernhaven.Gauge&operation=install&scope=system", 400,
     "Root-supported apps are not available with this service manager."},
    {"serviceID=org.quernhaven.Cinder&operation=installUser", 400,
     "This app can only run as root."},
    {"serviceID=org.quernhaven.Prompter&operation=removeRootSupport", 404,
     "This app does not support root support."},
    {"serviceID=org.example.Manual&operation=start", 404,
     "This backend does not have a registered service-manager entry."},
};

TEST(ControlRequest, RefusalsAnswerTheirStatusAndMessage) {
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    RegistryModel model;
    // The last argument tells the two rows apart: true marks the backend as installed by the
    // product, so unregistering it is refused, while the false row is hand-registered. The label
    // "Recipe Tool" is what the refusal shows instead of the id.
    ASSERT_TRUE(registry_backend_upsert(model, "org.example.Recipe", "Recipe Tool",
                                        "org.example.Recipe.service", "", true));
    ASSERT_TRUE(registry_backend_upsert(model, "org.example.Manual", "Manual", "", "", false));
    d.save(model);
    ASSERT_TRUE(d.serve_internal());
    for (const RefusalCase& c : refusals) {
        control_test::ControlAnswer answer = d.control(c.query);
        EXPECT_EQ(answer.status, c.status) << c.query;
        // Zero means neither success nor a demand for a password, so a client has nothing to retry
        // with.
        EXPECT_EQ(answer.flags, 0u) << c.query;
        EXPECT_EQ(answer.message, c.message) << c.query;
        EXPECT_EQ(answer.installed, "") << c.query;
    }
    // The fields are also read from the body, and the query wins over it.
    control_test::ControlAnswer body = d.control("serviceID=org.quernhaven.QuernHaven",
                                                 "operation=stop&serviceID=org.example.Manual");
    // Had the body won, the request would have been for org.example.Manual and the message would
    // be a different one.
    EXPECT_EQ(body.message, "Quern Haven cannot start or stop itself.");
}

TEST(ControlRequest, UnregisterRemovesAHandRegisteredBackend) {
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    RegistryModel model;
    // The backend has no label of its own, so the answer further down names it by its frontend's
    // label, "Manual Web".
    ASSERT_TRUE(registry_backend_upsert(model, "org.example.Manual", "", "", "", false));
    ASSERT_TRUE(registry_frontend_upsert(model, "org.example.Manual:main", "org.example.Manual",
                                         "Manual Web", 1, 1, 0, "127.0.0.1", 8080, "/", "", "",
                                         false));
    ASSERT_TRUE(registry_log_path_set(model, "/tmp/manual.log", "org.example.Manual"));
    d.save(model);
    ASSERT_TRUE(d.serve_internal());
    control_test::ControlAnswer answer =
        d.control("serviceID=org.example.Manual&operation=unregister");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.flags, 1u);
    EXPECT_EQ(answer.message, "Removed Manual Web from Quern Haven.");
    RegistryModel after;
    std::string error;
    // Reads the file again from disk, because the answer alone would not prove that the change was
    // saved.
    ASSERT_TRUE(registry_load(after, d.registry.c_str(), false, error)) << error;
    // The frontend and the log path belong to the backend and must go with it, or they would point
    // to an id that no longer exists.
    EXPECT_TRUE(after.backends.empty());
    EXPECT_TRUE(after.frontends.empty());
    EXPECT_TRUE(after.log_paths.empty());
}

// Returns the word after the first "pid" in the report, so "pid 412" gives "412". A missing file,
// or one that ends right after "pid", gives an empty string, which process_alive takes as not
// running; that makes it usable while the report is still being written. As the first pid wins, a
// new process is seen only once it has replaced the old report.
std::string report_pid(const std::string& report) {
    std::ifstream in(report);
    std::string word, pid;
    while (in >> word) {
        if (word == "pid") {
            in >> pid;
            return pid;
        }
    }
    return "";
}

// Polls every 20 ms against the steady clock, which changes to the system time do not affect. The
// check runs once more after the deadline, so a condition that came true during the last sleep
// still counts, and a timeout of 0 still checks once.
template <typename Check> bool eventually(int timeout_ms, Check check) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
}

// A zombie that its parent has not reaped yet counts as gone.
bool process_alive(const std::string& pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. The empty
    // string has to be caught first because std::stol throws on it.
    if (pid.empty() || kill(pid_t(std::stol(pid)), 0) != 0) return false;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or ")", so the state
    // letter is found behind the last ")". For "412 (probe) Z 1" the compared part is ") Z", which
    // means a zombie. Without a readable line the process counts as alive until the next poll.
    size_t end = line.rfind(')');
    return end == std::string::npos || line.compare(end, 3, ") Z") != 0;
}

// A unit whose process ignores SIGTERM is killed after its stop timeout and stays off, even
// with Restart=always.
TEST(ControlRequest, InternalStopEndsAStubbornServiceForGood) {
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    std::string report = home.home + "/stubborn.report";
    std::string unit = d.services + "/stubborn.quernservice";
    RegistryModel model;
    ASSERT_TRUE(registry_backend_upsert(model, "stubborn", "Stubborn", "", unit.c_str(), true));
    d.save(model);
    // The eager start brings the process up without a request, and the 500 ms stop timeout is what
    // the time limit below is measured against.
    d.write(unit, std::string("[Service]\nFormat=1\nExecutable=") + QH_LAUNCH_PROBE +
                      "\nArgument=" + report +
                      "\nArgument=0\nArgument=ignore-term\nStart=eager\nRestart=always\n" +
                      "StopTimeoutMilliseconds=500\n");
    ASSERT_TRUE(d.serve_internal());
    ASSERT_TRUE(eventually(5000, [&] { return process_alive(report_pid(report)); }));
    std::string pid = report_pid(report);
    // Taken before the request, so the measured time includes the request itself.
    auto asked = std::chrono::steady_clock::now();
    control_test::ControlAnswer answer = d.control("serviceID=stubborn&operation=stop");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.flags, 1u);
    EXPECT_EQ(answer.message, "Stop requested.");
    // Polls for longer than the 700 ms allowed below, so a process that dies late fails only the
    // time check and one that never dies fails both.
    bool gone = eventually(2000, [&] { return !process_alive(pid); });
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(gone);
    // The 500 ms stop timeout plus 200 ms for the request, the kill and the polling.
    EXPECT_LT(took, std::chrono::milliseconds(700)) << "killed after the stop timeout";
    // Leaves time for an unwanted restart to show: a new process would put its own pid in the
    // report.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(report_pid(report), pid) << "not started again";
    // Ending by a kill instead of by its own exit shows up as a failure, even though the stop was
    // requested.
    EXPECT_EQ(d.overview_state("stubborn"), "failed");
}

// Also as the daemon inside a container runs (guest mode): its services answer route 3 there.
TEST(ControlRequest, InternalRestartStartsANewProcess) {
    // The home and the daemon live inside the loop body, so the host daemon is stopped and its
    // home removed before the guest round begins.
    for (bool guest : {false, true}) {
        SCOPED_TRACE(guest ? "guest" : "host");
        QH_REQUIRE_TEST_HOME(user, home);
        ControlDaemon d(user, home);
        std::string report = home.home + "/web.report";
        // Nothing is saved to the registry here; the request's serviceID "web" matches the name of
        // the unit file alone.
        d.write(d.services + "/web.quernservice",
                std::string("[Service]\nFormat=1\nExecutable=") + QH_LAUNCH_PROBE + "\nArgument=" +
                    report + "\nArgument=0\nArgument=hang\nStart=eager\nRestart=on-failure\n");
        std::vector<std::string> args;
        if (guest) args.push_back("--container-guest");
        ASSERT_TRUE(d.serve_internal(args));
        ASSERT_TRUE(eventually(5000, [&] { return process_alive(report_pid(report)); }));
        std::string first = report_pid(report);
        control_test::ControlAnswer answer = d.control("serviceID=web&operation=restart");
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.message, "Restart requested.");
        // Both conditions are needed. The report may still hold the old pid, and while it is being
        // rewritten it may read as empty, which differs from the first pid but is not alive.
        EXPECT_TRUE(eventually(5000, [&] {
            std::string now = report_pid(report);
            return now != first && process_alive(now);
        })) << d.process.log();
        // A restart must end the old process, not merely add a second one.
        EXPECT_FALSE(process_alive(first));
        // An operation the service manager does not know is answered as an error with some text,
        // and the service keeps running for the stop that follows.
        control_test::ControlAnswer odd = d.control("serviceID=web&operation=reload");
        EXPECT_EQ(odd.status, 500u);
        EXPECT_EQ(odd.flags, 0u);
        EXPECT_FALSE(odd.message.empty());
        control_test::ControlAnswer stop = d.control("serviceID=web&operation=stop");
        EXPECT_EQ(stop.message, "Stop requested.");
        // The report still holds the pid after the process ends, so it can be read once the stop
        // has been answered.
        std::string second = report_pid(report);
        EXPECT_TRUE(eventually(3000, [&] { return !process_alive(second); }));
    }
}

} // namespace
