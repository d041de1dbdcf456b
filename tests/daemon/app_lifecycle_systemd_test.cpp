// Bundled apps and recipe backends against the real systemd user manager that the test command
// starts (QH_SYSTEMD_USER_RUNTIME, QH_SYSTEMD_USER_BUS): the daemon runs as the test user with
// the manager's home, so the units it writes are the manager's.
#include "common/api_messages.h"
#include "common/byte_buffer.h"
#include "tests/daemon/bundled_payload_support.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/daemon/service_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Returns an empty string when the file cannot be opened, which lets the polls below start before
// a service has written its output.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Escapes every byte but letters, digits, '-', '.' and '_'. The '>' is 0x3E, so its halves 3 and
// 14 give "%3E", and a space gives "%20". The loop variable is unsigned because a negative char
// would be invalid for isalnum and would index before the digits.
std::string percent(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_')
            out += char(c);
        else
            out += std::string("%") + digits[c >> 4] + digits[c & 15];
    }
    return out;
}

// Describes the manager through its environment. When skip is not empty the other fields stay
// empty and must not be used; REQUIRE_USER_MANAGER enforces this.
struct UserManager {
    std::string runtime, bus, home, skip;
    UserManager() {
        const char* r = std::getenv("QH_SYSTEMD_USER_RUNTIME");
        const char* b = std::getenv("QH_SYSTEMD_USER_BUS");
        const char* why = std::getenv("QH_SYSTEMD_USER_SKIP");
        // Root is needed because run switches to the test user through setpriv.
        if (!r || !b || !std::getenv("QH_TEST_USER") || geteuid() != 0) {
            skip = why ? why : "no systemd user manager (the test command starts one as root)";
            return;
        }
        runtime = r, bus = b;
        // A runtime of "/x/runtime" gives "/x/home". A trailing slash would break this, as
        // parent_path would then only strip the slash.
        home = fs::path(runtime).parent_path() / "home"; // the manager's HOME beside its runtime
    }
    // Runs as the test user against the manager; the exit status, the output in `out`.
    int run(const TestUser& user, const std::string& command, std::string& out) const {
        // The command and the paths stand inside single quotes, so they must not contain one
        // themselves. The quotes also carry any $ unexpanded to the inner shell, and the final
        // 2>&1 merges the error output of the whole line into the pipe.
        std::string line = "setpriv --reuid=" + std::to_string(user.uid) +
                           " --regid=" + std::to_string(user.gid) + " --init-groups env HOME='" +
                           home + "' XDG_RUNTIME_DIR='" + runtime + "' DBUS_SESSION_BUS_ADDRESS='" +
                           bus + "' sh -c '" + command + "' 2>&1";
        out.clear();
        FILE* pipe = popen(line.c_str(), "r");
        char chunk[512];
        size_t n;
        // Reads to the end before pclose, so a command with much output cannot block on a full
        // pipe. If popen failed, the loop is skipped.
        while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        int status = pipe ? pclose(pipe) : -1;
        // Returns -1 when the command was ended by a signal or the pipe could not be opened, which
        // sets it apart from an ordinary exit status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string unit_file(const std::string& unit) const {
        return home + "/.config/systemd/user/" + unit;
    }
    // Stops and forgets units a test (or an earlier failed run) left behind.
    void forget(const TestUser& user, const std::vector<std::string>& units) const {
        std::string out, list;
        for (const std::string& unit : units)
            list += " " + unit;
        // Units are stopped and disabled while their files still exist, since disable reads the
        // file's install section. Exit statuses are ignored because on a clean start none of the
        // units is there.
        run(user, "systemctl --user disable --now" + list + " >/dev/null 2>&1", out);
        for (const std::string& unit : units)
            std::remove(unit_file(unit).c_str());
        // The reload makes the manager notice the deleted files, and reset-failed clears failed
        // states that would otherwise keep the names known to it.
        run(user, "systemctl --user daemon-reload; systemctl --user reset-failed", out);
    }
    bool active(const TestUser& user, const std::string& unit) const {
        std::string out;
        return run(user, "systemctl --user is-active " + unit, out) == 0;
    }
};

// Declares the manager in the caller's scope and skips by returning from there, so it belongs at
// the top of a test body and cannot be the single statement of an if.
#define REQUIRE_USER_MANAGER(m)                                                                    \
    UserManager m;                                                                                 \
    if (!m.skip.empty()) GTEST_SKIP() << m.skip

