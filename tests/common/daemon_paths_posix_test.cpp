/*
 * Checks how the daemon picks its folders from the environment and the user id, and also the
 * machine name, the recorded app versions and the table of bundled apps. The fixture swaps the two
 * user id calls in the shared sys_calls table for fakes, and its use() fixes the ids and path
 * variables before the functions under test run. These mostly write text into a caller's buffer,
 * which is compared with a literal. The fixture's teardown puts variables and calls back, so cases
 * must go through it to change either.
 */
#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/sys_calls.h"
#include "tests/common/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Saving, setting and restoring all loop over this list. A variable that a case names but this
// list lacks would be silently ignored by use().
const char* const variables[] = {"HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                 "QUERNHAVEN_HOME"};

// No password entry has this id.
constexpr uid_t unknown_uid = 0x7ffffff0;

// The fakes are plain function pointers without a context argument, so the ids they report live in
// globals. Effective and real id are kept apart so that a test can make them differ.
uid_t fake_euid = 1000;
uid_t fake_uid = 1000;
uid_t fake_geteuid() {
    return fake_euid;
}
uid_t fake_getuid() {
    return fake_uid;
}

// Sets the path variables for one case and the user identity, restoring both afterwards.
class DaemonPathsEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only variables that are set get an entry in saved_; a missing entry later tells TearDown
        // to unset the name. The value is copied because a later setenv may invalidate the pointer
        // from getenv.
        for (const char* name : variables) {
            const char* value = std::getenv(name);
            if (value) saved_[name] = value;
        }
        // From here on, code that asks through sys_calls sees the fake ids, while a direct
        // getuid() in a test still gives the real one.
        sys_calls.geteuid = fake_geteuid;
        sys_calls.getuid = fake_getuid;
    }
    void TearDown() override {
        for (const char* name : variables) {
            auto found = saved_.find(name);
            if (found != saved_.end())
                setenv(name, found->second.c_str(), 1);
            else
                unsetenv(name);
        }
        // The table is shared by the whole process, so fakes left in it would reach the tests that
        // run next.
        sys_calls = sys_calls_real();
    }
    // Every variable not given is unset.
    void use(bool root, uid_t uid, std::map<std::string, std::string> env) {
        // A root case changes only the effective id to 0; the real id stays uid.
        fake_euid = root ? 0 : uid;
        fake_uid = uid;
        for (const char* name : variables) {
            auto found = env.find(name);
            if (found != env.end())
                setenv(name, found->second.c_str(), 1);
            else
                unsetenv(name);
        }
    }
    std::map<std::string, std::string> saved_;
};

using PathFn = void (*)(char*, size_t);

// Returns a std::string so that EXPECT_EQ compares the characters and not two addresses. The
// function must terminate its text, since the copy stops at the first zero byte.
std::string text_of(PathFn fn) {
    char buffer[PATH_TEXT_SIZE];
    fn(buffer, sizeof buffer);
    return buffer;
}

} // namespace

