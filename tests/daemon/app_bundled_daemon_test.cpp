// Bundled apps through message 27 of the real quernhavend, run as the test user: the refusals,
// a whole install and removal of Quill under the internal service manager, and a removal that
// waits for a slow service while the daemon answers others.
#include "common/api_messages.h"
#include "tests/daemon/bundled_payload_support.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/daemon/service_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Request is deduced from the second argument and Encode from the first, so a call names neither.
// A failed encoding fails the test without ending it, and the bytes written so far are still
// returned.
template <typename Request, typename Encode> Bytes encoded(Encode encode, const Request& request) {
    ByteBuffer b;
    EXPECT_TRUE(encode(b, request));
    return Bytes(b.data, b.data + b.length);
}

// A file that cannot be opened reads as an empty string, so the polling checks can call this
// before the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A read that would run past the end gives 0, so a truncated body yields a zero count or an empty
// reference instead of an access out of bounds.
uint32_t u32_at(const std::string& s, size_t at) {
    return at + 4 <= s.size() ? bytebuf_load_u32(reinterpret_cast<const uint8_t*>(s.data() + at))
                              : 0;
}
// A reference is a 32-bit offset followed by a 32-bit length, with the offset counted from the
// start of the record passed in. The sum is taken in 64 bits: offset 0xFFFFFFFF with length 2
// would wrap to 1 in 32 bits and pass the check.
std::string ref_at(const std::string& record, size_t at) {
    uint32_t offset = u32_at(record, at), length = u32_at(record, at + 4);
    if (uint64_t(offset) + length > record.size()) return "<outside>";
    return record.substr(offset, length);
}

// Signal 0 delivers nothing and only asks whether the target exists; the negated number addresses
// the whole process group. EPERM still means that the group exists. The test for a positive number
// matters because kill with 0 would address the test's own group.
bool group_alive(long group) {
    return group > 0 && (kill(-pid_t(group), 0) == 0 || errno == EPERM);
}

// Keeps references to the user and home, so both must outlive it. The constructor only prepares
// paths; start must succeed before a request method is used, as each of them connects to the
// socket anew.
struct BundledDaemon {
    const TestUser& user;
    const TestHome& home;
    std::string socket, services;
    DaemonProcess process;

    BundledDaemon(const TestUser& u, const TestHome& h)
        : user(u), home(h), socket(h.runtime + "/quernhavend-api"), services(h.home + "/services") {
        // The test process makes the folder, then hands it to the test user, because the daemon
        // runs as that user and writes its unit files here.
        fs::create_directories(services);
        payload_own(services, user);
    }
    ::testing::AssertionResult start(const std::string& manager) {
        if (!daemon_start(process, user, home,
                          {"--system-database", "", "--service-manager", manager, "--services-dir",
                           services}))
            return ::testing::AssertionFailure() << "fork failed";
        // Waiting for the socket keeps the first request from racing the daemon's start-up; on
        // failure the log goes into the assertion message.
        if (!wait_for_socket(socket))
            return ::testing::AssertionFailure() << "no socket; log:\n" << process.log();
        return ::testing::AssertionSuccess();
    }
    // Anything but an answer is recorded as a failure, yet the test goes on, so callers may be
    // given an empty message and have to let the decoder reject it.
    Bytes ask(const Bytes& request) {
        Bytes answer;
        EXPECT_EQ(exchange(socket, request, answer, 30000), Reply::answer);
        return answer;
    }
    // "<status>:<standard output><standard error>" of message 27.
    std::string bundled(const std::string& action, const std::string& id, const std::string& scope,
                        const std::string& stage) {
        Bytes answer = ask(encoded(api_bundled_app_request_encode,
                                   ApiBundledAppRequest{action, id, scope, stage, ""}));
        ApiCommandAnswer decoded;
        std::string error;
        // A message that does not decode returns the decoder's error without a status prefix, so
        // it cannot equal an expected text such as "0:Installed Quill.\n" and shows up in the
        // failure output.
        if (!api_command_answer_decode(answer.data(), answer.size(), decoded, error)) return error;
        return std::to_string(decoded.status) + ":" + decoded.output + decoded.message;
    }
    // The state text of the backend in the route-1 overview, or "<absent>".
    std::string overview_state(const std::string& id) {
        ByteBuffer request;
        EXPECT_TRUE(api_ui_request_encode(request, {1, "", ""}));
        Bytes message;
        // No expectation is made here because the method is polled: a missed answer becomes a text
        // that differs from the awaited state, and the caller tries again.
        if (exchange(socket, Bytes(request.data, request.data + request.length), message) !=
            Reply::answer)
            return "<no answer>";
        ApiUiAnswer answer;
        std::string error;
        if (!api_ui_answer_decode(message.data(), message.size(), answer, error)) return error;
        const std::string& body = answer.body;
        // The app count is at byte 8 and the 8-byte references start at byte 12, so entry 2 is
        // read at 12 + 16 = 28. A body too short for the count gives 0 and ends in "<absent>".
        for (uint32_t i = 0; i < u32_at(body, 8); i++) {
            std::string app = ref_at(body, 12 + 8 * i);
            // These references lie inside the app's own record and count from its start, not from
            // the body: the identifier's at byte 0, the state text's at byte 40.
            if (ref_at(app, 0) == id) return ref_at(app, 40);
        }
        return "<absent>";
    }
    // Keeps the order of the answer, so a comparison with a whole list is exact only because the
    // tests register at most one backend.
    std::vector<std::string> backends() {
        auto answer = ask(encoded(api_backend_list_encode, ApiFilterRequest{}));
        ApiBackendListAnswer list;
        std::string error;
        EXPECT_TRUE(api_backend_list_answer_decode(answer.data(), answer.size(), list, error));
        std::vector<std::string> ids;
        for (const auto& record : list.records)
            ids.push_back(record.backend_id);
        return ids;
    }
};