// One instance serves both scenarios. start fills in the socket path before any request, and
// stage_root has to be set before bundled is called.
struct SystemdDaemon {
    DaemonProcess process;
    std::string socket;
    ::testing::AssertionResult start(const UserManager& m, const TestUser& user,
                                     const TestHome& home) {
        socket = home.runtime + "/quernhavend-api";
        // The daemon gets the manager's home, runtime folder and bus so that its units land where
        // the manager looks. Its own API socket is named explicitly to keep it in the test home,
        // as the runtime folder now belongs to the manager.
        if (!daemon_start(process, user, home, {"--system-database", ""},
                          {"HOME=" + m.home, "XDG_CONFIG_HOME=" + m.home + "/.config",
                           "XDG_RUNTIME_DIR=" + m.runtime, "DBUS_SESSION_BUS_ADDRESS=" + m.bus,
                           "QUERNHAVEND_API_SOCKET=" + socket}))
            return ::testing::AssertionFailure() << "fork failed";
        if (!wait_for_socket(socket))
            return ::testing::AssertionFailure() << "no socket; log:\n" << process.log();
        return ::testing::AssertionSuccess();
    }
    Bytes ask(const Bytes& request) {
        Bytes answer;
        EXPECT_EQ(exchange(socket, request, answer, 60000), Reply::answer);
        return answer;
    }
    std::string bundled(const std::string& action, const std::string& id) {
        ByteBuffer b;
        // The stage folder is sent with every action, uninstall included.
        EXPECT_TRUE(api_bundled_app_request_encode(
            b, ApiBundledAppRequest{action, id, "user", stage_root, ""}));
        Bytes answer = ask(Bytes(b.data, b.data + b.length));
        ApiCommandAnswer decoded;
        std::string error;
        if (!api_command_answer_decode(answer.data(), answer.size(), decoded, error)) return error;
        return std::to_string(decoded.status) + ":" + decoded.output + decoded.message;
    }
    // Route 4 as "<HTTP status>:<ok flag>:<message>".
    std::string create(const std::string& query) {
        ByteBuffer b;
        EXPECT_TRUE(api_ui_request_encode(b, {4, query, ""}));
        Bytes message = ask(Bytes(b.data, b.data + b.length));
        ApiUiAnswer answer;
        std::string error;
        if (!api_ui_answer_decode(message.data(), message.size(), answer, error)) return error;
        const std::string& body = answer.body;
        // The fixed part of the answer is 28 bytes. The reader below has no bounds check of its
        // own, so this test is what makes its reads at 0, 4 and 8 valid; a shorter body is
        // returned as it came.
        if (body.size() < 28) return std::to_string(answer.status) + ":short:" + body;
        auto at = [&](size_t i) {
            return bytebuf_load_u32(reinterpret_cast<const uint8_t*>(&body[i]));
        };
        uint32_t offset = at(4), length = at(8);
        // The offset counts from the start of the body, and the 64-bit sum keeps a large offset
        // from wrapping past the check.
        std::string text =
            uint64_t(offset) + length <= body.size() ? body.substr(offset, length) : "<outside>";
        // Only the lowest bit of the first word is the ok flag, so a success reads "200:1:Created
        // My App."
        return std::to_string(answer.status) + ":" + std::to_string(at(0) & 1) + ":" + text;
    }
    std::string stage_root;
};

