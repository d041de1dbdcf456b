// The internal service manager inside the real quernhavend, run as the unprivileged test user:
// Essential services end the daemon with their status, a SIGTERM ends every service, a bad
// unit stops the start, and portable services come and go through backend upsert and remove.
#include "common/api_messages.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/daemon/service_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Signal 0 tests for existence without sending anything, and the negative id addresses a process
// group, so a service must lead its own group. EPERM still means the group exists. The `> 0` check
// matters because report_pid gives -1 without a report, and negating that would probe process 1.
bool group_alive(long group) {
    return group > 0 && (kill(-pid_t(group), 0) == 0 || errno == EPERM);
}

// Reading past the end gives 0, so a truncated answer looks like one with no records instead of
// reading outside the string.
uint32_t u32_at(const std::string& s, size_t at) {
    return at + 4 <= s.size() ? bytebuf_load_u32(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}
// A reference is two 32-bit numbers, offset and length, counted from the start of `record`. The
// sum is made in 64 bits because offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
// pass the check.
std::string ref_at(const std::string& record, size_t at) {
    uint32_t offset = u32_at(record, at), length = u32_at(record, at + 4);
    if (uint64_t(offset) + length > record.size()) return "<outside>";
    return record.substr(offset, length);
}

// One daemon with its services folder and API socket inside a test home. `user` and `home` are
// references and must outlive it. Units are written before the start for the folder scan, or
// outside the folder for an upsert.
struct ManagedDaemon {
    const TestUser& user;
    const TestHome& home;
    std::string services;
    std::string socket;
    DaemonProcess process;

    ManagedDaemon(const TestUser& u, const TestHome& h)
        : user(u), home(h), services(h.home + "/services"), socket(h.runtime + "/quernhavend-api") {
        // Fails if the folder is already there, so a home takes one ManagedDaemon; to restart the
        // daemon, call serving again on the same object.
        EXPECT_EQ(mkdir(services.c_str(), 0755), 0);
        own(services);
    }
    void own(const std::string& path) {
        // Run as root, the tests create files owned by root and hand them to the test user the
        // daemon runs as. Otherwise nothing needs changing.
        if (geteuid() == 0) {
            EXPECT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
        }
    }
    std::string report(const std::string& id) const { return home.home + "/" + id + ".report"; }
    // A probe unit; `path` defaults to the unit's place in the services folder.
    std::string write_unit(const std::string& id, const std::string& status,
                           const std::string& mode, const std::string& keys,
                           std::string path = "") {
        if (path.empty()) path = services + "/" + id + ".quernservice";
        std::ofstream out(path);
        // The probe reads its arguments by position: report path, exit status, then the optional
        // mode.
        out << "[Service]\nFormat=1\nExecutable=" << QH_LAUNCH_PROBE << "\nArgument=" << report(id)
            << "\nArgument=" << status << "\n";
        if (!mode.empty()) out << "Argument=" << mode << "\n";
        // Goes in as given, so each key in `keys` needs its own line break.
        out << keys;
        // Flushes the text before the path is handed on, so the daemon cannot read half a unit.
        out.close();
        own(path);
        return path;
    }
    // True only means that the process was launched; a daemon that refuses its configuration still
    // gives true and then exits. Use serving to wait until it listens.
    bool start() {
        return daemon_start(
            process, user, home,
            {"--system-database", "", "--service-manager", "internal", "--services-dir", services});
    }
    ::testing::AssertionResult serving() {
        if (!start()) return ::testing::AssertionFailure() << "fork failed";
        if (!wait_for_socket(socket))
            return ::testing::AssertionFailure() << "no socket; log:\n" << process.log();
        return ::testing::AssertionSuccess();
    }
    // The state text of the backend's record in the overview (route 1), or "<absent>".
    std::string overview_state(const std::string& id) {
        ByteBuffer request;
        EXPECT_TRUE(api_ui_request_encode(request, {1, "", ""}));
        Bytes message;
        if (exchange(socket, Bytes(request.data, request.data + request.length), message) !=
            Reply::answer)
            return "<no answer>";
        ApiUiAnswer answer;
        std::string error;
        if (!api_ui_answer_decode(message.data(), message.size(), answer, error)) return error;
        const std::string& body = answer.body;
        for (uint32_t i = 0; i < u32_at(body, 8); i++) {
            // Entry 2, for example, has its reference at 12 + 8 * 2 = 28. References inside `app`
            // count from the start of that record, not of the body: the id is at 0 and the state
            // text at 40.
            std::string app = ref_at(body, 12 + 8 * i);
            if (ref_at(app, 0) == id) return ref_at(app, 40);
        }
        return "<absent>";
    }
    // Answer 100 as "<status>:<message>".
    std::string command(const Bytes& request) {
        // "0:" is success with an empty message. A decoding error returns its own text, which
        // matches neither form.
        Bytes answer;
        EXPECT_EQ(exchange(socket, request, answer), Reply::answer);
        ApiCommandAnswer decoded;
        std::string error;
        if (!api_command_answer_decode(answer.data(), answer.size(), decoded, error)) return error;
        return std::to_string(decoded.status) + ":" + decoded.message;
    }
};

// Copies the bytes out because the buffer ends with this function. A failed encoding is recorded,
// but the test goes on with whatever the buffer holds.
template <typename Request, typename Encode> Bytes encoded(Encode encode, const Request& request) {
    ByteBuffer b;
    EXPECT_TRUE(encode(b, request));
    return Bytes(b.data, b.data + b.length);
}

Bytes portable_upsert(const std::string& id, const std::string& file) {
    return encoded(api_backend_upsert_encode,
                   ApiBackendUpsertRequest{uint16_t(API_BACKEND_SERVICE_FILE), id, id, file});
}

// `status` is the exit status given to the probe as text, and `daemon_exit` is what the daemon
// must then end with.
struct EssentialCase {
    const char* what;
    const char* status;
    const char* keys;
    int daemon_exit;
};

// The second row shows that a clean exit of an Essential service is still a failure for the
// daemon: 0 becomes 1, whereas 5 passes through unchanged.
const EssentialCase essential_cases[] = {
    {"never and exit 5 gives 5", "5", "Restart=never\n", 5},
    {"on-failure and a clean exit gives 1", "0", "Restart=on-failure\n", 1},
};

} // namespace

