// Bundled apps in the system scope on the booted test machine (QH_NSPAWN_*): the real daemon
// runs there as the test user, quernctl asks it to install and uninstall with the password, and
// sudo runs the generated scripts. Root support goes with the last system app unless another
// user's live marker keeps it; a root uninstall never removes the product's own folders.
#include "tests/daemon/bundled_payload_support.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/daemon/machine_root_lock.h"
#include "tests/daemon/service_test_support.h"
#include "tests/daemon/test_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_machine::MachineDaemon;
using test_machine::TestMachine;
using test_machine::word;

const char kSystemDaemon[] = "/opt/quernhaven/libexec/quernhavend";

TEST(MachineLifecycle, SystemInstallAndRootSupportRetirement) {
    REQUIRE_TEST_MACHINE(m);
    MachineRootLock lock(m.share);
    TestUser user;
    std::string reason;
    ASSERT_TRUE(test_user_get(user, reason)) << reason;
    MachineDaemon d(m);
    std::string stage = d.folder + "/stage";
    payload_stage(stage, "GaugeBackend", "GaugeContent", user);
    ASSERT_TRUE(d.start()) << d.log();
    const std::string other_marker = "/var/lib/quernhaven/system-binary-users/uid-4242";
    for (bool other_user : {false, true}) {
        ASSERT_EQ(d.bundled("install", stage), "Installed Gauge as root.\n") << d.log();
        EXPECT_EQ(m.run("systemctl is-active org.quernhaven.Gauge.socket"), "active\n");
        EXPECT_TRUE(m.exists("/opt/quernhaven/org.quernhaven.Gauge/bin/GaugeBackend"));
        if (other_user) m.run("touch " + other_marker + " && chown 4242 " + other_marker);
        ASSERT_EQ(d.bundled("uninstall", ""), "Uninstalled Gauge.\n") << d.log();
        EXPECT_FALSE(m.exists("/etc/systemd/system/org.quernhaven.Gauge.service"));
        EXPECT_FALSE(m.exists("/opt/quernhaven/org.quernhaven.Gauge"));
        EXPECT_EQ(m.exists(kSystemDaemon), other_user) << "root support kept only for another user";
        EXPECT_EQ(m.exists("/etc/systemd/system/quernhavend.socket"), other_user);
    }
    m.run("rm -f " + other_marker);
    m.run("systemctl stop quernhavend.socket quernhavend.service");
}

// A recipe backend may carry the name of one of the product's own folders under /opt/quernhaven.
TEST(MachineLifecycle, RootUninstallKeepsTheProductsOwnFolders) {
    REQUIRE_TEST_MACHINE(m);
    MachineRootLock lock(m.share);
    const std::string probe = QH_LIFECYCLE_PROBE;
    m.run("mkdir -p /opt/quernhaven/bin && touch /opt/quernhaven/bin/keep && "
          "printf '[Service]\\nExecStart=/bin/sleep 300\\n' >/etc/systemd/system/bin.service && "
          "systemctl daemon-reload && systemctl start bin.service");
    ASSERT_EQ(m.run("systemctl is-active bin.service"), "active\n");
    ASSERT_EQ(m.run(word(probe) + " register bin bin.service"), "ok\n");
    EXPECT_EQ(m.run(word(probe) + " uninstall bin system"), "ok Uninstalled bin.\n");
    EXPECT_TRUE(m.exists("/opt/quernhaven/bin/keep"));
    EXPECT_FALSE(m.exists("/etc/systemd/system/bin.service"));
    EXPECT_NE(m.run("systemctl is-active bin.service"), "active\n");
    m.run("rm -f /opt/quernhaven/bin/keep; rmdir /opt/quernhaven/bin /opt/quernhaven 2>/dev/null");
}

} // namespace
