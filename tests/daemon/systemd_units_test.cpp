// Unit names, status words, quoting and the root units; then the real systemd user manager
// that the test command starts (QH_SYSTEMD_USER_RUNTIME, QH_SYSTEMD_USER_BUS).
#include "common/api_messages.h"
#include "daemon/daemon_settings.h"
#include "daemon/root_support.h"
#include "daemon/systemd_units.h"
#include "tests/common/temp_folder.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// The length cases pin the limit: 232 letters plus the eight of ".service" make 240 characters and
// pass, while one more letter makes 241 and fails. A name with nothing before its suffix fails
// too, as do a space, a quote and any suffix here other than ".service" or ".socket".
TEST(SystemdUnits, UnitNames) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"a.service", true},
        {"a.socket", true},
        {".service", false},
        {"b.socke", false},
        {"app@x_1:2-3.service", true},
        {"with space.service", false},
        {"a.timer", false},
        {"quote'd.service", false},
        {std::string(232, 'a') + ".service", true},
        {std::string(233, 'a') + ".service", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(systemd_is_valid_unit_name(c.name.c_str()), c.valid) << c.name;
    char socket[SYSTEMD_UNIT_NAME_SIZE];
    // A service name has its suffix replaced, and a name that is already a socket comes back
    // unchanged, so a caller need not check which kind it holds.
    systemd_socket_unit_name("web.service", socket);
    EXPECT_STREQ(socket, "web.socket");
    systemd_socket_unit_name("web.socket", socket);
    EXPECT_STREQ(socket, "web.socket");
}

// With keep_percent false each percent sign is doubled, because systemd reads a single one in a
// unit file as the start of a specifier; with true it stays as it is. Double quotes, backslashes
// and control characters are escaped in both modes' output format, inside one pair of double
// quotes.
TEST(SystemdUnits, QuotedValues) {
    struct Case {
        const char* text;
        bool keep_percent;
        const char* quoted;
    } cases[] = {
        {"plain", false, "\"plain\""},
        {"50%", false, "\"50%%\""},
        {"50%", true, "\"50%\""},
        {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", false, "\"l1\\nl2\\r\\t\""},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_TRUE(systemd_quote_value(c.text, c.keep_percent, out, sizeof out)) << c.text;
        EXPECT_STREQ(out, c.quoted);
    }
    // A value that does not fit is refused whole, never shortened or left open.
    char small[8];
    // Eight letters, two quotes and the terminating zero need 11 bytes, so 8 are too few and the
    // buffer is left as an empty string. Five letters need exactly 8 and are the longest plain
    // value that fits.
    EXPECT_FALSE(systemd_quote_value("abcdefgh", false, small, sizeof small));
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(systemd_quote_value("abcde", false, small, sizeof small));
    EXPECT_STREQ(small, "\"abcde\"");
}

// The table as the watcher or polling would fill it; the internal-manager setting keeps
// queries from polling over it.
TEST(SystemdUnits, StatusWordsFromTheTable) {
    // The settings object is shared by the whole process, so the old flag is saved here and put
    // back at the end. The checks in between are EXPECT, not ASSERT, so a failed one doesn't
    // return early and skip the restore.
    DaemonSettings& settings = daemon_settings();
    bool internal = settings.internal_manager;
    settings.internal_manager = true;
    UnitStateRow rows[4];
    const char* table[][2] = {{"up.service", "active"},
                              {"idle.service", "inactive"},
                              {"idle.socket", "active"},
                              {"starting.service", "activating"}};
    for (int i = 0; i < 4; i++) {
        std::snprintf(rows[i].unit, sizeof rows[i].unit, "%s", table[i][0]);
        std::snprintf(rows[i].active_state, sizeof rows[i].active_state, "%s", table[i][1]);
    }
    systemd_store_unit_states("user", rows, 4);
    // Only the first row, up.service, goes into the system scope. That is how the cases show the
    // scopes are kept apart: idle.service is "available" for the user but "stopped" for the
    // system, where it has no row.
    systemd_store_unit_states("system", rows, 1);
    struct Case {
        const char* unit;
        const char* scope;
        const char* status;
    } cases[] = {
        {"up.service", "user", "running"},       {"idle.service", "user", "available"},
        {"starting.service", "user", "unknown"}, {"gone.service", "user", "stopped"},
        {"bad name.service", "user", "unknown"}, {"idle.service", "system", "stopped"},
        {"up.service", "system", "running"},
    };
    // An inactive service counts as "available" when the socket of the same name is active, as
    // with idle.service and idle.socket. A valid name without a row is "stopped", whereas an
    // invalid name or a state in transition such as "activating" is "unknown".
    for (const Case& c : cases) {
        char word[SYSTEMD_STATE_SIZE];
        systemd_unit_status(c.unit, c.scope, word);
        EXPECT_STREQ(word, c.status) << c.unit << " " << c.scope;
    }
    // Emptying one scope must change the hash, even though the user rows stay the same.
    uint64_t before = systemd_unit_states_hash();
    systemd_store_unit_states("system", rows, 0);
    EXPECT_NE(systemd_unit_states_hash(), before);
    // Clears the user rows as well, so that no later test in this process finds them.
    systemd_store_unit_states("user", rows, 0);
    settings.internal_manager = internal;
}

