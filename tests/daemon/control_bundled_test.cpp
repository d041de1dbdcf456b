// A bundled app through route 3 of the real quernhavend under the internal service manager:
// installed from a staged payload, started and stopped as a managed service, updated from a
// newer payload, and uninstalled.
#include "tests/daemon/bundled_payload_support.h"
#include "tests/daemon/control_test_daemon.h"
#include "tests/daemon/update_check_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using control_test::ControlAnswer;
using control_test::ControlDaemon;

template <typename Check> bool eventually(int timeout_ms, Check check) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
}

TEST(ControlBundled, InstallRunAndUpdateUnderTheInternalManager) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string stage = home.home + "/stage";
    payload_stage(stage, "GaugeBackend", "GaugeContent", user);
    ControlDaemon d(user, home);
    // A backend that runs until SIGTERM and then ends cleanly; it notes its start in its
    // working folder, the app folder.
    for (const char* libc : {"RemoteLinuxBinaries", "RemoteLinuxBinariesMusl"})
        d.write(stage + "/" + libc + "/" + payload_machine() + "/GaugeBackend",
                "#!/bin/sh\necho \"$$\" >started\ntrap 'exit 0' TERM\nsleep 300 &\nwait\n", 0755);
    ASSERT_TRUE(d.serve_internal());
    const std::string id = "serviceID=org.quernhaven.Gauge";
    const std::string from_stage = "bundledStageRoot=" + stage;
    const std::string folder = d.product + "/apps/org.quernhaven.Gauge";

    ControlAnswer installed = d.control(id + "&operation=install", from_stage);
    ASSERT_EQ(installed.status, 200u) << installed.message << d.process.log();
    EXPECT_EQ(installed.flags, 1u);
    EXPECT_EQ(installed.message, "Installed Gauge.");
    EXPECT_EQ(update_test::read_file(folder + "/version"), "1.2.3\n");
    EXPECT_TRUE(std::filesystem::exists(d.services + "/org.quernhaven.Gauge.quernservice"));
    const std::string unit = d.services + "/org.quernhaven.Gauge.quernservice";
    // A socket-activated service waits for its first client.
    EXPECT_EQ(d.overview_state("org.quernhaven.Gauge"), "stopped");
    const std::string report = folder + "/started";
    ControlAnswer started = d.control(id + "&operation=start");
    EXPECT_EQ(started.status, 200u) << started.message;
    EXPECT_EQ(started.message, "Start requested.");
    EXPECT_TRUE(eventually(5000, [&] { return std::filesystem::exists(report); }))
        << d.process.log();
    EXPECT_TRUE(eventually(5000, [&] {
        return d.overview_state("org.quernhaven.Gauge") == "running";
    })) << d.overview_state("org.quernhaven.Gauge");

    pid_t pid = pid_t(std::atol(update_test::read_file(report).c_str()));
    ASSERT_GT(pid, 0);
    ControlAnswer stopped = d.control(id + "&operation=stop");
    EXPECT_EQ(stopped.status, 200u) << stopped.message;
    EXPECT_EQ(stopped.message, "Stop requested.");
    EXPECT_TRUE(eventually(5000, [&] {
        return d.overview_state("org.quernhaven.Gauge") == "stopped";
    })) << d.overview_state("org.quernhaven.Gauge");
    EXPECT_NE(kill(pid, 0), 0) << "the backend process ended";

    d.write(stage + "/version", "1.2.4\n");
    ControlAnswer updated = d.control(id + "&operation=updateApp", from_stage);
    EXPECT_EQ(updated.status, 200u) << updated.message << d.process.log();
    EXPECT_EQ(updated.flags, 1u);
    EXPECT_EQ(updated.message, "Updated Gauge to 1.2.4.");
    EXPECT_EQ(update_test::read_file(folder + "/version"), "1.2.4\n");

    ControlAnswer removed = d.control(id + "&operation=uninstall");
    EXPECT_EQ(removed.status, 200u) << removed.message;
    EXPECT_EQ(removed.message, "Uninstalled Gauge.");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(unit));
    // Listed again as a bundled app that can be installed.
    EXPECT_EQ(d.overview_state("org.quernhaven.Gauge"), "available");
}

} // namespace