// Each row lists just the variables it needs. An empty XDG_STATE_HOME or QUERNHAVEN_HOME counts as
// unset, and root ignores the XDG variables but still honours QUERNHAVEN_HOME for the product
// home. The install folder differs again: with QUERNHAVEN_HOME at "/p" a user gets
// "/p/quern-haven", while root gets the fixed folder below /opt.
TEST_F(DaemonPathsEnv, FolderRules) {
    const struct {
        const char* label;
        bool root;
        std::map<std::string, std::string> env;
        PathFn fn;
        const char* expected;
    } cases[] = {
        {"state xdg",
         false,
         {{"HOME", "/h"}, {"XDG_STATE_HOME", "/xs"}},
         path_state_dir,
         "/xs/quernhaven"},
        {"state home",
         false,
         {{"HOME", "/h"}, {"XDG_STATE_HOME", ""}},
         path_state_dir,
         "/h/.local/state/quernhaven"},
        {"state root ignores xdg",
         true,
         {{"HOME", "/h"}, {"XDG_STATE_HOME", "/xs"}},
         path_state_dir,
         "/var/lib/quernhaven"},
        {"product home tilde",
         false,
         {{"HOME", "/h"}, {"QUERNHAVEN_HOME", "~"}},
         path_product_home,
         "/h"},
        {"product home tilde slash",
         false,
         {{"HOME", "/h"}, {"QUERNHAVEN_HOME", "~/qh"}},
         path_product_home,
         "/h/qh"},
        {"product home empty ignored",
         false,
         {{"HOME", "/h"}, {"QUERNHAVEN_HOME", ""}},
         path_product_home,
         "/h/.local/state/quernhaven"},
        {"product home root", true, {{"QUERNHAVEN_HOME", "/p"}}, path_product_home, "/p"},
        {"product home root state", true, {}, path_product_home, "/var/lib/quernhaven"},
        {"cache xdg",
         false,
         {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/xc"}},
         path_cache_dir,
         "/xc/quernhaven"},
        {"cache home", false, {{"HOME", "/h"}}, path_cache_dir, "/h/.cache/quernhaven"},
        {"cache root", true, {{"XDG_CACHE_HOME", "/xc"}}, path_cache_dir, "/var/cache/quernhaven"},
        {"bundled cache",
         false,
         {{"HOME", "/h"}},
         path_bundled_apps_cache_dir,
         "/h/.cache/quernhaven/quern-haven/bundled-apps"},
        {"install user",
         false,
         {{"HOME", "/h"}, {"QUERNHAVEN_HOME", "/p"}},
         path_install_dir,
         "/p/quern-haven"},
        {"install root",
         true,
         {{"QUERNHAVEN_HOME", "/p"}},
         path_install_dir,
         "/opt/quernhaven/quern-haven"},
        {"home env set", false, {{"HOME", "/h"}}, path_home, "/h"},
        {"home env unset no entry", false, {}, path_home, "/"},
        {"home env empty no entry", false, {{"HOME", ""}}, path_home, "/"},
        {"state no home", false, {}, path_state_dir, "//.local/state/quernhaven"},
        {"home_env unset", false, {}, path_home_env, ""},
        {"home_env set", false, {{"HOME", "/h"}}, path_home_env, "/h"},
    };
    // The id without a password entry keeps the machine's own accounts out of the results: without
    // HOME the home folder falls back to "/". The row "state no home" then joins "/" and
    // "/.local/state/quernhaven", which gives the double slash it expects.
    for (const auto& c : cases) {
        use(c.root, unknown_uid, c.env);
        EXPECT_EQ(text_of(c.fn), c.expected) << c.label;
    }
}

// Covers the step between HOME and the "/" fallback: the folder from the password entry. It needs
// the id of the account running the test, because the entry must really exist.
TEST_F(DaemonPathsEnv, HomeFromPasswordEntry) {
    uid_t uid = getuid();
    struct passwd* entry = getpwuid(uid);
    // Some build environments run under an id without an entry, and then there is nothing to
    // compare with.
    if (!entry || !entry->pw_dir || !*entry->pw_dir) GTEST_SKIP() << "no password entry";
    // Copied before path_home runs, because getpwuid may reuse its storage on the next lookup.
    std::string expected = entry->pw_dir;
    use(false, uid, {{"HOME", ""}});
    EXPECT_EQ(text_of(path_home), expected);
}

// A tilde is replaced only at the start, and only when it stands alone or a slash follows. So
// "~/a/b" becomes "/h/a/b", while "~x" and "/a/~" stay as they are and an absent text gives an
// empty one.
TEST_F(DaemonPathsEnv, ExpandHomeAndAppFolders) {
    use(false, unknown_uid, {{"HOME", "/h"}, {"QUERNHAVEN_HOME", "/p"}});
    const struct {
        const char* text;
        const char* out;
    } expansions[] = {{nullptr, ""}, {"", ""},         {"~", "/h"},   {"~/a/b", "/h/a/b"},
                      {"~x", "~x"},  {"/a/~", "/a/~"}, {"rel", "rel"}};
    for (const auto& c : expansions) {
        char buffer[PATH_TEXT_SIZE];
        path_expand_home(c.text, buffer, sizeof buffer);
        // Streaming a null char pointer is undefined, so the absent text gets a readable label.
        EXPECT_STREQ(buffer, c.out) << (c.text ? c.text : "(absent)");
    }
    char buffer[PATH_TEXT_SIZE];
    path_app_dir("notes", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/p/apps/notes");
    // An absent app name gives the folder of all apps with its trailing slash.
    path_app_dir(nullptr, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/p/apps/");

    // Eight bytes hold seven characters and the terminator, so "/p/apps/notes" ends after
    // "/p/apps".
    char small[8];
    path_app_dir("notes", small, sizeof small);
    EXPECT_STREQ(small, "/p/apps"); // longer results are cut
}

// The order of the rules shows in the rows: without a socket name the result is empty, then system
// scope or root selects /run, then XDG_RUNTIME_DIR is used, and last comes the per-user folder
// below /run/user.
TEST_F(DaemonPathsEnv, RuntimeDirOfBundledApp) {
    const struct {
        const char* label;
        bool root;
        std::map<std::string, std::string> env;
        const char* socket;
        const char* scope;
        const char* out;
    } cases[] = {
        {"no socket", false, {{"XDG_RUNTIME_DIR", "/r"}}, "", "user", ""},
        {"absent socket", false, {}, nullptr, "user", ""},
        {"system scope", false, {{"XDG_RUNTIME_DIR", "/r"}}, "app", "system", "/run/app"},
        {"root", true, {{"XDG_RUNTIME_DIR", "/r"}}, "app", "user", "/run/app"},
        {"xdg", false, {{"XDG_RUNTIME_DIR", "/r"}}, "app", "user", "/r/app"},
        {"xdg empty", false, {{"XDG_RUNTIME_DIR", ""}}, "app", nullptr, "/run/user/1234/app"},
    };
    for (const auto& c : cases) {
        // The id 1234 turns up again in the "/run/user/1234/app" that the last row expects.
        use(c.root, 1234, c.env);
        char buffer[PATH_TEXT_SIZE];
        path_app_runtime_dir(c.socket, c.scope, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.out) << c.label;
    }
}

// A path matches only if it is exactly the app's own cache folder, apart from trailing slashes on
// either argument. The row with "quills" guards against a mere prefix comparison, and an empty or
// absent bundle must not match the folder shared by all apps.
TEST_F(DaemonPathsEnv, BundledAppCache) {
    use(false, unknown_uid, {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}});
    const struct {
        const char* bundle;
        const char* path;
        bool is_cache;
    } cases[] = {
        {"quill", "/c/quernhaven/quern-haven/bundled-apps/quill", true},
        {"quill", "/c/quernhaven/quern-haven/bundled-apps/quill///", true},
        {"quill/", "/c/quernhaven/quern-haven/bundled-apps/quill", true},
        {"quill", "/c/quernhaven/quern-haven/bundled-apps/quills", false},
        {"quill", "/c/quernhaven/quern-haven/bundled-apps", false},
        {"", "/c/quernhaven/quern-haven/bundled-apps/", false},
        {nullptr, "/c/quernhaven/quern-haven/bundled-apps/quill", false},
        {"quill", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_is_bundled_app_cache(c.bundle, c.path), c.is_cache) << c.path;

    // Without XDG_CACHE_HOME the cache lies below HOME, and the tilde in the given path has to be
    // expanded before the two are compared.
    use(false, unknown_uid, {{"HOME", "/h"}});
    EXPECT_TRUE(
        path_is_bundled_app_cache("gauge", "~/.cache/quernhaven/quern-haven/bundled-apps/gauge"));
}

TEST(DaemonPaths, FixedFoldersAndSelf) {
    EXPECT_STREQ(path_system_binary_users_dir(), "/var/lib/quernhaven/system-binary-users");
    EXPECT_STREQ(path_root_apps_dir(), "/var/lib/quernhaven/system-binary-users/root-apps");

    char self[PATH_TEXT_SIZE];
    ASSERT_TRUE(path_self_exe(self, sizeof self));
    char expected[PATH_TEXT_SIZE];
    // readlink does not terminate its result, so one byte is kept free for the zero added below.
    ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = '\0';
    EXPECT_STREQ(self, expected);

    char* bootstrap = path_container_bootstrap_dir();
    ASSERT_NE(bootstrap, nullptr);
    // This constructor takes the first characters up to the last slash, without the slash: "/b/t"
    // gives "/b". The bootstrap folder is expected beside the running program.
    std::string folder(expected, std::string(expected).rfind('/'));
    EXPECT_EQ(std::string(bootstrap), folder + "/container-bootstrap");
    // The caller owns the returned text and releases it with free.
    std::free(bootstrap);
}

// Runs against the real uname, so it can only expect a fixed name on one kind of kernel and skips
// the others.
TEST(DaemonPaths, MachineArchOfThisKernel) {
    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    if (std::string(name.machine) != "x86_64") GTEST_SKIP() << "not an x86_64 kernel";
    char arch[MACHINE_ARCH_SIZE];
    EXPECT_TRUE(sys_machine_arch(arch, sizeof arch));
    EXPECT_STREQ(arch, "x86_64");
}

// The ids are set directly because use() cannot express an effective 1000 with a real 0. The two
// opposite pairs show that the real id has no influence.
TEST_F(DaemonPathsEnv, RootIsTheEffectiveId) {
    fake_euid = 0;
    fake_uid = 1000;
    EXPECT_TRUE(user_is_root());
    fake_euid = 1000;
    fake_uid = 0;
    EXPECT_FALSE(user_is_root());
}

// The versions are read from "app-versions" in the product home, which is pointed at a temporary
// folder. A line counts only if the exact id is followed by a tab and an acceptable version; a
// carriage return before the line feed is dropped. A rejected line does not end the search, so "1
// 0" is passed over and the later "3" is found.
TEST_F(DaemonPathsEnv, CachedAppVersions) {
    TempFolder folder;
    use(false, 1000, {{"QUERNHAVEN_HOME", folder.path.string()}});
    const BundledAppEntry* quill = app_bundled_find("org.quernhaven.Quill");
    ASSERT_NE(quill, nullptr);
    const struct {
        const char* what;
        std::string file;
        const char* version; // nullptr: none recorded
    } cases[] = {
        {"plain", "org.quernhaven.Quill\t1.2.3\n", "1.2.3"},
        {"among others", "org.quernhaven.Gauge\t9\norg.quernhaven.Quill\t2.0-rc1\r\n", "2.0-rc1"},
        {"no tab", "org.quernhaven.Quill 1.0\n", nullptr},
        {"65 characters", "org.quernhaven.Quill\t" + std::string(65, '1') + "\n", nullptr},
        {"a bad one, then a good one", "org.quernhaven.Quill\t1 0\norg.quernhaven.Quill\t3\n", "3"},
        {"other app only", "org.quernhaven.Quillx\t1\n", nullptr},
        // A longer line is read in pieces; its tail never starts a line of the app.
        {"long line", "x\t" + std::string(600, 'a') + "org.quernhaven.Quill\t7\n", nullptr},
    };
    for (const auto& c : cases) {
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // disk before it is read.
        std::ofstream(folder.file("app-versions"), std::ios::trunc) << c.file;
        // The old text proves that a failed read empties the buffer instead of leaving it alone.
        char out[APP_VERSION_SIZE] = "left over";
        EXPECT_EQ(update_read_cached_app_version(quill, out, sizeof out), c.version != nullptr)
            << c.what;
        EXPECT_STREQ(out, c.version ? c.version : "") << c.what;
    }
    std::filesystem::remove(folder.file("app-versions"));
    char out[APP_VERSION_SIZE];
    EXPECT_FALSE(update_read_cached_app_version(quill, out, sizeof out));
    EXPECT_FALSE(update_read_cached_app_version(nullptr, out, sizeof out));
}

// Pins the order of the table as well as its content. The names in ids are indexed by table
// position, so a new app needs its name added at the same place.
TEST(BundledApps, OneTableInItsOrder) {
    const char* ids[] = {"Gauge", "Drawer", "Quill", "Cinder", "Lens", "Prompter"};
    for (size_t i = 0; i < APP_BUNDLED_COUNT; i++) {
        const BundledAppEntry& app = app_bundled_table()[i];
        EXPECT_EQ(std::string(app.service_id), std::string("org.quernhaven.") + ids[i]);
        // Comparing addresses shows that the lookup returns the table's own entry and not a copy.
        EXPECT_EQ(app_bundled_find(app.service_id), &app);
        EXPECT_EQ(std::string(app.unit), std::string(app.service_id) + ".service");
        EXPECT_EQ(std::string(app.executable), std::string(ids[i]) + "Backend");
        EXPECT_TRUE(app.socket_activated);
    }
    EXPECT_EQ(app_bundled_find(nullptr), nullptr);
    // An id with the right prefix but no row in the table is not found.
    EXPECT_EQ(app_bundled_find("org.quernhaven.QuernHaven"), nullptr);
    const BundledAppEntry* prompter = app_bundled_find("org.quernhaven.Prompter");
    EXPECT_EQ(prompter->content_bundle, nullptr);
    EXPECT_FALSE(prompter->system_install);
    EXPECT_TRUE(app_bundled_find("org.quernhaven.Cinder")->root_only);
    const BundledAppEntry* quill = app_bundled_find("org.quernhaven.Quill");
    // Fatal on a mismatch, because the next lines read the first opener.
    ASSERT_EQ(quill->opener_count, 1u);
    EXPECT_STREQ(quill->openers[0].content_type, "public.text");
    EXPECT_EQ(quill->openers[0].capabilities, 3u);
}