TEST(ServiceManagerDaemon, EssentialServiceEndsTheDaemonWithItsStatus) {
    for (const EssentialCase& c : essential_cases) {
        SCOPED_TRACE(c.what);
        // Inside the loop, so each row starts with a fresh home and no report or unit from the row
        // before.
        QH_REQUIRE_TEST_HOME(user, home);
        ManagedDaemon d(user, home);
        d.write_unit("core", c.status, "", std::string("Start=eager\nEssential=true\n") + c.keys);
        d.write_unit("other", "0", "hang", "Start=eager\n");
        ASSERT_TRUE(d.serving());
        long other = 0;
        // The process id is taken while waiting, since it is needed after the daemon has gone to
        // show that its group ended as well.
        ASSERT_TRUE(eventually([&] { return (other = report_pid(d.report("other"))) > 0; }));
        EXPECT_EQ(d.process.wait_exit(10000), c.daemon_exit) << d.process.log();
        EXPECT_GT(report_pid(d.report("core")), 0);
        EXPECT_FALSE(group_alive(other)) << "the other services were stopped";
    }
}

TEST(ServiceManagerDaemon, SigtermEndsEveryServiceGroup) {
    QH_REQUIRE_TEST_HOME(user, home);
    ManagedDaemon d(user, home);
    d.write_unit("calm", "0", "hang", "Start=eager\n");
    // This service ignores SIGTERM, so its group can only end by the SIGKILL that follows the 300
    // ms stop timeout.
    d.write_unit("stubborn", "0", "ignore-term", "Start=eager\nStopTimeoutMilliseconds=300\n");
    ASSERT_TRUE(d.serving());
    std::vector<long> groups;
    for (const char* id : {"calm", "stubborn"}) {
        ASSERT_TRUE(eventually([&] { return report_pid(d.report(id)) > 0; })) << id;
        groups.push_back(report_pid(d.report(id)));
        // Proves the group exists before the signal; without this, the final check would also pass
        // for a wrong group id.
        EXPECT_TRUE(group_alive(groups.back()));
    }
    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    EXPECT_EQ(d.process.wait_exit(10000), 0) << d.process.log();
    for (long group : groups)
        EXPECT_FALSE(group_alive(group)) << "group " << group;
}

