/*
 * Checks the path and time helpers with fixed inputs and expected results, without touching the
 * file system.
 */
#include "windows/containers/winctr_paths.h"

#include <gtest/gtest.h>

namespace {

// A bare drive root does not count as absolute and is its own base name, while a trailing
// backslash after a folder is ignored.
TEST(HostPaths, AbsolutePathsAndBaseNames) {
    const struct {
        const char* path;
        bool absolute;
        const char* base;
    } cases[] = {
        {R"(C:\a\b\)", true, "b"},
        {R"(C:\a\b)", true, "b"},
        {"d:/work/src", true, "src"},
        {R"(C:\)", false, R"(C:\)"},
        {"C:", false, "C:"},
        {R"(1:\x)", false, "x"},
        {"relative", false, "relative"},
        {R"(\\server\share)", false, "share"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winctr_is_absolute_path(c.path), c.absolute) << c.path;
        EXPECT_EQ(winctr_path_base_text(c.path), c.base) << c.path;
    }
}

TEST(HostPaths, ShareFolderAndWallClock) {
    EXPECT_EQ(winctr_share_folder_default(R"(C:\Users\alex)"),
              R"(C:\Users\alex\Quern Haven Containers\)");
    EXPECT_EQ(winctr_share_folder_default(nullptr), R"(C:\Quern Haven Containers\)");
    // 2021-01-01T00:00:00Z.
    EXPECT_EQ(winctr_file_time_to_unix_ms(132539328000000000ull), 1609459200000ull);
}

} // namespace
