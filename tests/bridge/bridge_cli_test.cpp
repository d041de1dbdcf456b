// The bridge's command line and its authorisation decisions, run as the real program.
#include "tests/bridge/bridge_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Starts the bridge program as a separate process and compares its exit status, standard output
// and standard error with exact texts. BridgeCli makes a new fixture for each test, and its bridge
// method runs the program as the fixture's user. The two authorize tables set up sockets and
// allowlists and then ask for one socket path per row. Tests that write below /etc and /run do so
// inside in_private_mounts and hand their results out as one string, which is compared afterwards.
// Where the fixture or the mounts cannot be made, tests skip instead of failing.
const char* const usage_text =
    "usage: quernhaven-socket-bridge list|watch|authorize --socket PATH|bridge --socket PATH\n"
    "compatibility: quernhaven-socket-bridge --socket PATH\n";

class BridgeCli : public ::testing::Test {
  public:
    void SetUp() override {
        std::string reason;
        if (!fixture_create(f, reason)) GTEST_SKIP() << reason;
    }
    ProgramResult bridge(std::vector<std::string> args) {
        args.insert(args.begin(), QH_BRIDGE_PROGRAM);
        return run_program(args, user_environment(f), as_user(f.user));
    }
    void allow(const std::string& text, mode_t mode = 0600) {
        // A failed ASSERT returns from this helper only; the calling test goes on and is marked as
        // failed.
        ASSERT_TRUE(write_owned_file(f.allowlist, text, f.user.uid, f.user.gid, mode));
    }
    BridgeFixture f;
};

