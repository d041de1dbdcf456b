// App registration against a real registry and allowlist, resource trees on real folders, and
// the bundled-apps download cache.
#include "daemon/app_resources.h"

#include "common/daemon_paths.h"
#include "common/registry_store.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the daemon's file-tree, download-cache and app-registration functions on real temporary
// folders and then looks at what is on disk or in the registry. The functions find their folders
// through environment variables and the registry paths, both process-wide, so a test sets these
// before its first call. ScopedEnv puts the variables back when the test ends, while the registry
// paths are reset by hand. The small helpers write, read and inspect the files that the tests
// compare.
class ScopedEnv {
  public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. Only
    // the pointer to the name is kept, so the name must outlive the object; the callers pass
    // literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // An empty optional means the variable was not set before, so it is removed and not left as an
    // empty string.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, perhaps while the first object still needs
    // its value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The stream is a temporary and closes at the end of its statement, so the text is on disk before
// chmod. The explicit chmod gives the exact mode whatever the umask is. A failed ASSERT here
// leaves only this helper, not the calling test.
void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a link reports its own mode and not that of its target. A missing path gives 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Modes of the source file, of the file_mode argument and of the expected copy. The argument sets
// the base, and a class gains execute if it has execute in the source and read in the argument. So
// 0755 with 0600 gives 0700, as only the owner may read, and 0700 with 0644 gives 0744, as only
// the owner could execute.
struct ModeCase {
    mode_t source, file_mode, copied;
};

} // namespace

TEST(AppTrees, CopyGivesExecuteToClassesThatMayRead) {
    const ModeCase cases[] = {
        {0755, 0644, 0755}, {0755, 0600, 0700}, {0644, 0644, 0644}, {0700, 0644, 0744}};
    for (const ModeCase& c : cases) {
        // The trace prints the mode in decimal, so 0755 shows as 493.
        SCOPED_TRACE(c.source);
        TempFolder t;
        write(t.file("src/sub/tool"), "run", c.source);
        std::string error;
        // The folder "out" doesn't exist yet, so the copy has to make the missing parent too. The
        // 0750 applies to the top folder and to those below it.
        ASSERT_TRUE(
            tree_copy(t.file("src").c_str(), t.file("out/web").c_str(), c.file_mode, 0750, error))
            << error;
        EXPECT_EQ(read(t.file("out/web/sub/tool")), "run");
        EXPECT_EQ(mode_of(t.file("out/web/sub/tool")), c.copied);
        EXPECT_EQ(mode_of(t.file("out/web")), 0750u);
        EXPECT_EQ(mode_of(t.file("out/web/sub")), 0750u);
    }
}

TEST(AppTrees, LinksAreRefusedWithTheirOwnMessages) {
    TempFolder t;
    write(t.file("src/index.html"), "<p>");
    // The link leads to a regular file, so a check that followed links would accept it. The
    // refusal shows that the link itself is examined.
    ASSERT_EQ(symlink("/etc/passwd", t.file("src/link").c_str()), 0);
    std::string error;
    EXPECT_FALSE(tree_check_plain(t.file("src").c_str(), error));
    EXPECT_EQ(error,
              "Web resources must be regular files and directories; unsupported resource at " +
                  t.file("src/link") + ".");
    EXPECT_FALSE(tree_copy(t.file("src").c_str(), t.file("out").c_str(), 0644, 0755, error));
    EXPECT_EQ(error, "Unsupported resource type at " + t.file("src/link") + ".");

    // A replace whose copy fails leaves no half tree and keeps the copy's message.
    write(t.file("target/old"), "old");
    // The old content is not brought back: after the failed copy there is no target at all.
    EXPECT_FALSE(tree_replace(t.file("src").c_str(), t.file("target").c_str(), 0644, 0755, error));
    EXPECT_EQ(error, "Unsupported resource type at " + t.file("src/link") + ".");
    EXPECT_FALSE(fs::exists(t.file("target")));
}

TEST(AppTrees, ReplaceAndRemove) {
    TempFolder t;
    write(t.file("src/a/b.txt"), "new");
    write(t.file("target/stale.txt"), "stale");
    std::string error;
    ASSERT_TRUE(tree_replace(t.file("src").c_str(), t.file("target").c_str(), 0644, 0755, error))
        << error;
    // The target is replaced and not merged, so a file that the source lacks must be gone.
    EXPECT_FALSE(fs::exists(t.file("target/stale.txt")));
    EXPECT_EQ(read(t.file("target/a/b.txt")), "new");
    // A link below the tree is removed, not followed.
    write(t.file("keep/file"), "kept");
    ASSERT_EQ(symlink(t.file("keep").c_str(), t.file("target/a/link").c_str()), 0);
    ASSERT_TRUE(tree_remove(t.file("target").c_str(), error)) << error;
    EXPECT_FALSE(fs::exists(t.file("target")));
    EXPECT_EQ(read(t.file("keep/file")), "kept");
    // Removing a path that doesn't exist counts as success, so callers need no check beforehand.
    EXPECT_TRUE(tree_remove(t.file("missing").c_str(), error)) << error;
    // No source: the target is only removed.
    write(t.file("target/x"), "x");
    ASSERT_TRUE(tree_replace("", t.file("target").c_str(), 0644, 0755, error)) << error;
    EXPECT_FALSE(fs::exists(t.file("target")));
}

