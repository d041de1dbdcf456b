/*
 * Checks the rules for share archive names and listings on literal strings, without running tar. A
 * table first judges single names, then whole name listings are judged line by line, and last
 * verbose listings by the type of their entries. Text is passed as a pointer and a length, so the
 * checks get the exact size and need no terminator.
 */
#include "windows/containers/winctr_archive_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct NameCase {
    std::string name;
    bool safe;
};

TEST(ArchiveNames, WindowsUnsafeNamesAreRefused) {
    // Several pairs mark the edge of a rule: COM1 is refused and COM10 accepted, 255 characters
    // pass and 256 do not. Device names are refused in either case, before an extension and inside
    // a folder.
    const NameCase cases[] = {
        {"container.qrwv", true},
        {"Recipe/", true},
        {"Recipe/Dockerfile", true},
        {"data/COM10", true},
        {"console.txt", true},
        {"LPT", true},
        {"COMA", true},
        {"CON.txt", false},
        {"dir/con", false},
        {"COM1", false},
        {"lpt9.log", false},
        {"aux", false},
        {"Nul.tar.gz", false},
        {"prn", false},
        {"dir./file", false},
        {"file.", false},
        {"file ", false},
        {"a:b", false},
        {"a\\b", false},
        {"a\x01"
         "b",
         false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"a?b", false},
        {"a*b", false},
        {"a\"b", false},
        {std::string(2001, 'a'), false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"..", false},
        {"a/../b", false},
        {"/abs", false},
        {"a//b", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winctr_archive_name_safe(c.name.data(), c.name.size()), c.safe) << c.name;
    }
    std::string long_path;
    // Nine folders of 201 characters with their slash, plus "end", make 1812. That is far over
    // 255, so the 255 limit must apply to one path part and not to the whole path.
    for (int i = 0; i < 9; ++i)
        long_path += std::string(200, 'b') + "/";
    long_path += "end";
    EXPECT_TRUE(long_path.size() < 2001);
    EXPECT_TRUE(winctr_archive_name_safe(long_path.data(), long_path.size()));
}

TEST(ArchiveNames, ListingIsCheckedLineByLine) {
    // A line may end in CR LF, and the final line feed does not count as an empty line, while an
    // empty line between two names is refused.
    std::string good = "container.qrwv\r\nRecipe/\nRecipe/Dockerfile\n";
    EXPECT_TRUE(winctr_archive_names_safe(good.data(), good.size()));
    std::string bad = "container.qrwv\nRecipe/CON.txt\n";
    EXPECT_FALSE(winctr_archive_names_safe(bad.data(), bad.size()));
    std::string empty_line = "a\n\nb\n";
    EXPECT_FALSE(winctr_archive_names_safe(empty_line.data(), empty_line.size()));
}

TEST(ArchiveNames, VerboseListingAllowsOnlyFilesAndFolders) {
    // One link among plain files refuses the whole listing. In the last case the check stops at
    // the empty line, so the "lrwx" behind it does not count.
    const struct {
        const char* listing;
        bool plain;
    } cases[] = {
        {"-rw-r--r--  0 0 0 4 Jan  1 00:00 a\ndrwxr-xr-x  0 0 0 0 Jan  1 00:00 d/\n", true},
        {"-rw-r--r-- a\nlrwxrwxrwx  0 0 0 0 Jan  1 00:00 l -> /etc/passwd\n", false},
        {"hrw-r--r--  0 0 0 0 Jan  1 00:00 h link to a\n", false},
        {"prw-r--r--  0 0 0 0 Jan  1 00:00 fifo\n", false},
        {"-rw-r--r-- a\n\nlrwx after the end\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winctr_archive_entries_plain(c.listing, std::strlen(c.listing)), c.plain)
            << c.listing;
    }
}

} // namespace