TEST(ServiceManagerDaemon, UnitThatDoesNotParseStopsTheStart) {
    QH_REQUIRE_TEST_HOME(user, home);
    ManagedDaemon d(user, home);
    std::ofstream(d.services + "/bad.quernservice")
        << "[Service]\nFormat=2\nExecutable=/bin/true\n";
    d.own(d.services + "/bad.quernservice");
    // Uses start, not serving: this daemon must exit before it opens a socket. The 2 in the
    // expected message is the line of the Format key in the unit.
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.process.wait_exit(10000), 1);
    EXPECT_NE(d.process.log().find("Could not start internal service manager: " + d.services +
                                   "/bad.quernservice:2: invalid, duplicate, or unknown key "
                                   "Format\n"),
              std::string::npos)
        << d.process.log();
}

TEST(ServiceManagerDaemon, PortableServiceUpsertAndRemove) {
    QH_REQUIRE_TEST_HOME(user, home);
    ManagedDaemon d(user, home);
    ASSERT_TRUE(d.serving());
    std::string bad = home.home + "/bad.quernservice";
    std::ofstream(bad) << "[Service]\nFormat=2\nExecutable=/bin/true\n";
    d.own(bad);
    std::string target = d.services + "/web.quernservice";
    // The message names the file in the services folder, not the one the client gave, because the
    // unit is loaded from its place there.
    EXPECT_EQ(d.command(portable_upsert("web", bad)),
              "1:" + target + ":2: invalid, duplicate, or unknown key Format\n");
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "a unit that does not load is not kept";

    // Written outside the services folder, so the service can only appear through the upsert.
    std::string given =
        d.write_unit("web", "0", "ignore-term", "Start=eager\nStopTimeoutMilliseconds=500\n",
                     home.home + "/web.quernservice");
    ASSERT_EQ(d.command(portable_upsert("web", given)), "0:");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(d.report("web"))) > 0; }));
    EXPECT_TRUE(eventually([&] { return d.overview_state("web") == "running"; }))
        << d.overview_state("web");
    uint64_t asked = service_test_now_ms();
    // The answer comes only after the service has ended, so the time around this call measures the
    // stop itself.
    ASSERT_EQ(d.command(encoded(api_backend_remove_encode, ApiIdRequest{"web"})), "0:");
    uint64_t took = service_test_now_ms() - asked;
    // The service ignores SIGTERM, so the full 500 ms must pass first. A shorter time would mean
    // it was killed without its grace period.
    EXPECT_GE(took, 500u);
    EXPECT_LE(took, 1200u) << "SIGKILL within a supervisor turn after the stop timeout";
    EXPECT_FALSE(group_alive(pid));
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the unit file is deleted";
    EXPECT_EQ(d.command(encoded(api_backend_remove_encode, ApiIdRequest{"web"})),
              "1:Backend not registered.\n");
    EXPECT_TRUE(d.process.running());
}