// A bundled app as user units: its socket listens, the first client starts it, uninstall
// removes both units.
void bundled_app_round_trip(const UserManager& m, const TestUser& user, const TestHome& home,
                            SystemdDaemon& d) {
    const std::string service = "org.quernhaven.Quill.service",
                      socket_unit = "org.quernhaven.Quill.socket";
    // Clears what an earlier run may have left, because an active socket unit of the same name
    // would disturb the install.
    m.forget(user, {socket_unit, service});
    d.stage_root = home.home + "/stage";
    payload_stage(d.stage_root, "QuillBackend", "QuillContent", user);
    ASSERT_EQ(d.bundled("install", "org.quernhaven.Quill"), "0:Installed Quill.\n")
        << d.process.log();
    // The unit keeps %t unexpanded; the manager replaces it with its own runtime folder, which is
    // why the client below connects under m.runtime.
    EXPECT_NE(read_file(m.unit_file(socket_unit)).find("\nListenStream=%t/org.quernhaven.Quill\n"),
              std::string::npos);
    EXPECT_TRUE(m.active(user, socket_unit));
    // The first client starts the backend, which reports the socket it was handed.
    std::string app_socket = m.runtime + "/org.quernhaven.Quill";
    std::string report = home.state + "/quernhaven/apps/org.quernhaven.Quill/--label";
    // Connecting makes the manager start the service. The report appears in the app's folder under
    // the test home's state, not in the manager's home.
    int client = connect_unix(app_socket);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(eventually([&] {
        return read_file(report).find("socket listening " + app_socket) != std::string::npos;
    })) << read_file(report);
    close(client);

    EXPECT_EQ(d.bundled("uninstall", "org.quernhaven.Quill"), "0:Uninstalled Quill.\n")
        << d.process.log();
    EXPECT_FALSE(fs::exists(m.unit_file(service)));
    EXPECT_FALSE(fs::exists(m.unit_file(socket_unit)));
    EXPECT_FALSE(m.active(user, socket_unit));
    EXPECT_FALSE(fs::exists(home.state + "/quernhaven/apps/org.quernhaven.Quill"));
}

