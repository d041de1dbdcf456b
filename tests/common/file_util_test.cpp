/*
 * Runs the path text helpers over small tables of inputs with exact expected results, covering
 * joining, trimming, checking and finding the parent folder.
 */
#include "common/file_util.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(PathText, JoinAndTrim) {
    const struct {
        const char* folder;
        const char* name;
        const char* out;
    } joins[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/", "b", "/b"}, {"", "b", "/b"}};
    for (const auto& c : joins) {
        char* joined = path_join(c.folder, c.name);
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined, c.out);
        // The joined path is a heap string that belongs to the caller and is released with free.
        std::free(joined);
    }
    const struct {
        const char* path;
        size_t length;
        const char* trimmed;
    } trims[] = {{"///", 1, "/"}, {"/", 1, "/"},      {"/a//", 2, "/a"},
                 {"a", 1, "a"},   {"a/b/", 3, "a/b"}, {"", 0, ""}};
    // A path made of slashes keeps one of them: "///" gets length 1, while "/a//" goes from 4 to
    // 2.
    for (const auto& c : trims) {
        EXPECT_EQ(path_trimmed_length(c.path), c.length) << c.path;
        // The trim works in place, so it needs a writable copy; strcpy checks no size, so a row
        // must fit 15 characters plus the NUL.
        char copy[16];
        std::strcpy(copy, c.path);
        path_trim_slashes(copy);
        EXPECT_STREQ(copy, c.trimmed);
    }
}

TEST(PathText, GuestValid) {
    const struct {
        const char* path;
        bool valid;
    } cases[] = {{"/data", true},  {"/", false},       {"", false},      {nullptr, false},
                 {"data", false},  {"/a,b", false},    {"/a\rb", false}, {"/a\nb", false},
                 {"/a\"b", false}, {"/a b/c'd", true}, {"//", true}};
    for (const auto& c : cases)
        EXPECT_EQ(path_guest_valid(c.path), c.valid) << (c.path ? c.path : "(absent)");
}

TEST(PathText, FolderOf) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {{"/srv/a/b", "/srv/a"}, {"/x", "/"}, {"x", "."}, {"", "."}, {"a/", "a"}};
    // The cut is at the last slash, so "a/" gives "a".
    for (const auto& c : cases)
        EXPECT_EQ(path_folder_of(c.path), c.folder) << c.path;
}
