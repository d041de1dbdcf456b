/*
 * These tests pin down the pure text and number rules behind update checks, with no network,
 * registry or real clock involved. They cover which heartbeat is due from three stored stamps, how
 * the request path is built and escaped, and how an app's version is found in a tab-separated
 * list. The last ones cover the task definition that applies an update and the comparison of a
 * version text with the two packed version words. Most cases sit in tables, often as pairs one
 * unit either side of a limit.
 */
#include "windows/host/update_check.h"

#include "windows/host/task_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kNow = 133000000000000000ull;

// A present stamp that is the given number of units old. The subtraction is unsigned, so units
// must not exceed kNow.
UpdateStamp aged(uint64_t units) {
    return UpdateStamp{true, kNow - units};
}

} // namespace

// Level 0 is the day, 1 the week and 2 the month, and the highest due level wins: three missing
// stamps give 2, not 0. A stamp is due once its age equals the period, so exactly
// UPDATE_MONTH_UNITS gives 2 and one unit less gives -1. A stamp in the future is not due,
// although an unsigned kNow minus stamp would wrap to a huge age.
TEST(UpdateCheck, LevelFollowsTheOldestDueStamp) {
    const UpdateStamp missing{};
    const UpdateStamp fresh = aged(1);
    const UpdateStamp future{true, kNow + UPDATE_MONTH_UNITS};
    struct Case {
        UpdateStamp day, week, month;
        int level;
    } cases[] = {
        {missing, missing, missing, 2},
        {fresh, fresh, aged(UPDATE_MONTH_UNITS), 2},
        {fresh, fresh, aged(UPDATE_MONTH_UNITS - 1), -1},
        {fresh, aged(8 * UPDATE_DAY_UNITS), fresh, 1},
        {fresh, missing, fresh, 1},
        {aged(UPDATE_DAY_UNITS), fresh, fresh, 0},
        {aged(UPDATE_DAY_UNITS - 1), fresh, fresh, -1},
        {future, future, future, -1},
    };
    for (const Case& c : cases) {
        const UpdateStamp stamps[3] = {c.day, c.week, c.month};
        EXPECT_EQ(update_check_level(stamps, kNow), c.level);
    }
    EXPECT_STREQ(update_level_name(1), "week");
    EXPECT_EQ(update_level_name(-1), nullptr);
}

TEST(UpdateCheck, PathEncodesEveryInsertedValue) {
    std::string path;
    ASSERT_TRUE(update_check_path("/quern-haven", "week", "10.0.19045", "x86_64", "0.2.18", path));
    EXPECT_EQ(path, "/quern-haven/latest/windows-version.txt?heartbeat=week&os=windows&osVersion="
                    "10.0.19045&arch=x86_64&serviceManager=task-scheduler&appVersion=0.2.18");
    // Letters, digits and "~", "_", "-", "." pass unchanged, and other bytes become %XX one by
    // one. The two UTF-8 bytes of "é" therefore give %C3%A9.
    ASSERT_TRUE(update_check_path("/b", "a b/&", "~x_y-z.", "é", "1", path));
    EXPECT_EQ(path, "/b/latest/windows-version.txt?heartbeat=a%20b%2F%26&os=windows&osVersion="
                    "~x_y-z.&arch=%C3%A9&serviceManager=task-scheduler&appVersion=1");
    // A null level name, which update_level_name gives when nothing is due, yields no path.
    EXPECT_FALSE(update_check_path("/b", nullptr, "1", "x", "1", path));
}

TEST(UpdateCheck, AppVersionsFirstValidLineOfTheAppWins) {
    // Each entry breaks or bends one rule: a version with a trailing letter, an identifier that
    // merely starts with Drawer's, a space in place of the tab, a CRLF ending, a second valid
    // line, and a last line without a newline.
    const std::string text = "org.quernhaven.Drawer\t1.2.3a\r"
                             "org.quernhaven.DrawerX\t9.9.9\n"
                             "org.quernhaven.Quill 1.0.0\n"
                             "org.quernhaven.Drawer\t1.4.0\r\n"
                             "org.quernhaven.Drawer\t2.0.0\n"
                             "org.quernhaven.Gauge\t3.0.0";
    struct Case {
        const char* id;
        const char* want; // null: none
    } cases[] = {
        {"org.quernhaven.Drawer", "1.4.0"},
        {"org.quernhaven.Gauge", "3.0.0"},
        {"org.quernhaven.Quill", nullptr},
        {"org.quernhaven.Lens", nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(update_app_versions_find(text.data(), text.size(), c.id, out), c.want != nullptr)
            << c.id;
        if (c.want) EXPECT_EQ(out, c.want);
    }
    std::string line = update_app_versions_line("org.quernhaven.Lens", "0.1.0");
    EXPECT_EQ(line, "org.quernhaven.Lens\t0.1.0\n");
    std::string out;
    EXPECT_TRUE(update_app_versions_find(line.data(), line.size(), "org.quernhaven.Lens", out));
}

TEST(UpdateCheck, UpdateTaskRunsTheStagedCopy) {
    // The ampersand must be escaped in the XML and come back as a plain character when the element
    // is read.
    std::string xml = update_task_xml("S-1-5-21-0-0-0-1000",
                                      "C:\\Users\\a&b\\QuernHavenUpdates\\{X}\\QuernHaven.exe");
    std::string error, text;
    ASSERT_TRUE(task_xml_well_formed(xml, error)) << error;
    ASSERT_TRUE(task_xml_element_text(xml, "Command", text));
    EXPECT_EQ(text, "C:\\Users\\a&b\\QuernHavenUpdates\\{X}\\QuernHaven.exe");
    ASSERT_TRUE(task_xml_element_text(xml, "Arguments", text));
    EXPECT_EQ(text, "--apply-update");
    ASSERT_TRUE(task_xml_element_text(xml, "ExecutionTimeLimit", text));
    EXPECT_EQ(text, "PT30M");
    ASSERT_TRUE(task_xml_element_text(xml, "RunLevel", text));
    EXPECT_EQ(text, "LeastPrivilege");
    EXPECT_FALSE(task_xml_element_text(xml, "Triggers", text));
}

// Each word holds two 16-bit parts, so 1.2.3 is 0x00010002 and 0x00030000. The fourth part must be
// zero, and a text with two parts is refused even where the numbers would agree.
TEST(UpdateCheck, InstallerVersionMustMatchExactly) {
    struct Case {
        const char* latest;
        uint32_t ms, ls;
        bool match;
    } cases[] = {
        {"1.2.3", 0x00010002, 0x00030000, true},     {"1.2.3", 0x00010002, 0x00030001, false},
        {"1.2.3", 0x00010003, 0x00030000, false},    {"1.2.4", 0x00010002, 0x00030000, false},
        {"65535.0.7", 0xFFFF0000, 0x00070000, true}, {"1.2", 0x00010002, 0x00000000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(update_installer_version_matches(c.latest, c.ms, c.ls), c.match) << c.latest;
    // The exit code is above the signed 32-bit range, so printing it as signed would show
    // -1073741819.
    EXPECT_EQ(update_result_text(false, 3221225477ul),
              "Update failed (installer exit code 3221225477). Try checking for updates again.");
    EXPECT_EQ(update_result_text(true, 0), "Update installed successfully.");
}