// The steps depend on their order: the foreign unit and the large start-up file come first, My App
// must exist before the refusals, and the clean-up comes last.
void recipe_backends(const UserManager& m, const TestUser& user, const TestHome& home,
                     SystemdDaemon& d) {
    // The process number keeps most names apart from those of other runs. My-App has a fixed name
    // and relies on forget.
    std::string tag = std::to_string(getpid());
    std::string dated = "Dated-" + tag, quoted = "Quoted-" + tag, big = "Big-" + tag,
                taken = "qh-taken-" + tag;
    std::vector<std::string> units = {"My-App.service", dated + ".service", quoted + ".service",
                                      big + ".service", taken + ".service"};
    m.forget(user, units);
    // A unit the manager already knows from elsewhere.
    std::string runtime_units = m.runtime + "/systemd/user";
    std::string out;
    m.run(user, "mkdir -p " + runtime_units, out);
    std::string taken_file = runtime_units + "/" + taken + ".service";
    // The runtime folder is on the manager's search path but is not where the daemon writes units,
    // so a look at the configuration folder alone would miss this one. The reload makes it known.
    std::ofstream(taken_file) << "[Service]\nExecStart=/bin/sleep 300\n";
    m.run(user, "systemctl --user daemon-reload", out);
    std::string rc = m.home + "/.bashrc";
    // 200 * 1024 is 204800 bytes, above the limit of 131072. The content is all comment, so a
    // shell that reads the file does nothing with it.
    std::ofstream(rc) << "# big\n" << std::string(200 * 1024, '#') << "\n";
    payload_own(rc, user);

    // In the query '+' stands for a space. The name "My App" becomes the unit My-App.service, with
    // a hyphen for the space.
    EXPECT_EQ(d.create("recipe=command-port&name=My+App&port=18123&command=exec+sleep+300"),
              "200:1:Created My App.")
        << d.process.log();
    EXPECT_TRUE(eventually([&] { return m.active(user, "My-App.service"); }));
    std::string names = m.home + "/.config/quernssh/endpoints.d/quernhaven";
    // The pattern spans lines: an entry ending in the port, a blank line, then the display name.
    EXPECT_TRUE(eventually([&] {
        return read_file(names).find(" 18123\n\nMy App\n") != std::string::npos;
    })) << read_file(names);
    // Kept from before the refusals, so the comparison after them shows that the duplicate request
    // did not rewrite the unit.
    std::string first_unit = read_file(m.unit_file("My-App.service"));
    // Invalid input answers 400, while a clash with something that exists answers 500. The
    // duplicate uses port 18125 rather than 18123, so only the identifier can clash.
    struct Refusal {
        std::string query, answer;
    } refusals[] = {
        {"recipe=command-port&name=Other&port=0&command=true", "400:0:A valid port is required."},
        {"recipe=command-port&name=My+App&port=18125&command=true",
         "500:0:A backend with this identifier already exists."},
        {"displayName=Taken&serviceID=" + taken + "&command=true",
         "500:0:A systemd unit named " + taken + ".service already exists."},
        {"displayName=Long&command=" + std::string(40000, 'x'), "400:0:command is too long."},
        {"recipe=nothing&name=X", "400:0:Unknown recipe."},
        {"displayName=&command=true", "400:0:Missing displayName or command."},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(d.create(r.query), r.answer) << r.query.substr(0, 80);
    EXPECT_EQ(read_file(m.unit_file("My-App.service")), first_unit);
    // A unit file in the configuration folder takes precedence over one in the runtime folder, so
    // a file here would replace the foreign unit.
    EXPECT_FALSE(fs::exists(m.unit_file(taken + ".service"))) << "the known unit is not overridden";

    // Typed commands run exactly as typed: no systemd specifier, variable or escape is expanded.
    char today[32];
    time_t now = time(nullptr);
    strftime(today, sizeof today, "%F", localtime(&now));
    std::string dated_file = m.home + "/F-" + tag;
    // The command is escaped for the query first: "date +%F" travels as "date%20%2B%25F". The
    // format's percent sign must then survive the unit file too.
    EXPECT_EQ(d.create("displayName=" + dated + "&command=" + percent("date +%F > " + dated_file)),
              "200:1:Created " + dated + ".");
    EXPECT_TRUE(eventually([&] { return read_file(dated_file) == std::string(today) + "\n"; }))
        << read_file(dated_file);
    std::string marker = m.home + "/P-" + tag, output = m.home + "/T-" + tag;
    // As the shell sees it, printf gets two arguments, it's and a quoted $(touch ...), and repeats
    // its format for each. A second line assigns x and appends its value, so quotes, ';', '#',
    // '%', '$', a backslash and a newline are all covered.
    std::string command = "printf '%s;#\\n' 'it'\\''s' '$(touch " + marker + ")' > " + output +
                          "\nx=kept; echo \"$x\" >> " + output;
    EXPECT_EQ(d.create("displayName=" + quoted + "&command=" + percent(command)),
              "200:1:Created " + quoted + ".");
    EXPECT_TRUE(eventually([&] {
        return read_file(output) == "it's;#\n$(touch " + marker + ");#\nkept\n";
    })) << read_file(output);
    // Meaningful only after the output has appeared: by then the command has run, and the file
    // would exist if the substitution had been carried out.
    EXPECT_FALSE(fs::exists(marker));

    // A start-up file beyond 128 KiB is named, not copied; the launcher is the user's alone.
    EXPECT_EQ(d.create("recipe=command-port&name=" + big + "&port=18124&command=exec+sleep+300"),
              "200:1:Created " + big + ".");
    std::string folder = home.state + "/quernhaven/apps/" + big;
    std::string script = read_file(folder + "/" + big + ".sh");
    EXPECT_NE(script.find("# Quern Haven skipped .bashrc because it is larger than 128 KiB.\n"),
              std::string::npos);
    // The skipped file alone has 204800 bytes, so a script below 65536 cannot contain it.
    EXPECT_LT(script.size(), size_t(64 * 1024));
    struct stat st {};
    ASSERT_EQ(stat((folder + "/" + big + ".sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Reuses st; the mask again leaves out the file type, so the folder must have exactly the
    // owner's permissions.
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    m.forget(user, units);
    for (const std::string& path : {dated_file, output, rc, taken_file})
        std::remove(path.c_str());
    // forget deletes files only from the configuration folder, so the foreign unit is removed by
    // the loop above and needs this further reload to be dropped.
    m.run(user, "systemctl --user daemon-reload", out);
}

// One daemon for both: they share the manager's configuration folder and its endpoint names.
TEST(SystemdUserLifecycle, BundledAppsAndRecipeBackends) {
    REQUIRE_USER_MANAGER(m);
    QH_REQUIRE_TEST_HOME(user, home);
    SystemdDaemon d;
    ASSERT_TRUE(d.start(m, user, home));
    // A fatal assertion in a helper returns from that helper alone, so the recipe checks still run
    // when the bundled app fails.
    bundled_app_round_trip(m, user, home, d);
    recipe_backends(m, user, home, d);
    // The daemon still publishes endpoint names as the forgotten units stop: it ends first.
    kill(d.process.pid, SIGTERM);
    // The folder is in the manager's home rather than the test home, so it is deleted by hand, and
    // only after the daemon that writes to it has had time to exit.
    d.process.wait_exit(10000);
    fs::remove_all(m.home + "/.config/quernssh");
}

} // namespace