TEST(BundledAppRequest, RefusalsAnswerStatusOneWithTheirMessage) {
    QH_REQUIRE_TEST_HOME(user, home);
    // One stage for each payload condition: one that is accepted as far as these cases go, one
    // staged without its content archives, and one with a symbolic link among its web files.
    std::string good = home.home + "/stage-good", bare = home.home + "/stage-bare",
                linked = home.home + "/stage-linked";
    payload_stage(good, "PrompterBackend", nullptr, user);
    payload_stage(bare, "QuillBackend", "QuillContent", user, false);
    payload_stage(linked, "DrawerBackend", "DrawerContent", user);
    // The target is an existing regular file, so a check that followed links would accept it. The
    // Drawer case expects the link itself to be named.
    fs::create_symlink("/etc/passwd", linked + "/web/link");
    BundledDaemon d(user, home);
    ASSERT_TRUE(d.start("system"));
    // The stage called good holds only a Prompter payload but also serves the Cinder, Quill and
    // unknown-app cases: their refusals come from the scope, action or identifier, whatever the
    // payload is.
    struct Case {
        const char *action, *id, *scope;
        std::string stage, expected;
    } cases[] = {
        {"install", "org.quernhaven.Prompter", "system", good,
         "Prompter does not support root installation."},
        {"install", "org.quernhaven.Cinder", "user", good, "Cinder can only run as root."},
        {"remove", "org.quernhaven.Quill", "user", good, "Unsupported bundled-app action."},
        {"install", "org.example.Nothing", "user", good, "Unknown bundled app."},
        {"install", "org.quernhaven.Quill", "both", good,
         "Invalid bundled-app scope; use user or system."},
        {"install", "org.quernhaven.Quill", "user", bare,
         "Missing Quill content archives under " + bare + "/bundles."},
        {"install", "org.quernhaven.Drawer", "user", linked,
         "Web resources must be regular files and directories; unsupported resource at " + linked +
             "/web/link."},
        {"install", "org.quernhaven.Gauge", "user", home.home + "/none",
         "Staged Gauge payload is incomplete at " + home.home + "/none."},
    };
    // The status and final newline are added here, so the table holds only the message. The cases
    // share one daemon, and the empty backend list checked afterwards covers them together.
    for (const Case& c : cases)
        EXPECT_EQ(d.bundled(c.action, c.id, c.scope, c.stage), "1:" + c.expected + "\n")
            << c.action << " " << c.id;
    EXPECT_TRUE(d.backends().empty()) << "nothing registered by a refusal";

    // Never installed: nothing to stop, its app folder still goes, the identifier is the label.
    std::string folder = home.state + "/quernhaven/apps/org.quernhaven.Lens";
    // Only the folder is made by hand, with no backend registered. The state tree is handed to the
    // test user so that the daemon may delete it.
    fs::create_directories(folder + "/web");
    payload_own(home.state, user);
    EXPECT_EQ(d.bundled("uninstall", "org.quernhaven.Lens", "user", ""),
              "0:Uninstalled org.quernhaven.Lens.\n");
    EXPECT_FALSE(fs::exists(folder));
}

