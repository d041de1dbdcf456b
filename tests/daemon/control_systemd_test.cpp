// Route 3 of the real quernhavend with the system service manager, run as the test user: a
// system unit that needs sudo asks for the password; with the real systemd user manager that
// the test command starts (QH_SYSTEMD_USER_RUNTIME, QH_SYSTEMD_USER_BUS), stopping a
// socket-backed unit leaves it available, and a signed product update starts through
// systemd-run.
#include "tests/daemon/bundled_payload_support.h"
#include "tests/daemon/control_test_daemon.h"
#include "tests/daemon/update_check_server.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace {

using control_test::ControlAnswer;
using control_test::ControlDaemon;

// Tests the control route against real sudo and a real systemd user manager. This type takes the
// manager's session from the environment, or a reason to skip, and runs shell commands inside that
// session as its user; unit setup, state queries and cleanup all go through its run method. The
// manager's tests pass its env list to the daemon, so that the daemon and the checks talk to the
// same systemd. The password tests need no manager and run without it.
struct UserManager {
    std::string runtime, bus, user, skip;
    UserManager() {
        const char* r = std::getenv("QH_SYSTEMD_USER_RUNTIME");
        const char* b = std::getenv("QH_SYSTEMD_USER_BUS");
        const char* u = std::getenv("QH_TEST_USER");
        const char* why = std::getenv("QH_SYSTEMD_USER_SKIP");
        // Root is required because run switches to another user. An empty skip text means the
        // manager can be used, so a reason is set whenever something is missing.
        if (!r || !b || !u || geteuid() != 0)
            skip = why ? why : "no systemd user manager (the test command starts one as root)";
        else
            runtime = r, bus = b, user = u;
    }
    // Runs as the user in the manager's session; the exit status, the output in `out`.
    int run(const std::string& command, std::string& out) const {
        // Environment assignments placed before setpriv could be lost on a change of user, so env
        // sets them after the switch. Both the runtime folder and the bus address are given,
        // because systemctl --user finds its manager through them. The command goes in unquoted
        // and is parsed by the shell, so callers quote their own arguments.
        std::string line = "setpriv --reuid='" + user + "' --regid='" + user +
                           "' --init-groups env HOME=/tmp XDG_RUNTIME_DIR='" + runtime +
                           "' DBUS_SESSION_BUS_ADDRESS='" + bus + "' " + command + " 2>&1";
        out.clear();
        FILE* pipe = popen(line.c_str(), "r");
        char chunk[512];
        size_t n;
        while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        // A failed popen gives -1, which does not count as a normal exit, so both that and a death
        // by signal return -1. A command that exits with 3 returns 3.
        int status = pipe ? pclose(pipe) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void add_unit(const std::string& name, const std::string& text) const {
        std::string dir = runtime + "/systemd/user", out;
        run("mkdir -p '" + dir + "'", out);
        run("sh -c \"cat > '" + dir + "/" + name + "'\" <<'UNIT_END'\n" + text + "UNIT_END", out);
        // The manager does not notice a new unit file by itself; until the reload, a start would
        // not find it.
        run("systemctl --user daemon-reload", out);
    }
    void remove_unit(const std::string& name) const {
        std::string out;
        // Stopping comes before the file is deleted, while the manager still has the unit's
        // definition, and the reload afterwards makes it forget the unit.
        run("systemctl --user stop '" + name + "'", out);
        run("rm -f '" + runtime + "/systemd/user/" + name + "'", out);
        run("systemctl --user daemon-reload", out);
    }
    std::string state(const std::string& unit) const {
        std::string out;
        // The exit status is ignored on purpose: is-active reports failure for an inactive unit
        // but still prints the state that is wanted here.
        run("systemctl --user is-active '" + unit + "'", out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::vector<std::string> env(const ControlDaemon& d) const {
        // Entries for the daemon's environment; the last one names this test's own socket.
        return {"XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=" + bus,
                "QUERNHAVEND_API_SOCKET=" + d.socket};
    }
};

// Declares the manager in the test's own scope and skips from there, since GTEST_SKIP returns only
// from the function it stands in. It expands to several statements, so it cannot be the body of an
// if without braces.
#define REQUIRE_USER_MANAGER(m)                                                                    \
    UserManager m;                                                                                 \
    if (!m.skip.empty()) GTEST_SKIP() << m.skip

// Polls every 50 ms, as a check here often launches systemctl or asks the daemon, and checks a
// last time after the deadline.
template <typename Check> bool eventually(int timeout_ms, Check check) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
}

// sudo -n as the test user fails with its password demand.
TEST(ControlSystemd, SystemUnitWithoutPasswordAsksForIt) {
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    std::string system_registry = home.home + "/system/registry.qrwa";
    // Writing an empty file first creates the missing folder and gives it to the user; the save
    // below then fills in the registry.
    d.write(system_registry, "");
    RegistryModel model;
    ASSERT_TRUE(registry_backend_upsert(model, "org.example.Sys", "Sys", "qh-control-sys.service",
                                        "", false));
    std::string error;
    ASSERT_TRUE(registry_save(model, system_registry.c_str(), error)) << error;
    // When the test runs as root, the saved file can belong to root, so it is handed to the user
    // the daemon runs as.
    d.own(system_registry);
    // The user registry stays unsaved, so the backend can be found only through this system
    // registry and the scope in the request.
    ASSERT_TRUE(d.serve({"--system-database", system_registry}));
    ControlAnswer answer = d.control("serviceID=org.example.Sys&operation=restart&scope=system");
    EXPECT_EQ(answer.status, 401u) << answer.message;
    EXPECT_EQ(answer.flags, 0x2u);
    EXPECT_EQ(answer.message, "Administrator password required.");
}

// Removing root support installs it first, as root: without the password sudo asks for it.
TEST(ControlSystemd, RootSupportWithoutPasswordAsksForIt) {
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    // The root support step works from the product folder, so the command-line program is placed
    // there with its execute permission.
    d.write(d.product + "/bin/quernctl", update_test::read_file(QH_QUERNCTL_PROGRAM), 0755);
    ASSERT_TRUE(d.serve({}));
    ControlAnswer answer = d.control("serviceID=org.quernhaven.Gauge&operation=removeRootSupport");
    EXPECT_EQ(answer.status, 401u) << answer.message;
    EXPECT_EQ(answer.flags, 0x2u);
    EXPECT_EQ(answer.message, "Administrator password required.");
}

TEST(ControlSystemd, StoppingASocketBackedUnitKeepsItAvailable) {
    REQUIRE_USER_MANAGER(m);
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    // The process id keeps the unit names of two test runs on the same manager apart.
    std::string id = "qh-control-" + std::to_string(getpid());
    m.add_unit(id + ".service", "[Service]\nExecStart=/bin/sleep 300\n");
    // The socket and the service share a base name, which is how systemd pairs them; %t is the
    // manager's runtime folder.
    m.add_unit(id + ".socket", "[Socket]\nListenStream=%t/" + id + ".sock\n");
    std::string out;
    // The service is started as well as the socket, so that the stop below has a running process
    // to end.
    ASSERT_EQ(m.run("systemctl --user start " + id + ".socket " + id + ".service", out), 0) << out;
    RegistryModel model;
    // Only the service unit is registered; the daemon has to discover the socket beside it by
    // itself.
    ASSERT_TRUE(registry_backend_upsert(model, "org.example.Sock", "Sock",
                                        (id + ".service").c_str(), "", false));
    d.save(model);
    ASSERT_TRUE(d.serve({}, m.env(d)));

    ControlAnswer answer = d.control("serviceID=org.example.Sock&operation=stop");
    EXPECT_EQ(answer.status, 200u) << answer.message;
    EXPECT_EQ(answer.flags, 1u);
    EXPECT_EQ(answer.message, "Stop requested.");
    // systemd counts an end by SIGTERM as a clean one, so the stopped sleep shows as inactive and
    // not as failed.
    EXPECT_TRUE(eventually(5000, [&] { return m.state(id + ".service") == "inactive"; }));
    EXPECT_EQ(m.state(id + ".socket"), "active");
    // With the socket still listening, the next connection can start the service, and the overview
    // shows that as available instead of stopped.
    EXPECT_TRUE(eventually(5000, [&] {
        return d.overview_state("org.example.Sock") == "available";
    })) << d.overview_state("org.example.Sock");

    ControlAnswer start = d.control("serviceID=org.example.Sock&operation=start");
    EXPECT_EQ(start.status, 200u) << start.message;
    EXPECT_EQ(start.message, "Start requested.");
    // The socket goes first, so that no connection can start the service again while it is being
    // removed.
    for (const char* suffix : {".socket", ".service"})
        m.remove_unit(id + suffix);
}

TEST(ControlSystemd, SignedUpdateStartsThroughSystemdRun) {
    REQUIRE_USER_MANAGER(m);
    QH_REQUIRE_TEST_HOME(user, home);
    QH_START_HTTPS(server);
    ControlDaemon d(user, home);
    // A negative result is a failure; 1 only means that the library was already initialised.
    ASSERT_GE(sodium_init(), 0);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
    // A fresh key pair for each run: the secret half signs the script below and the public half is
    // given to the daemon as its update key.
    crypto_sign_keypair(public_key, secret_key);
    // The length includes the terminating zero: 32 key bytes become 44 characters, so the array
    // has 45.
    char key[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(key, sizeof key, public_key, sizeof public_key,
                      sodium_base64_VARIANT_ORIGINAL);
    std::string marker = home.home + "/installer-ran";
    std::string script = "#!/bin/sh\nprintf '%s %s\\n' \"$1\" "
                         "\"$QUERNHAVEN_UNINSTALL_REMOVE_USER_STATE\" > '" +
                         marker + "'\n";
    unsigned char signature[crypto_sign_BYTES];
    // The signature covers exactly the bytes that are served, so any change to the script has to
    // be made before this line.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(script.data()),
                         script.size(), secret_key);
    server.put("base/latest/install.sh", script);
    // The raw signature may contain zero bytes, so the string is built with an explicit length.
    server.put("base/latest/install.sh.sig",
               std::string(reinterpret_cast<char*>(signature), sizeof signature));
    std::string wgetrc = server.folder.file("wgetrc");
    // The test server's certificate comes from its own authority. This file makes wget trust it,
    // and the variable below does the same for curl, so either downloader works.
    update_test::write_file(wgetrc, "ca_certificate = " + server.ca + "\n");
    std::vector<std::string> env = m.env(d);
    env.insert(env.end(), {"CURL_CA_BUNDLE=" + server.ca, "WGETRC=" + wgetrc});
    ASSERT_TRUE(
        d.serve({"--public-base-url", server.base() + "/base", "--update-public-key", key}, env));

    ControlAnswer answer = d.control("serviceID=org.quernhaven.QuernHaven&operation=update");
    EXPECT_EQ(answer.status, 200u) << answer.message << d.process.log();
    EXPECT_EQ(answer.flags, 1u);
    EXPECT_NE(answer.message.find("org.quernhaven.QuernHaven-installer-update"), std::string::npos)
        << answer.message;
    // The answer confirms only that the installer unit was started; the script runs on its own, so
    // its marker is awaited.
    EXPECT_TRUE(eventually(5000, [&] { return std::filesystem::exists(marker); }));
    // "update" is the installer's first argument, and 0 tells it to keep the user's state.
    EXPECT_EQ(update_test::read_file(marker), "update 0\n");
    std::string out;
    // A failed transient unit stays loaded under its name and would block the next start under
    // that same fixed name.
    m.run("systemctl --user reset-failed org.quernhaven.QuernHaven-installer-update.service", out);
    // The started installer keeps its downloaded script; this one is done with it.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        // Both the name and the content must match. The script contains this home's marker path,
        // so the downloads of other runs are left alone.
        if (entry.path().filename().string().rfind("quernhaven-install-", 0) == 0 &&
            update_test::read_file(entry.path().string()) == script)
            std::filesystem::remove(entry.path());
    }
}

// A bundled app through route 3 with the system service manager: the daemon runs with the
// manager's home, so the user units it writes are the manager's.
TEST(ControlSystemd, BundledInstallRunAndUpdateInTheUserManager) {
    REQUIRE_USER_MANAGER(m);
    QH_REQUIRE_TEST_HOME(user, home);
    ControlDaemon d(user, home);
    std::string stage = home.home + "/stage";
    payload_stage(stage, "GaugeBackend", "GaugeContent", user);
    // The manager's home lies beside its runtime folder: a runtime of /x/run gives /x/home.
    std::string manager_home = std::filesystem::path(m.runtime).parent_path() / "home";
    std::vector<std::string> env = m.env(d);
    // Both variables are set so that the daemon writes its units below the folder this manager
    // searches, not below the test home.
    env.insert(env.end(), {"HOME=" + manager_home, "XDG_CONFIG_HOME=" + manager_home + "/.config"});
    ASSERT_TRUE(d.serve({}, env));
    const std::string id = "serviceID=org.quernhaven.Gauge";
    const std::string from_stage = "bundledStageRoot=" + stage;
    const std::string units = manager_home + "/.config/systemd/user/org.quernhaven.Gauge";

    // The app is not installed yet, so run has to install it from the stage first, and the message
    // reports the installation.
    ControlAnswer installed = d.control(id + "&operation=run", from_stage);
    ASSERT_EQ(installed.status, 200u) << installed.message << d.process.log();
    EXPECT_EQ(installed.flags, 1u);
    EXPECT_EQ(installed.message, "Installed Gauge.");
    EXPECT_TRUE(std::filesystem::exists(units + ".service"));
    EXPECT_EQ(m.state("org.quernhaven.Gauge.socket"), "active");
    EXPECT_TRUE(eventually(5000, [&] {
        return d.overview_state("org.quernhaven.Gauge") == "available";
    })) << d.overview_state("org.quernhaven.Gauge");

    ControlAnswer started = d.control(id + "&operation=start");
    EXPECT_EQ(started.status, 200u) << started.message;
    EXPECT_EQ(started.message, "Start requested.");

    // Changed only after the installation, so the stage now offers a newer version than the
    // installed one; the update message repeats this text.
    d.write(stage + "/version", "1.2.4\n");
    ControlAnswer updated = d.control(id + "&operation=updateApp", from_stage);
    EXPECT_EQ(updated.status, 200u) << updated.message << d.process.log();
    EXPECT_EQ(updated.message, "Updated Gauge to 1.2.4.");
    // An update must leave the app reachable, so its socket has to be listening again by the time
    // of the answer.
    EXPECT_EQ(m.state("org.quernhaven.Gauge.socket"), "active");

    // No stage is named: uninstalling relies only on what was installed.
    ControlAnswer removed = d.control(id + "&operation=uninstall");
    EXPECT_EQ(removed.status, 200u) << removed.message;
    EXPECT_EQ(removed.message, "Uninstalled Gauge.");
    for (const char* suffix : {".service", ".socket"})
        EXPECT_FALSE(std::filesystem::exists(units + suffix)) << suffix;
    // Any state but active will do, since the unit file is already gone.
    EXPECT_NE(m.state("org.quernhaven.Gauge.socket"), "active");
}

} // namespace