TEST(SystemdUnits, ServiceUnitKeepsAPercentEncodedUrl) {
    std::string text, error;
    ASSERT_TRUE(root_support_service_unit("http://host/a%20b?x=\"1\"", text, error)) << error;
    // The newlines in the searched text make it match a complete line. The percent sign of %20
    // must come out doubled, or systemd would expand it as a specifier and alter the URL.
    EXPECT_NE(
        text.find("\nEnvironment=\"QUERN_HAVEN_PUBLIC_BASE_URL=http://host/a%%20b?x=\\\"1\\\"\"\n"),
        std::string::npos)
        << text;
    EXPECT_FALSE(root_support_service_unit(std::string(5000, 'u'), text, error));
    EXPECT_EQ(error, "The public base URL is too long.");
}

// The real user manager, reached as the test user.
struct UserManager {
    std::string runtime, bus, user;
    // Empty when the manager can be used; otherwise the reason for skipping, and the other three
    // strings stay empty.
    std::string skip;
    UserManager() {
        const char* r = std::getenv("QH_SYSTEMD_USER_RUNTIME");
        const char* b = std::getenv("QH_SYSTEMD_USER_BUS");
        const char* u = std::getenv("QH_TEST_USER");
        const char* why = std::getenv("QH_SYSTEMD_USER_SKIP");
        // Root is required because the helpers switch to the test user with setpriv and one test
        // makes a private mount.
        if (!r || !b || !u || geteuid() != 0)
            skip = why ? why : "no systemd user manager (the test command starts one as root)";
        else
            runtime = r, bus = b, user = u;
    }
    // Builds shell text and runs nothing. The user name serves as group name too, so a group of
    // that name must exist. The command is appended unquoted, which leaves its own quoting to the
    // caller; redirections in it belong to the outer shell, which still runs as root.
    std::string as_user(const std::string& command) const {
        return "setpriv --reuid='" + user + "' --regid='" + user +
               "' --init-groups env HOME=/tmp XDG_RUNTIME_DIR='" + runtime +
               "' DBUS_SESSION_BUS_ADDRESS='" + bus + "' " + command;
    }
    // Runs as the user; the exit status, the output in `out`.
    int run(const std::string& command, std::string& out) const {
        return run_root(as_user(command), out);
    }
    // Returns -1 when the pipe can't be opened or the command didn't exit normally, for example
    // when a signal ended it. Whatever was in `out` before is dropped.
    int run_root(const std::string& command, std::string& out) const {
        out.clear();
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        char chunk[512];
        size_t n;
        // Reads to the end before pclose waits for the child, since a child blocked on a full pipe
        // would never exit.
        while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        int status = pipe ? pclose(pipe) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A unit in the manager's runtime search path; reloaded.
    void add_unit(const std::string& name, const std::string& text) const {
        std::string dir = runtime + "/systemd/user";
        std::string out;
        run("mkdir -p '" + dir + "'", out);
        // The inner sh does the redirection, so the file is created as the test user and not by
        // root's outer shell. The quoted here-document marker stops the shell from expanding
        // dollar signs and backslashes in the unit text.
        run("sh -c \"cat > '" + dir + "/" + name + "'\" <<'UNIT_END'\n" + text + "UNIT_END", out);
        run("systemctl --user daemon-reload", out);
    }
    // The unit is stopped while its file still exists, and the reload comes last so that the
    // manager notices the file is gone.
    void remove_unit(const std::string& name) const {
        std::string out;
        run("systemctl --user stop '" + name + "'", out);
        run("rm -f '" + runtime + "/systemd/user/" + name + "'", out);
        run("systemctl --user daemon-reload", out);
    }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. It also declares `m` in the test's scope.
#define REQUIRE_USER_MANAGER(m)                                                                    \
    UserManager m;                                                                                 \
    if (!m.skip.empty()) GTEST_SKIP() << m.skip

const std::string kProbe = QH_SYSTEMD_PROBE;

TEST(SystemdUserManager, OperationsAreSeenByTheWatcherAndByPolling) {
    REQUIRE_USER_MANAGER(m);
    // The process id keeps the unit name apart from that of another test run under the same
    // manager.
    std::string unit = "qh-ops-" + std::to_string(getpid()) + ".service";
    m.add_unit(unit, "[Service]\nExecStart=/bin/sleep 300\n");
    std::string out;
    EXPECT_EQ(m.run("'" + kProbe + "' ops " + unit + " watch", out), 0) << out;
    EXPECT_NE(out.find("watch live"), std::string::npos) << out;
    // With libsystemd hidden the watcher gives up and queries poll systemctl instead.
    std::string hidden = "unshare -m sh -c 'mount --bind /dev/null "
                         "/lib/x86_64-linux-gnu/libsystemd.so.0 && exec \"$0\" \"$@\"' ";
    // unshare and mount need root, so the switch to the user happens inside them. The words made
    // by as_user become arguments of the inner sh: "setpriv" arrives as $0 and the rest as $@, and
    // exec runs them. The mount namespace is private, so the library stays visible to all other
    // processes.
    EXPECT_EQ(m.run_root(hidden + m.as_user("'" + kProbe + "' ops " + unit + " poll"), out), 0)
        << out;
    EXPECT_NE(out.find("watch unavailable"), std::string::npos) << out;
    m.remove_unit(unit);
}

TEST(SystemdUserManager, StatusWordsOfRealUnits) {
    REQUIRE_USER_MANAGER(m);
    std::string id = "qh-status-" + std::to_string(getpid());
    m.add_unit(id + "-up.service", "[Service]\nExecStart=/bin/sleep 300\n");
    m.add_unit(id + "-idle.service", "[Service]\nExecStart=/bin/true\n");
    // The service behind this socket is never started here, so the listening socket alone has to
    // turn its "inactive" into "available". systemd replaces %t with the runtime folder.
    m.add_unit(id + "-idle.socket",
               "[Socket]\nListenStream=%t/" + id + ".sock\nService=" + id + "-idle.service\n");
    // Never tells systemd it is ready: it stays activating.
    m.add_unit(id + "-slow.service", "[Service]\nType=notify\nExecStart=/bin/sleep 300\n");
    std::string out;
    m.run("systemctl --user start " + id + "-up.service " + id + "-idle.socket", out);
    // Without --no-block this call would wait for a readiness message that sleep never sends.
    m.run("systemctl --user start --no-block " + id + "-slow.service", out);
    ASSERT_EQ(m.run("'" + kProbe + "' status " + id + "-up.service " + id + "-idle.service " + id +
                        "-slow.service " + id + "-never.service 'bad name.service'",
                    out),
              0);
    // One line per argument, in the order given: up, idle, slow, a unit that was never added, and
    // an invalid name.
    EXPECT_EQ(out, "running\navailable\nunknown\nstopped\nunknown\n");
    // The socket goes before its service, so it can't start the service again while that is being
    // removed.
    for (const char* suffix : {"-up.service", "-idle.socket", "-idle.service", "-slow.service"})
        m.remove_unit(id + suffix);
}

// Values written with the unit-file quoting reach the program byte for byte.
TEST(SystemdUserManager, QuotedValuesReachTheProgram) {
    REQUIRE_USER_MANAGER(m);
    TempFolder folder;
    std::string out_file = folder.file("dump");
    chown(folder.path.c_str(), 0, 0);
    // The service runs as the test user but the folder belongs to root, so others need write
    // access to create the dump.
    chmod(folder.path.c_str(), 0777);
    const std::string value = "50% \"q\" back\\slash\ttab\nline";
    char env[512], arg[512], exe[512], path[512];
    // The name and the value are quoted together, since Environment= takes the whole assignment as
    // one quoted word.
    ASSERT_TRUE(systemd_quote_value(("QH_QUOTED=" + value).c_str(), false, env, sizeof env));
    ASSERT_TRUE(systemd_quote_value(value.c_str(), false, arg, sizeof arg));
    ASSERT_TRUE(systemd_quote_value(kProbe.c_str(), false, exe, sizeof exe));
    ASSERT_TRUE(systemd_quote_value(out_file.c_str(), false, path, sizeof path));
    std::string unit = "qh-quote-" + std::to_string(getpid()) + ".service";
    // With Type=oneshot, the start command returns only after the program has exited, so the dump
    // is complete when it is read below.
    m.add_unit(unit, std::string("[Service]\nType=oneshot\nEnvironment=") + env +
                         "\nExecStart=" + exe + " dump " + path + " " + arg + "\n");
    std::string out;
    EXPECT_EQ(m.run("systemctl --user start " + unit, out), 0) << out;
    std::ifstream in(out_file, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    // The dump holds the environment value, a separator line and then the argument, so both ways
    // into the program are compared.
    EXPECT_EQ(got.str(), value + "\n--\n" + value);
    m.remove_unit(unit);
}

std::vector<uint8_t> ui_request(uint16_t route, const std::string& query) {
    ByteBuffer b;
    api_ui_request_encode(b, {route, query, ""});
    return std::vector<uint8_t>(b.data, b.data + b.length);
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure the
// caller still gets an answer, possibly an empty one.
ApiUiAnswer ui(const std::string& socket, uint16_t route, const std::string& query) {
    std::vector<uint8_t> message;
    ApiUiAnswer answer;
    std::string error;
    EXPECT_EQ(exchange(socket, ui_request(route, query), message), Reply::answer);
    EXPECT_TRUE(api_ui_answer_decode(message.data(), message.size(), answer, error)) << error;
    return answer;
}

// Gives 0 when fewer than eight bytes remain: at offset 8, a string of 16 bytes is read and one of
// 15 is not.
uint64_t u64_at(const std::string& s, size_t at) {
    return at + 8 <= s.size() ? bytebuf_load_u64(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}

// The real daemon as the test user, with the user manager's bus: a backend's unit state shows
// in the overview, and a unit that starts answers a waiting long-poll with a backends change.
TEST(SystemdUserManager, OverviewShowsUnitStatesAndTheirChanges) {
    REQUIRE_USER_MANAGER(m);
    TestUser user;
    TestHome home;
    std::string reason;
    ASSERT_TRUE(test_user_get(user, reason)) << reason;
    ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
    std::string unit = "qh-overview-" + std::to_string(getpid()) + ".service";
    m.add_unit(unit, "[Service]\nExecStart=/bin/sleep 300\n");
    // The socket path is passed to the daemon explicitly, because XDG_RUNTIME_DIR points to the
    // manager's folder and not to this test home.
    std::string socket = home.runtime + "/quernhavend-api";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon_start(daemon, user, home,
                             {"--database", home.home + "/registry.qrwa", "--system-database", ""},
                             {"XDG_RUNTIME_DIR=" + m.runtime, "DBUS_SESSION_BUS_ADDRESS=" + m.bus,
                              "QUERNHAVEND_API_SOCKET=" + socket}));
    ASSERT_TRUE(wait_for_socket(socket)) << daemon.log();
    ByteBuffer upsert;
    ASSERT_TRUE(api_backend_upsert_encode(
        upsert, ApiBackendUpsertRequest{0, "org.example.Unit", "Unit", unit}));
    std::vector<uint8_t> answer;
    ASSERT_EQ(
        exchange(socket, std::vector<uint8_t>(upsert.data, upsert.data + upsert.length), answer),
        Reply::answer);
    ASSERT_EQ(answer_status(answer), 0u) << answer_ref(answer, 8);

    std::string before = ui(socket, 1, "").body;
    EXPECT_NE(before.find("stopped"), std::string::npos);
    // "running" must be absent now, or finding it after the start would prove nothing.
    EXPECT_EQ(before.find("running"), std::string::npos);
    // The stamp is taken before the unit starts, so the start counts as newer than it. Taken
    // afterwards, it could already include the change and the long-poll would have nothing to
    // report.
    uint64_t stamp = u64_at(ui(socket, 7, "sinceBackends=0").body, 8);
    int waiter = connect_unix(socket);
    ASSERT_GE(waiter, 0);
    // Only sends the request and leaves the answer unread, so that the unit can be started while
    // the daemon holds the request open.
    ASSERT_TRUE(send_frame(waiter, ui_request(7, "sinceBackends=" + std::to_string(stamp))));
    std::string out;
    EXPECT_EQ(m.run("systemctl --user start " + unit, out), 0) << out;
    std::vector<uint8_t> change;
    ASSERT_EQ(read_answer(waiter, change, 10000), Reply::answer);
    close(waiter);
    ApiUiAnswer decoded;
    std::string error;
    ASSERT_TRUE(api_ui_answer_decode(change.data(), change.size(), decoded, error)) << error;
    ASSERT_GE(decoded.body.size(), 4u);
    // Bit 1 marks a backends change and bit 4 a time-out. A first byte of 1 passes both checks, 4
    // fails both, and 5 fails only the second.
    EXPECT_EQ(decoded.body[0] & 1, 1) << "a backends change";
    EXPECT_EQ(decoded.body[0] & 4, 0) << "not the time-out";
    // The wake may come with the unit still starting; it reaches "running" soon after.
    std::string after = ui(socket, 1, "").body;
    // Asks at most 100 more times with 100 ms between, so the unit has about ten seconds to get
    // there.
    for (int i = 0; i < 100 && after.find("running") == std::string::npos; ++i) {
        usleep(100 * 1000);
        after = ui(socket, 1, "").body;
    }
    EXPECT_NE(after.find("running"), std::string::npos);
    m.remove_unit(unit);
}

} // namespace