TEST(ServiceManagerDaemon, ServicesNeverInheritTheHandedOverSocket) {
    QH_REQUIRE_TEST_HOME(user, home);
    ManagedDaemon d(user, home);
    // Inherit is the policy that could pass on the daemon's own LISTEN_* variables, so it is the
    // one to test here.
    d.write_unit("probe", "0", "hang", "Start=eager\nEnvironmentPolicy=inherit\n");
    std::string binary = build_path("daemon/quernhavend");
    // The callback runs in the child and ends by replacing it with the daemon, so the socket and
    // variables set up here are what the daemon starts with.
    ASSERT_TRUE(daemon_spawn(d.process, user, home, test_home_environment(user, home), [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", d.socket.c_str());
        // _exit leaves at once, without running the exit handlers and stream flushing the child
        // inherited from the test process.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 8) != 0 || dup2(fd, 3) != 3)
            _exit(124);
        // When socket already returned 3, dup2 changed nothing and closing `fd` would drop the
        // very socket being handed over.
        if (fd != 3) close(fd); // only descriptor 3 is handed over
        // exec keeps the process id, so the value still names the daemon once it runs.
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", "1", 1);
        execl(binary.c_str(), binary.c_str(), "--system-database", "", "--service-manager",
              "internal", "--services-dir", d.services.c_str(), static_cast<char*>(nullptr));
    }));
    ASSERT_TRUE(wait_for_socket(d.socket)) << d.process.log();
    ASSERT_TRUE(eventually([&] { return report_pid(d.report("probe")) > 0; }));
    std::ifstream in(d.report("probe"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("fd ", 0) == 0) {
            EXPECT_EQ(line.find(d.socket), std::string::npos) << line;
        }
        // The prefix has no "=", so it catches LISTEN_FDNAMES as well as LISTEN_FDS.
        EXPECT_NE(line.rfind("env LISTEN_FDS", 0), 0u) << line;
    }
    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    EXPECT_EQ(d.process.wait_exit(10000), 0) << d.process.log();
}

namespace {

struct SlowStopCase {
    const char* what;
    bool reload; // else backend remove
};

const SlowStopCase slow_stop_cases[] = {
    {"backend remove", false},
    {"reload by upsert", true},
};

} // namespace

// A command that waits for a service ignoring SIGTERM keeps its own client waiting only: other
// clients are answered while the service still runs.
TEST(ServiceManagerDaemon, SlowStopDoesNotHoldOtherClients) {
    for (const SlowStopCase& c : slow_stop_cases) {
        SCOPED_TRACE(c.what);
        QH_REQUIRE_TEST_HOME(user, home);
        ManagedDaemon d(user, home);
        ASSERT_TRUE(d.serving());
        // The 3000 ms stop timeout is the window in which the other client has to get its answers.
        std::string given =
            d.write_unit("slow", "0", "ignore-term", "Start=eager\nStopTimeoutMilliseconds=3000\n",
                         home.home + "/slow.quernservice");
        ASSERT_EQ(d.command(portable_upsert("slow", given)), "0:");
        long pid = 0;
        ASSERT_TRUE(eventually([&] { return (pid = report_pid(d.report("slow"))) > 0; }));

        // Sends the frame on a connection of its own and leaves the answer unread for now; a full
        // exchange would block until the service had stopped.
        int waiting = connect_unix(d.socket);
        ASSERT_GE(waiting, 0);
        Bytes request = c.reload ? portable_upsert("slow", given)
                                 : encoded(api_backend_remove_encode, ApiIdRequest{"slow"});
        ASSERT_TRUE(send_frame(waiting, request));
        // Other clients are answered while the service is stopping.
        EXPECT_TRUE(eventually([&] { return d.overview_state("slow") == "stopping"; }))
            << d.overview_state("slow");
        EXPECT_TRUE(group_alive(pid)) << "answered while the slow service still ran";

        Bytes answer;
        // Now waits for the delayed answer. It must not arrive before the old service group is
        // gone, which is checked next.
        ASSERT_EQ(read_answer(waiting, answer), Reply::answer);
        close(waiting);
        EXPECT_EQ(answer_status(answer), 0u);
        EXPECT_FALSE(group_alive(pid));
        if (c.reload) {
            long next = 0;
            EXPECT_TRUE(eventually([&] {
                // The report still holds the old process id until the new service writes its own,
                // so only a different, positive id counts as restarted.
                next = report_pid(d.report("slow"));
                return next > 0 && next != pid;
            })) << "the reloaded service runs again";
        } else {
            EXPECT_NE(access((d.services + "/slow.quernservice").c_str(), F_OK), 0);
        }
        ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
        EXPECT_EQ(d.process.wait_exit(10000), 0) << d.process.log();
        // After a remove this is still the old id, whose group is already gone; after a reload it
        // is the new service.
        long last = report_pid(d.report("slow"));
        EXPECT_FALSE(group_alive(last)) << "the daemon's stop ends the reloaded service too";
        // Cleans up after a failed check, so that a process ignoring SIGTERM does not outlive the
        // test.
        if (group_alive(last)) kill(-pid_t(last), SIGKILL);
    }
}