TEST(BundledAppRequest, QuillUnderTheInternalManager) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string stage = home.home + "/stage";
    payload_stage(stage, "QuillBackend", "QuillContent", user);
    BundledDaemon d(user, home);
    ASSERT_TRUE(d.start("internal"));
    ASSERT_EQ(d.bundled("install", "org.quernhaven.Quill", "user", stage), "0:Installed Quill.\n")
        << d.process.log();

    std::string folder = home.state + "/quernhaven/apps/org.quernhaven.Quill";
    std::string app_socket = home.runtime + "/org.quernhaven.Quill";
    std::string unit_path = d.services + "/org.quernhaven.Quill.quernservice";
    std::string unit = read_file(unit_path);
    std::string tail = "\nStart=socket\nRestart=on-failure\nLogPath=" + folder +
                       "/backend.log\n\n[Socket.http]\nType=unix\nPath=" + app_socket +
                       "\nMode=0600\nBacklog=64\n";
    // Without this guard a shorter unit would make the unsigned subtraction below wrap to a huge
    // position, and substr would throw instead of reporting the text.
    ASSERT_GE(unit.size(), tail.size());
    EXPECT_EQ(unit.substr(unit.size() - tail.size()), tail) << unit;
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the
    // comparison demands exactly owner-only access.
    ASSERT_EQ(stat((folder + "/QuillBackend").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(folder + "/version"), "1.2.3\n");
    EXPECT_EQ(read_file(folder + "/web/index.html"), "<p>app</p>\n");

    // The probe writes its report (argv[1], "--label") into its working folder once started.
    std::string report = folder + "/--label";
    // The pause gives a service started too early time to write its report; checked at once, a
    // missing file would prove little. This has to come before the connection that starts the
    // service.
    usleep(200000);
    EXPECT_FALSE(fs::exists(report)) << "socket activation waits for the first client";
    // The connection is what starts the backend, and it stays open until the report names the
    // listening socket the backend was handed.
    int client = connect_unix(app_socket);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(eventually([&] {
        return read_file(report).find("socket listening " + app_socket) != std::string::npos;
    })) << read_file(report)
        << d.process.log();
    close(client);

    std::string text = home.home + "/a.txt";
    std::ofstream(text) << "x\n";
    auto answer = d.ask(encoded(api_opener_query_encode, ApiOpenerQueryRequest{text, "", ""}));
    ApiFileOpenersAnswer openers;
    std::string error;
    ASSERT_TRUE(api_file_openers_answer_decode(answer.data(), answer.size(), openers, error));
    // Fatal because the checks below index the first record.
    ASSERT_EQ(openers.records.size(), 1u) << openers.message;
    std::string encoded_path;
    // Only the slashes are escaped, which is enough for a path like this one: "/h/a.txt" becomes
    // "%2Fh%2Fa.txt".
    for (char c : text)
        encoded_path += c == '/' ? "%2F" : std::string(1, c);
    EXPECT_EQ(openers.records[0].service_id, "org.quernhaven.Quill");
    EXPECT_EQ(openers.records[0].url, app_socket + "/?file=" + encoded_path);
    std::string allowlist = home.config + "/quernssh/http-unix.allow";
    // The allowlist holds the literal text %t rather than the runtime folder's path, and the
    // newline in the pattern makes the entry end right after the identifier.
    EXPECT_NE(read_file(allowlist).find("%t/org.quernhaven.Quill\n"), std::string::npos);

    EXPECT_EQ(d.bundled("uninstall", "org.quernhaven.Quill", "user", ""), "0:Uninstalled Quill.\n")
        << d.process.log();
    EXPECT_TRUE(d.backends().empty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(unit_path));
    EXPECT_EQ(read_file(allowlist).find("org.quernhaven.Quill"), std::string::npos);
}

