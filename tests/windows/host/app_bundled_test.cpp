/*
 * Pins the exact strings and verdicts of the bundled-app helpers and of the parser for the update
 * host setting. The tests call the helpers with literal input and compare whole results, so a
 * changed separator, padding or quote fails here. Apart from a lookup in the built-in app table,
 * they share nothing and can run in any order.
 */
#include "windows/host/app_bundled.h"
#include "windows/host/update_download.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Dereferences the lookup result directly, so the identifier must be one that the table holds.
const HostAppEntry& app(const char* identifier) {
    return *app_bundled_find(identifier);
}

TEST(AppBundledNames, TasksFoldersStampsAndArchive) {
    const HostAppEntry& drawer = app("org.quernhaven.Drawer");
    EXPECT_EQ(app_bundled_task_name(false, drawer, "S-1-5-21-0-0-0-1000"),
              "\\QuernHaven-Drawer-S-1-5-21-0-0-0-1000");
    EXPECT_EQ(app_bundled_admin_task_name(app("org.quernhaven.Quill"), "S-1-5-21-0-0-0-1000"),
              "\\QuernHaven-Admin-Quill-S-1-5-21-0-0-0-1000");
    EXPECT_EQ(app_bundled_folder("C:/state", drawer), "C:/state/apps/org.quernhaven.Drawer");
    EXPECT_EQ(app_bundled_stamp(0x01db2a3b4c5d6e7fULL), "01db2a3b4c5d6e7f");
    // A stamp is 16 hex digits with leading zeros: 0xabc takes three digits and gets thirteen
    // zeros before it.
    EXPECT_EQ(app_bundled_stamp(0xabcULL), "0000000000000abc");
    EXPECT_EQ(app_bundled_archive_path("/quern-haven", drawer, APP_ARCHIVE_DEFAULT),
              "/quern-haven/apps/Drawer/windows-arm64.tar.gz");
    // The archive and the target folder both contain a space, so without the quotes tar would see
    // each of them as two arguments.
    EXPECT_EQ(app_bundled_tar_command("C:\\windows\\system32\\tar.exe", "C:\\a b\\1.tar.gz",
                                      "C:\\a b\\1.partial"),
              "\"C:\\windows\\system32\\tar.exe\" -xzf \"C:\\a b\\1.tar.gz\" -C \"C:\\a "
              "b\\1.partial\"");
}

TEST(AppBundledNames, PipeLeafComparedWithoutCase) {
    std::string leaf = app_bundled_pipe_leaf("\\\\.\\pipe\\org.quernhaven.drawer.s-1-5-21-1");
    EXPECT_EQ(leaf, "org.quernhaven.drawer.s-1-5-21-1");
    EXPECT_TRUE(app_bundled_name_equal(leaf, "Org.QuernHaven.Drawer.S-1-5-21-1"));
    // This name starts with the whole leaf and adds a 0. Comparing only the common length would
    // take user 10 for user 1.
    EXPECT_FALSE(app_bundled_name_equal(leaf, "org.quernhaven.drawer.s-1-5-21-10"));
    EXPECT_FALSE(app_bundled_name_equal(leaf, "org.quernhaven.drawer.s-1-5-21-2"));
}

TEST(AppBundledOperations, KindsAndScopes) {
    struct Case {
        const char* name;
        bool known, control, run;
        AppScope scope;
    } cases[] = {
        {"install", true, false, false, AppScope::user},
        {"installUser", true, false, false, AppScope::user},
        {"installRoot", true, false, false, AppScope::admin},
        {"updateApp", true, false, false, AppScope::context},
        {"run", true, false, true, AppScope::user},
        {"runUser", true, false, true, AppScope::user},
        {"runRoot", true, false, true, AppScope::admin},
        {"restart", true, true, false, AppScope::context},
        {"uninstall", true, true, false, AppScope::context},
        {"Install", false, false, false, AppScope::user},
        {"", false, false, false, AppScope::user},
    };
    // Names match by exact case, so "Install" is unknown. An unknown name still reports the user
    // scope, which means callers have to look at known before they use scope.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppOperationKind kind = app_bundled_operation_kind(c.name);
        EXPECT_EQ(kind.known, c.known);
        EXPECT_EQ(kind.control, c.control);
        EXPECT_EQ(kind.run, c.run);
        EXPECT_EQ(kind.scope, c.scope);
    }
    EXPECT_FALSE(app_bundled_operation_kind(nullptr).known);
}

TEST(UpdateSource, HostSettingMustBeLettersDigitsAndDots) {
    struct Case {
        const char* setting;
        bool ok;
    } cases[] = {{"updates.quernhaven.org", true},
                 {"localhost", true},
                 {"10.0.0.1", true},
                 {"", false},
                 {nullptr, false},
                 {"host:8443", false},
                 {"a/b", false},
                 {"up-dates.org", false},
                 {"host name", false},
                 {"h\xc3\xa9.org", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(none)");
        // Both outputs start with old text to show that a refused setting clears them and doesn't
        // leave the previous source in place.
        std::string host = "old", base = "old";
        EXPECT_EQ(update_source_from(c.setting, host, base), c.ok);
        EXPECT_EQ(host, c.ok ? c.setting : "");
        EXPECT_EQ(base, c.ok ? "/quern-haven" : "");
    }
}

} // namespace