// A NeedsAddress service waits until its backend has an endpoint that gives an app origin, then
// starts with that origin in its environment.
TEST(ServiceManagerDaemon, NeedsAddressServiceStartsOnceItsOriginIsKnown) {
    QH_REQUIRE_TEST_HOME(user, home);
    ManagedDaemon d(user, home);
    ASSERT_TRUE(d.serving());
    std::string given = d.write_unit("app", "0", "hang", "Start=eager\nNeedsAddress=true\n",
                                     home.home + "/app.quernservice");
    ASSERT_EQ(d.command(portable_upsert("app", given)), "0:");
    EXPECT_TRUE(eventually([&] { return d.overview_state("app") == "waiting-for-address"; }))
        << d.overview_state("app");
    // -1 means that the probe has written no report, so it has not run.
    EXPECT_EQ(report_pid(d.report("app")), -1) << "not started without an address";

    // Gives the waiting backend its endpoint. No further command is sent for the service, so its
    // start must follow from this change alone.
    ApiEndpointUpsertRequest endpoint;
    endpoint.kind = 2;
    endpoint.backend_id = "app";
    endpoint.display_name = "App";
    endpoint.socket_path = "/a";
    ASSERT_EQ(d.command(encoded(api_endpoint_upsert_encode, endpoint)), "0:");
    ASSERT_TRUE(eventually([&] { return report_pid(d.report("app")) > 0; })) << d.process.log();
    std::ifstream in(d.report("app"));
    // A set makes the comparison independent of the order of the two variables; it would not show
    // a repeated entry.
    std::set<std::string> env;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("env QUERNHAVEN_APP_ORIGIN", 0) == 0) env.insert(line.substr(4));
    EXPECT_EQ(env,
              (std::set<std::string>{"QUERNHAVEN_APP_ORIGINS=http://f5qq.unix.quernssh.localhost",
                                     "QUERNHAVEN_APP_ORIGIN=http://f5qq.unix.quernssh.localhost"}));
    EXPECT_TRUE(eventually([&] { return d.overview_state("app") == "running"; }));
    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    EXPECT_EQ(d.process.wait_exit(10000), 0) << d.process.log();
}

// A unit that does not load never stays in the services folder: the unit it would replace is
// put back, it keeps running, and the next daemon start loads the folder.
TEST(ServiceManagerDaemon, BadUpsertKeepsThePreviousUnitAndTheNextStart) {
    QH_REQUIRE_TEST_HOME(user, home);
    ManagedDaemon d(user, home);
    ASSERT_TRUE(d.serving());
    std::string good =
        d.write_unit("web", "0", "hang", "Start=eager\n", home.home + "/good.quernservice");
    ASSERT_EQ(d.command(portable_upsert("web", good)), "0:");
    long pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(d.report("web"))) > 0; }));
    std::string bad = home.home + "/bad.quernservice";
    std::ofstream(bad) << "[Service]\nFormat=1\nExecutable=relative\n";
    d.own(bad);
    std::string target = d.services + "/web.quernservice";
    EXPECT_EQ(d.command(portable_upsert("web", bad)),
              "1:" + target + ":3: invalid, duplicate, or unknown key Executable\n");
    EXPECT_TRUE(group_alive(pid)) << "the running unit was left alone";
    // The same process id shows that the service was not even restarted by the failed upsert.
    EXPECT_EQ(report_pid(d.report("web")), pid);

    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    // An ASSERT, because the second start below uses the same home and socket and needs the first
    // daemon gone.
    ASSERT_EQ(d.process.wait_exit(10000), 0) << d.process.log();
    EXPECT_FALSE(group_alive(pid));
    ASSERT_TRUE(d.serving());
    EXPECT_TRUE(eventually([&] {
        // The report from the first run is still on disk, so the id must also differ from `pid` to
        // prove a new start.
        long next = report_pid(d.report("web"));
        return next > 0 && next != pid;
    })) << "the folder loads, with the previous unit: "
        << d.process.log();
    ASSERT_EQ(kill(d.process.pid, SIGTERM), 0);
    EXPECT_EQ(d.process.wait_exit(10000), 0) << d.process.log();
}