// A unit that does not load is not left behind, where it would stop the next daemon start.
TEST(BundledAppRequest, AUnitThatDoesNotLoadIsRemoved) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string stage = home.home + "/stage";
    payload_stage(stage, "QuillBackend", "QuillContent", user);
    std::string app_socket = home.runtime + "/org.quernhaven.Quill";
    // An ordinary file takes the socket's path before the install, so the app's files can be put
    // in place but its service cannot be loaded. That is why the message starts with "Installed"
    // although the status is 1.
    std::ofstream(app_socket) << "not a socket\n";
    payload_own(app_socket, user);
    BundledDaemon d(user, home);
    ASSERT_TRUE(d.start("internal"));
    EXPECT_EQ(d.bundled("install", "org.quernhaven.Quill", "user", stage),
              "1:Installed Quill, but could not load its service: refusing to replace non-socket "
              "path " +
                  app_socket + "\n");
    EXPECT_FALSE(fs::exists(d.services + "/org.quernhaven.Quill.quernservice"));
    EXPECT_TRUE(d.backends().empty());
}

// Removing an app stops its service, which here ignores SIGTERM until its stop timeout ends
// it; meanwhile the daemon goes on answering everyone else.
TEST(BundledAppRequest, OthersAreAnsweredWhileAnUninstallWaitsForItsService) {
    QH_REQUIRE_TEST_HOME(user, home);
    BundledDaemon d(user, home);
    const std::string id = "org.quernhaven.Quill";
    std::string given = home.home + "/quill.quernservice", report = home.home + "/quill.report";
    // The service file is written by hand so that the probe ignores SIGTERM and the stop lasts
    // about 4000 ms, which is the window the checks below need. Start=eager runs it without a
    // client.
    std::ofstream(given) << "[Service]\nFormat=1\nExecutable=" << QH_LAUNCH_PROBE
                         << "\nArgument=" << report
                         << "\nArgument=0\nArgument=ignore-term\nStart=eager\n"
                            "StopTimeoutMilliseconds=4000\n";
    payload_own(given, user);
    ASSERT_TRUE(d.start("internal"));
    Bytes upsert =
        encoded(api_backend_upsert_encode,
                ApiBackendUpsertRequest{uint16_t(API_BACKEND_SERVICE_FILE), id, id, given});
    ASSERT_EQ(answer_status(d.ask(upsert)), 0u) << d.process.log();
    long pid = 0;
    // The condition also stores the number, so pid keeps the value that ended the polling. It is
    // later used as a group number, which relies on the service leading its own process group.
    ASSERT_TRUE(eventually([&] { return (pid = report_pid(report)) > 0; })) << d.process.log();

    // The uninstall goes out on its own connection and its answer is left unread; ask would block
    // until the service had ended and leave nothing to observe.
    int waiting = connect_unix(d.socket);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(
        send_frame(waiting, encoded(api_bundled_app_request_encode,
                                    ApiBundledAppRequest{"uninstall", id, "user", "", ""})));
    // The limit of 3000 stays below the 4000 ms stop timeout. The checks down to the poll must all
    // run inside that window, while the service is still alive.
    EXPECT_TRUE(eventually([&] { return d.overview_state(id) == "stopping"; }, 3000))
        << d.overview_state(id);
    EXPECT_EQ(d.backends(), std::vector<std::string>{id});
    EXPECT_TRUE(group_alive(pid)) << "answered while the service still ran";
    pollfd entry = {waiting, POLLIN, 0};
    // A zero timeout returns at once, and a result of 0 means that neither an answer nor a hang-up
    // has arrived on the waiting connection.
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "the uninstall is still waiting";

    Bytes answer;
    // The limit leaves ample room beyond the 4000 ms stop timeout, after which the service is
    // ended and the answer can come.
    ASSERT_EQ(read_answer(waiting, answer, 15000), Reply::answer);
    close(waiting);
    ApiCommandAnswer decoded;
    std::string error;
    ASSERT_TRUE(api_command_answer_decode(answer.data(), answer.size(), decoded, error)) << error;
    EXPECT_EQ(std::to_string(decoded.status) + ":" + decoded.output + decoded.message,
              "0:Uninstalled " + id + ".\n");
    // Checked straight after the answer, with no polling: success may be reported only once the
    // whole process group is gone.
    EXPECT_FALSE(group_alive(pid));
    EXPECT_TRUE(d.backends().empty());
}

} // namespace