TEST_F(BridgeCli, VersionBanner) {
    ProgramResult r = bridge({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quernhaven-socket-bridge 1\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(BridgeCli, WrongArgumentsPrintTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--socket"},
        {"bridge", "--socket", "/x", "extra"},
        {"bridge", "/x"},
        {"authorize", "--socket"},
        {"list", "extra"},
        {"--version", "x"},
        {"help"},
    };
    for (const auto& args : cases) {
        ProgramResult r = bridge(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err, usage_text) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
    }
}

// One row of the authorize table. prepare runs after the previous row's allowlist was removed, and
// an empty message marks a row that cannot be set up here and is skipped.
struct AuthorizeCase {
    const char* name;
    std::function<void(BridgeCli&, BridgeFixture&)> prepare;
    std::string path; // "" = the fixture's socket
    int status;
    std::string message; // stdout when allowed, stderr otherwise
};

TEST_F(BridgeCli, AuthorizeTable) {
    ASSERT_TRUE(make_socket_file(f.socket, f.user.uid, f.user.gid));
    std::string plain = f.home.home + "/plain-file";
    ASSERT_TRUE(write_owned_file(plain, "x", f.user.uid, f.user.gid, 0600));
    std::string valid = f.home.home + "/valid.allow";
    ASSERT_TRUE(write_owned_file(valid, f.socket + "\n", f.user.uid, f.user.gid, 0600));
    // The socket's path as the tail of an over-long line: the whole line must be ignored.
    std::string long_line = "#" + std::string(4094, 'x') + f.socket + "\n";
    // The rows show how matching works: %t stands for the user's runtime folder, blanks and a #
    // comment around an entry are dropped, and the path must match as text, so %t/echo.sock/ does
    // not allow echo.sock. The rows about the allowlist's mode, type and owner name the right
    // socket, so that one property explains the refusal.
    const std::vector<AuthorizeCase> cases = {
        {"listed with blanks and a comment",
         [](BridgeCli& t, BridgeFixture&) { t.allow("  %t/echo.sock  # the echo socket\n"); }, "",
         0, "allowed " + f.socket + "\n"},
        {"listed by its full path", [](BridgeCli& t, BridgeFixture& f) { t.allow(f.socket); }, "",
         0, "allowed " + f.socket + "\n"},
        {"not listed",
         [](BridgeCli& t, BridgeFixture&) { t.allow("# nothing\n%t/other.sock\n%t/echo.sock/\n"); },
         "", 3, "socket is not allowed\n"},
        {"over-long line", [&](BridgeCli& t, BridgeFixture&) { t.allow(long_line); }, "", 3,
         "socket is not allowed\n"},
        {"group may write the allowlist",
         [](BridgeCli& t, BridgeFixture& f) { t.allow(f.socket + "\n", 0620); }, "", 3,
         "allowlist is missing or unsafe\n"},
        {"others may write the allowlist",
         [](BridgeCli& t, BridgeFixture& f) { t.allow(f.socket + "\n", 0602); }, "", 3,
         "allowlist is missing or unsafe\n"},
        {"link in place of the allowlist",
         [&](BridgeCli&, BridgeFixture& f) {
             // The link needs its parent folder. It points to a list that would be accepted in its
             // own right, so the refusal comes from the link.
             std::filesystem::create_directories(std::filesystem::path(f.allowlist).parent_path());
             ASSERT_EQ(symlink(valid.c_str(), f.allowlist.c_str()), 0);
         },
         "", 3, "allowlist is missing or unsafe\n"},
        {"allowlist owned by someone else",
         [](BridgeCli&, BridgeFixture& f) {
             // The list names the socket and neither group nor others may write it, so owner 0 is
             // what is left to refuse.
             ASSERT_TRUE(write_owned_file(f.allowlist, f.socket + "\n", 0, 0, 0644));
         },
         "", 3, geteuid() == 0 ? "allowlist is missing or unsafe\n" : ""},
        {"no allowlist", [](BridgeCli&, BridgeFixture&) {}, "", 3,
         "allowlist is missing or unsafe\n"},
        {"relative path", [](BridgeCli& t, BridgeFixture&) { t.allow("echo.sock\n"); }, "echo.sock",
         3, "socket path must be absolute\n"},
        {"missing socket", [](BridgeCli& t, BridgeFixture&) { t.allow("%t/gone.sock\n"); },
         f.home.runtime + "/gone.sock", 3, "lstat failed: No such file or directory\n"},
        {"not a socket", [&](BridgeCli& t, BridgeFixture&) { t.allow(plain + "\n"); }, plain, 3,
         "target is not a Unix socket\n"},
    };
    for (const AuthorizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) continue; // needs root to make a file of another owner
        // After the link row this deletes the link itself, not the valid list it points to.
        std::filesystem::remove(f.allowlist);
        c.prepare(*this, f);
        std::string path = c.path.empty() ? f.socket : c.path;
        ProgramResult r = bridge({"authorize", "--socket", path});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(c.status == 0 ? r.out : r.err, c.message);
        EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
        // Bridge mode refuses the same way at start-up, with status 2 and no frame.
        if (c.status != 0) {
            ProgramResult b = bridge({"bridge", "--socket", path});
            EXPECT_EQ(b.status, 2);
            EXPECT_EQ(b.err, c.message);
            EXPECT_EQ(b.out, "");
        }
    }
}

// Root-scope cases: the system allowlist and /run live on tmpfs in a private mount namespace.
struct ScopeCase {
    const char* name;
    bool root_bridge;
    std::string socket;
    bool socket_of_user; // else owned by root
    std::string system_allowlist;
    mode_t system_mode;
    std::string root_allowlist; // root's own user allowlist (in its home)
    std::string user_allowlist;
    std::string expected; // "status|stdout|stderr"
};

// Sets up and runs one row and returns its outcome as text, because the caller joins the rows into
// one string. A failed set-up returns a text that matches no expected value, so the row fails
// instead of being skipped.
static std::string run_scope_case(const ScopeCase& c, BridgeFixture& f) {
    std::string root_home = f.home.root + "/root-home";
    // Rows share the mounts, so from the second row on these folders exist already and mkdir
    // fails; its result is not used.
    mkdir("/run/user", 0755);
    mkdir("/run/user/0", 0700);
    mkdir("/run/app", 0755);
    uid_t owner = c.socket_of_user ? f.user.uid : 0;
    gid_t group = c.socket_of_user ? f.user.gid : 0;
    // Clears what the previous row left in all three places, so one row's list cannot allow the
    // socket of the next.
    std::filesystem::remove("/etc/quernssh/http-unix.allow");
    std::filesystem::remove(root_home + "/.config/quernssh/http-unix.allow");
    std::filesystem::remove(f.allowlist);
    // An empty list text means that no file is written, so the row tests a missing allowlist and
    // not an empty one.
    if (!make_socket_file(c.socket, owner, group) ||
        (!c.system_allowlist.empty() &&
         !write_owned_file("/etc/quernssh/http-unix.allow", c.system_allowlist, 0, 0,
                           c.system_mode)) ||
        (!c.root_allowlist.empty() &&
         !write_owned_file(root_home + "/.config/quernssh/http-unix.allow", c.root_allowlist, 0, 0,
                           0600)) ||
        (!c.user_allowlist.empty() &&
         !write_owned_file(f.allowlist, c.user_allowlist, f.user.uid, f.user.gid, 0600)))
        return "set-up failed";
    std::vector<std::string> env = user_environment(f);
    ChildIdentity who = as_user(f.user);
    if (c.root_bridge) {
        env = {"HOME=" + root_home, "PATH=/usr/bin:/bin"};
        who = ChildIdentity{};
    }
    ProgramResult r = run_program({QH_BRIDGE_PROGRAM, "authorize", "--socket", c.socket}, env, who);
    return std::to_string(r.status) + "|" + r.out + "|" + r.err;
}

TEST_F(BridgeCli, AuthorizeScopesInPrivateMounts) {
    const std::string user_run = "/run/user/" + std::to_string(f.user.uid);
    // The expected results show which list counts. For a root bridge it is the system one for
    // /run/app and for the user's socket in /tmp, but root's own one for /run/user/0, where a
    // system entry does not help. A user bridge is refused for /run/app even when it owns the
    // socket and lists it. %T stands for /run, and %t for /run/user/0 when root asks. An expected
    // text of 3||message means status 3 with nothing on standard output.
    const std::vector<ScopeCase> cases = {
        {"system allowlist 0644 read by a root bridge", true, "/run/app/x.sock", false,
         "%T/app/x.sock\n", 0644, "", "", "0|allowed /run/app/x.sock\n|"},
        {"system allowlist 0664 refused", true, "/run/app/x.sock", false, "/run/app/x.sock\n", 0664,
         "", "", "3||allowlist is missing or unsafe\n"},
        {"root socket asked by a user bridge", false, "/run/app/x.sock", false, "/run/app/x.sock\n",
         0644, "", "", "3||root/system socket requires root bridge\n"},
        {"user socket below /run asked by that user", false, "/run/app/x.sock", true,
         "/run/app/x.sock\n", 0644, "", "/run/app/x.sock\n",
         "3||root/system socket requires root bridge\n"},
        {"root socket in /run/user/0: root's own allowlist", true, "/run/user/0/x.sock", false, "",
         0644, "%t/x.sock\n", "", "0|allowed /run/user/0/x.sock\n|"},
        {"root socket in /run/user/0 listed only system-wide", true, "/run/user/0/x.sock", false,
         "/run/user/0/x.sock\n", 0644, "", "", "3||allowlist is missing or unsafe\n"},
        {"user socket in /tmp, root bridge: system allowlist", true, f.socket, true,
         f.socket + "\n", 0644, "", "", "0|allowed " + f.socket + "\n|"},
        {"user socket in /tmp, root bridge, listed by the user only", true, f.socket, true, "",
         0644, "", f.socket + "\n", "3||allowlist is missing or unsafe\n"},
    };
    std::string reason;
    std::string got = in_private_mounts(
        [&] {
            std::string all;
            for (const ScopeCase& c : cases)
                all += run_scope_case(c, f) + "\n--\n";
            return all;
        },
        reason);
    // A run that worked yields at least the separators, so an empty result means the mounts could
    // not be made.
    if (got.empty()) GTEST_SKIP() << reason;
    size_t at = 0;
    for (const ScopeCase& c : cases) {
        // Finds where this row's text ends; the step of 4 below skips the separator. If a
        // separator is missing, the ASSERT ends the test before substr gets a wrong length.
        size_t end = got.find("\n--\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(got.substr(at, end - at), c.expected) << c.name;
        at = end + 4;
    }
}

TEST_F(BridgeCli, ListAndWatchPrintTheSameListing) {
    std::string reason;
    std::string got = in_private_mounts(
        [&] {
            mkdir("/run/app", 0755);
            // The user's list mixes two entries that are printed with lines that the listing
            // leaves out: a comment, an empty line and an entry starting with %x.
            if (!make_socket_file(f.socket, f.user.uid, f.user.gid) ||
                !make_socket_file("/run/app/x.sock", 0, 0) ||
                !write_owned_file(f.allowlist,
                                  "# sockets\n%t/echo.sock\n%x/ignored\n\n/nowhere.sock # gone\n",
                                  f.user.uid, f.user.gid, 0600) ||
                !write_owned_file("/etc/quernssh/http-unix.allow", "%T/app/x.sock\n", 0, 0, 0644))
                return std::string("set-up failed");
            ProgramResult list = bridge({"list"});
            ProgramResult watch = bridge({"watch"});
            // Turns 0644 into 0664, and only after both normal runs. The next list must drop the
            // system entry and still print the user's.
            std::filesystem::permissions("/etc/quernssh/http-unix.allow",
                                         std::filesystem::perms::group_write,
                                         std::filesystem::perm_options::add);
            ProgramResult unsafe = bridge({"list"});
            return std::to_string(list.status) + list.out + "|" + std::to_string(watch.status) +
                   watch.out + "|" + unsafe.out;
        },
        reason);
    if (got.empty()) GTEST_SKIP() << reason;
    // An entry whose socket does not exist is still listed, as missing, and the user's entries
    // come before the system's.
    std::string user_part = "user\t" + f.socket + "\tavailable\nuser\t/nowhere.sock\tmissing\n";
    std::string listing = user_part + "system\t/run/app/x.sock\tavailable\n";
    EXPECT_EQ(got, "0" + listing + "|0" + listing + "|" + user_part);
}

} // namespace
