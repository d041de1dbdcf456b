// Root support of a bundled app through route 3 on the booted test machine: the test user's
// daemon there is asked from here over its socket in the shared folder, and sudo runs the
// generated scripts with the password of the request.
#include "common/registry_store.h"
#include "tests/daemon/bundled_payload_support.h"
#include "tests/daemon/control_test_daemon.h"
#include "tests/daemon/machine_root_lock.h"
#include "tests/daemon/test_machine.h"

namespace {

using control_test::control_ask;
using control_test::ControlAnswer;
using test_machine::MachineDaemon;
using test_machine::word;

// Drives adding and removing root support for a bundled app on the test machine and checks the
// traces it leaves there: units, app folder, socket, log and the system registry. Requests go from
// this process to the daemon's socket, while the checks run as commands on the machine. Both tests
// take the machine's root lock before they start a daemon, and stage the app's payload in the
// daemon's folder so that the request can name it. The lock is declared before the daemon and so
// outlives it, which keeps the machine reserved until that daemon is gone.
const char kUnits[] = "/etc/systemd/system/org.quernhaven.Gauge";
const char kAppFolder[] = "/opt/quernhaven/org.quernhaven.Gauge";

// "present" or "absent": Gauge in the machine's system registry, read through a copy in the
// shared folder.
std::string system_registry_gauge(const test_machine::TestMachine& m, const MachineDaemon& d) {
    // A registry path always names "registry.qrwa" in its folder.
    std::string copy = d.folder + "/system/registry.qrwa";
    // The copy is made by a command on the machine but opened by this process, so its mode is
    // widened to let a different user read it.
    m.run("mkdir -p " + word(d.folder + "/system") + " && cp /var/lib/quernhaven/registry.qrwa " +
          word(copy) + " && chmod 0644 " + word(copy));
    RegistryModel model;
    std::string error;
    // The load error becomes part of the returned text, so a failed comparison in the test shows
    // the reason.
    if (!registry_load(model, copy.c_str(), false, error)) return "unreadable: " + error;
    if (registry_backend_find(&model, "org.quernhaven.Gauge")) return "present";
    std::string others;
    // Other backends are appended to the text, so comparing with plain "absent" also demands that
    // the registry holds no backend at all.
    for (const BackendRow& row : model.backends)
        others += " " + row.service_id;
    return "absent" + (others.empty() ? std::string() : "; it holds" + others);
}

TEST(ControlMachine, RootSupportAsksForThePasswordWithoutIt) {
    REQUIRE_TEST_MACHINE(m);
    MachineRootLock lock(m.share);
    TestUser user;
    std::string reason;
    ASSERT_TRUE(test_user_get(user, reason)) << reason;
    MachineDaemon d(m);
    std::string stage = d.folder + "/stage";
    payload_stage(stage, "GaugeBackend", "GaugeContent", user);
    ASSERT_TRUE(d.start()) << d.log();
    // Both install root support first, which sudo refuses without the password.
    for (const char* operation : {"addRootSupport", "removeRootSupport"}) {
        // The service and operation travel in the query and the stage folder in the body; the
        // password is left out on purpose.
        ControlAnswer answer = control_ask(
            d.socket, "serviceID=org.quernhaven.Gauge&operation=" + std::string(operation),
            "bundledStageRoot=" + stage);
        EXPECT_EQ(answer.status, 401u) << operation << ": " << answer.message;
        // Bit 1 alone is the demand for a password, without the ok bit, so a client can ask the
        // user and send the request again.
        EXPECT_EQ(answer.flags, 0x2u) << operation;
        EXPECT_EQ(answer.message, "Administrator password required.") << operation;
    }
    // A refused request must not leave a half-installed app behind.
    EXPECT_FALSE(m.exists(std::string(kUnits) + ".service"));
}

TEST(ControlMachine, RootSupportWithThePasswordAddsAndRemovesTheSystemApp) {
    REQUIRE_TEST_MACHINE(m);
    MachineRootLock lock(m.share);
    TestUser user;
    std::string reason;
    ASSERT_TRUE(test_user_get(user, reason)) << reason;
    MachineDaemon d(m);
    std::string stage = d.folder + "/stage";
    payload_stage(stage, "GaugeBackend", "GaugeContent", user);
    ASSERT_TRUE(d.start()) << d.log();
    const std::string password = "sudoPassword=" + m.password;

    // Installing runs several root steps before the answer comes, so this waits up to 120 seconds
    // instead of the default 20.
    ControlAnswer added =
        control_ask(d.socket, "serviceID=org.quernhaven.Gauge&operation=addRootSupport",
                    password + "&bundledStageRoot=" + stage, 120000);
    // The removal below needs the installed app, so the test ends here if adding failed.
    ASSERT_EQ(added.status, 200u) << added.message << d.log();
    EXPECT_EQ(added.flags, 1u);
    EXPECT_EQ(added.message, "Installed Gauge as root.");
    EXPECT_EQ(m.run("systemctl is-active org.quernhaven.Gauge.socket"), "active\n");
    EXPECT_TRUE(m.exists(std::string(kUnits) + ".service"));
    EXPECT_TRUE(m.exists(std::string(kAppFolder) + "/bin/GaugeBackend"));
    EXPECT_TRUE(m.exists("/etc/systemd/system/quernhavend.socket")) << "root support installed";
    EXPECT_EQ(system_registry_gauge(m, d), "present");

    // Removal names no stage folder: it has to work from what is installed.
    ControlAnswer removed = control_ask(
        d.socket, "serviceID=org.quernhaven.Gauge&operation=removeRootSupport", password, 120000);
    EXPECT_EQ(removed.status, 200u) << removed.message << d.log();
    EXPECT_EQ(removed.flags, 1u);
    EXPECT_EQ(removed.message, "Removed root support for Gauge.");
    for (const char* suffix : {".service", ".socket"})
        EXPECT_FALSE(m.exists(std::string(kUnits) + suffix)) << suffix;
    EXPECT_FALSE(m.exists(kAppFolder));
    EXPECT_FALSE(m.exists("/run/org.quernhaven.Gauge"));
    EXPECT_FALSE(m.exists("/var/log/quernhaven/org.quernhaven.Gauge.log"));
    // The backend's row must be gone too, not just its files.
    EXPECT_EQ(system_registry_gauge(m, d), "absent");
    // Root support itself was installed along the way, so its daemon is stopped here. The socket
    // is named together with the service because an active socket could start the service again.
    m.run("systemctl stop quernhavend.socket quernhavend.service");
}

} // namespace