TEST(AppBundleCache, RemovesTheStagedAppAndItsArchivesOnly) {
    // Root's cache is the machine's own folder, never a test's to fill or empty.
    if (geteuid() == 0) GTEST_SKIP() << "the cache folder of root is the system's";
    TempFolder t;
    // Must come before the cache path is asked for below, since that path is derived from this
    // variable.
    ScopedEnv cache_home("XDG_CACHE_HOME", t.file("cache"));
    const BundledAppEntry* app = app_bundled_find("org.quernhaven.Quill");
    ASSERT_NE(app, nullptr);
    char folder[PATH_TEXT_SIZE];
    path_bundled_apps_cache_dir(folder, sizeof folder);
    std::string apps = folder, name = app->bundle_name;
    write(apps + "/" + name + "/bin/app", "x");
    write(apps + "/" + name + ".tar.gz", "x");
    write(apps + "/" + name + "-linux-x86_64-musl.tar.gz", "x");

    // The second argument is the folder the app was staged from, and the cache is cleared only if
    // that is the app's own folder in the cache. The call with a trailing slash further down must
    // still match.
    bundle_cache_remove_if_staged(*app, (apps + "/Other").c_str());
    EXPECT_TRUE(fs::exists(apps + "/" + name + ".tar.gz")) << "another stage root is left alone";
    bundle_cache_remove_if_staged(*app, (apps + "/" + name + "/").c_str());
    EXPECT_FALSE(fs::exists(apps)) << "the emptied cache folders go too";
    EXPECT_FALSE(fs::exists(t.file("cache/quernhaven")));

    write(apps + "/" + name + ".tar.gz", "x");
    write(apps + "/unrelated.tar.gz", "x");
    // This call takes no stage folder and removes the app's archive in either case. The
    // neighbour's archive keeps the folder from being empty, so the folder stays.
    bundle_cache_remove(*app);
    EXPECT_FALSE(fs::exists(apps + "/" + name + ".tar.gz"));
    EXPECT_TRUE(fs::exists(apps + "/unrelated.tar.gz")) << "a folder that is not empty stays";
}

TEST(AppRegistration, RecordsTheAppWithItsFrontendLogOpenersAndAllowlist) {
    TempFolder t;
    ScopedEnv runtime("XDG_RUNTIME_DIR", t.file("run"));
    ScopedEnv config("XDG_CONFIG_HOME", t.file("config"));
    ScopedEnv home("HOME", t.file("home"));
    fs::create_directories(t.file("run"));
    // The registry file goes into the temporary folder before the first open, so the user's own
    // registry is not touched.
    registry_set_paths(t.file("state/registry.qrwa").c_str(), "");
    {
        // An older registration with a frontend and log of its own is replaced.
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_open_user_locked(model, error)) << error;
        ASSERT_TRUE(registry_backend_upsert(model, "org.quernhaven.Quill", "Old", "", "", false));
        FrontendRow* old = registry_frontend_find_or_append(model, "org.quernhaven.Quill:old");
        ASSERT_NE(old, nullptr);
        // The row was looked up by its frontend id alone. Setting the service id ties it to the
        // backend, without which its replacement would not be tested.
        old->service_id = "org.quernhaven.Quill";
        ASSERT_TRUE(registry_log_path_set(model, "/old.log", "org.quernhaven.Quill"));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    AppRegistration app;
    app.service_id = "org.quernhaven.Quill";
    app.name = "Quill";
    app.unit = "org.quernhaven.Quill.service";
    app.scope = "user";
    app.socket_path = t.file("run/quill.sock");
    app.log_path = t.file("quill.log");
    app.icon_path = "data:image/png;base64,AA";
    std::string error;
    // The earlier model has been closed by now, so the registration works on the stored rows and
    // not on an open copy.
    ASSERT_TRUE(app_register_backend(app, error)) << error;

    RegistryModel model;
    ASSERT_TRUE(registry_open_user(model, error)) << error;
    const BackendRow* backend = registry_backend_find(&model, "org.quernhaven.Quill");
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->display_name, "Quill");
    EXPECT_EQ(backend->unit_name, "org.quernhaven.Quill.service");
    EXPECT_TRUE(backend->owns_unit);
    // A size of 1 shows that the ":old" frontend is gone and not just joined by ":main". The log
    // list is checked the same way, and the ASSERT also guards the index below.
    ASSERT_EQ(model.frontends.size(), 1u);
    EXPECT_EQ(model.frontends[0].frontend_id, "org.quernhaven.Quill:main");
    EXPECT_EQ(model.frontends[0].socket_path, app.socket_path);
    EXPECT_EQ(model.frontends[0].icon_path, "") << "a data: icon is not stored";
    ASSERT_EQ(model.log_paths.size(), 1u);
    EXPECT_EQ(model.log_paths[0].path, app.log_path);
    ASSERT_EQ(model.openers.size(), 1u);
    EXPECT_EQ(model.openers[0].frontend_id, "org.quernhaven.Quill:main");
    EXPECT_EQ(model.openers[0].capabilities, 3u);
    // The allowlist file is found through XDG_CONFIG_HOME, so this also shows that registration
    // adds the app's socket there.
    EXPECT_NE(read(t.file("config/quernssh/http-unix.allow")).find("quill.sock"),
              std::string::npos);
    registry_set_paths("", "");
}
