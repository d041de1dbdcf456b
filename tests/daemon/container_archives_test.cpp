// The Linux archive slots with the real tar: hostile archives (made by a small script) are
// refused before anything is unpacked, and an archive from elsewhere arrives without owners,
// setuid bits or folders that cannot be entered.
#include "containers/container_host.h"
#include "daemon/container_archives.h"
#include "daemon/container_host_linux.h"
#include "tests/common/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a gzip tar at argv[1] holding one harmless file, then one entry of the kind argv[2].
const char* const kScript = R"PY(
import io, sys, tarfile
path, kind = sys.argv[1], sys.argv[2]
with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as t:
    def entry(name, type=tarfile.REGTYPE, data=b"x", link=""):
        info = tarfile.TarInfo(name)
        info.type = type
        info.linkname = link
        info.size = len(data) if type == tarfile.REGTYPE else 0
        t.addfile(info, io.BytesIO(data) if type == tarfile.REGTYPE else None)
    entry("manifest.qrwv")
    if kind == "symlink": entry("BuildContext/link", tarfile.SYMTYPE, link="/etc/passwd")
    if kind == "hardlink": entry("BuildContext/hard", tarfile.LNKTYPE, link="manifest.qrwv")
    if kind == "parent": entry("BuildContext/../../x")
    if kind == "absolute": entry("/abs")
    if kind == "fifo": entry("BuildContext/pipe", tarfile.FIFOTYPE)
    if kind == "empty":
        entry("")
        entry("BuildContext/after")
    if kind == "control": entry("BuildContext/a\x01b")
    if kind == "long": entry("BuildContext/" + "a/" * 1000 + "b")
)PY";

// The script sits between single quotes for the shell, so neither it nor the archive path may hold
// a single quote; the Python text uses double quotes throughout for that reason. The raw string
// literal passes backslashes on unchanged, so \x01 becomes a control byte only inside Python. The
// kind is unquoted and must stay one plain word.
bool run_script(const std::string& archive, const char* kind) {
    std::string command = "python3 -c '" + std::string(kScript) + "' '" + archive + "' " + kind;
    return std::system(command.c_str()) == 0;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not. A stray link
// left by an extraction would therefore be noticed.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

} // namespace

// Every archive starts with a harmless file, so an extractor that stopped only on reaching the bad
// entry would already have made the destination. The absent destination is what proves the check
// came first.
TEST(ContainerArchives, HostileArchivesAreRefusedBeforeAnythingIsUnpacked) {
    const char* const unsafe = "The shared container contains unsafe paths.";
    const char* const links =
        "The shared container contains symbolic or hard links, which cannot be imported safely.";
    // A FIFO gets the links message, although it is no link, while bad names get the paths
    // message. The "long" name has 13 + 2000 + 1 = 2014 characters, beyond the 2000 that the
    // listing test below still accepts.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"symlink", links}, {"hardlink", links}, {"parent", unsafe},  {"absolute", unsafe},
        {"fifo", links},    {"empty", unsafe},   {"control", unsafe}, {"long", unsafe},
    };
    TempFolder folder;
    for (const auto& [kind, message] : cases) {
        std::string archive = folder.file(std::string(kind) + ".tgz");
        ASSERT_TRUE(run_script(archive, kind)) << kind;
        std::string destination = folder.file(std::string(kind) + "-out");
        ByteBuffer error;
        EXPECT_FALSE(
            container_archive_extract(nullptr, archive.c_str(), destination.c_str(), &error))
            << kind;
        EXPECT_STREQ(error.c_str(), message) << kind;
        // The destination folder itself must not appear, not even empty.
        EXPECT_FALSE(exists(destination)) << kind;
    }
    // "BuildContext/../../x" unpacked below "parent-out" climbs two levels and would land beside
    // that folder, as "x" in the temporary folder.
    EXPECT_FALSE(exists(folder.file("x")));

    std::string garbage = folder.file("garbage.tgz");
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before the extraction opens it.
    std::ofstream(garbage) << "not an archive";
    ByteBuffer error;
    EXPECT_FALSE(
        container_archive_extract(nullptr, garbage.c_str(), folder.file("g").c_str(), &error));
    EXPECT_STREQ(error.c_str(), "The shared container is not a valid archive.");
}

// Feeds the two checks with listing text directly, without running tar. A null result means
// accepted; for a refusal only a non-null result is required here, not its wording.
TEST(ContainerArchives, ListingChecksEndOnlyAtTheFinalLineFeed) {
    struct Case {
        // A std::string with its own length, because one case holds a NUL byte in the middle of a
        // name.
        std::string listing;
        bool safe;
    };
    // The last name may lack its line feed, but an empty line is an empty name and is refused,
    // also at the end. Only a component of exactly two dots is refused, so "..b" and "c.." pass.
    // Escapes are judged by what they stand for: \056\056/x is "../x" and fails, \303\251 is two
    // bytes above ASCII and passes, \001 and \n are control characters. An unknown or cut-off
    // escape fails.
    const std::vector<Case> cases = {
        {"a\nb/\nc/d\n", true},
        {"a\nb", true},
        {"", true},
        {"a\n\nb\n", false},
        {"a\n\n", false},
        {"/\n", false},
        {"a/../b\n", false},
        {"..\n", false},
        {"a/..\n", false},
        {"a/..b/c..\n", true},
        {"a\x1f\n", false},
        {std::string("a\0b\n", 4), false},
        {std::string(2000, 'a') + "\n", true},
        {std::string(2001, 'a') + "\n", false},
        // As tar lists them: escapes of the bytes that are not printable in the C locale.
        {"caf\\303\\251\n", true},
        {"a\\\\b\n", true},
        {"a\\001b\n", false},
        {"a\\nb\n", false},
        {"a\\000b\n", false},
        {"\\056\\056/x\n", false},
        {"a\\q\n", false},
        {"a\\\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archive_names_check(c.listing.data(), c.listing.size()) == nullptr, c.safe)
            << c.listing;
    // The kind is the first character of a listing line: "-" and "d" pass. The two lines are 13 +
    // 7 = 20 bytes.
    EXPECT_EQ(archive_kinds_check("-rw-r--r-- a\ndrwx b\n", 20), nullptr);
    EXPECT_NE(archive_kinds_check("-rw a\n\n-rw b\n", 14), nullptr);
    // A leading "l" marks a symbolic link and is enough for a refusal.
    EXPECT_NE(archive_kinds_check("lrwx a -> b\n", 12), nullptr);
}

TEST(ContainerArchives, CreateThenExtractDropsOwnersModesAndLockedFolders) {
    TempFolder folder;
    std::string source = folder.file("src");
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/BuildContext").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/BuildContext/locked").c_str(), 0700), 0);
    std::ofstream(source + "/manifest.qrwv") << "m";
    std::ofstream(source + "/BuildContext/tool") << "#!/bin/sh\n";
    // The mode is set after the content is written, since writing to a file can clear its setuid
    // bit.
    ASSERT_EQ(chmod((source + "/BuildContext/tool").c_str(), 04755), 0);
    // Mode 0 comes last, once the tree is complete. The folder is archived with no permissions at
    // all, which the extraction has to make up for.
    ASSERT_EQ(chmod((source + "/BuildContext/locked").c_str(), 0), 0);

    std::string archive = folder.file("share.tgz");
    // The entry names are relative to the source folder, and the list ends at the null pointer.
    const char* entries[] = {"manifest.qrwv", "BuildContext", nullptr};
    ByteBuffer error;
    ASSERT_TRUE(container_archive_create(nullptr, archive.c_str(), source.c_str(), entries, &error))
        << error.c_str();
    struct stat info {};
    ASSERT_EQ(stat(archive.c_str(), &info), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the archive must be readable
    // and writable by its owner and carry nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The test does not create "out", so the extraction has to make the missing parent as well as
    // the destination.
    std::string destination = folder.file("out/deeper");
    ASSERT_TRUE(container_archive_extract(nullptr, archive.c_str(), destination.c_str(), &error))
        << error.c_str();
    ASSERT_EQ(stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((destination + "/BuildContext/locked").c_str(), &info), 0);
    // Only the owner's three bits are compared. They were all clear in the archive, and without
    // them an ordinary user could neither enter nor empty the unpacked folder.
    EXPECT_EQ(info.st_mode & S_IRWXU, unsigned(S_IRWXU));
    ASSERT_EQ(stat((destination + "/BuildContext/tool").c_str(), &info), 0);
    // Run as root (the usual test run), tar would otherwise restore the setuid bit and owner.
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
    if (geteuid() == 0) EXPECT_EQ(info.st_uid, 0u);

    const char* missing[] = {"nothing-here", nullptr};
    ByteBuffer failed;
    EXPECT_FALSE(container_archive_create(nullptr, folder.file("bad.tgz").c_str(), source.c_str(),
                                          missing, &failed));
    // The failure text has to name the entry that could not be found, so the user can tell which
    // one it was.
    EXPECT_NE(std::string(failed.c_str()).find("nothing-here"), std::string::npos)
        << failed.c_str();
}

TEST(ContainerArchives, PathMoveCrossesFileSystems) {
    // /dev/shm is a tmpfs of its own on Linux; the temporary folder is on another file system
    // whenever the two device numbers differ.
    TempFolder here;
    // The process number keeps simultaneous runs from using the same destination, which must not
    // exist before the first move.
    std::string shm = "/dev/shm/qh-move-" + std::to_string(getpid());
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(here.path.c_str(), &a), 0);
    // On a single file system a plain rename would do, and the copying path this test is about
    // would not run.
    if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "one file system";
    std::string from = here.file("tree");
    ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((from + "/inner").c_str(), 0750), 0);
    std::ofstream(from + "/inner/file") << "payload";
    // The link target is relative, so it still resolves after the whole tree has moved.
    ASSERT_EQ(symlink("inner/file", (from + "/link").c_str()), 0);
    const ContainerHost& host = linux_container_host();
    ASSERT_TRUE(host.ctrhost_path_move(host.context, from.c_str(), shm.c_str()));
    EXPECT_FALSE(exists(from));
    std::ifstream in(shm + "/inner/file");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "payload");
    // readlink writes no terminating NUL. The zeroed array, with one byte held back from the call,
    // keeps the result a valid C string.
    char target[64] = {};
    EXPECT_GT(readlink((shm + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "inner/file");
    // An existing destination is never replaced across disks.
    ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
    // The first moved tree still occupies the destination. The move must fail and leave the new,
    // empty source folder where it is.
    EXPECT_FALSE(host.ctrhost_path_move(host.context, from.c_str(), shm.c_str()));
    EXPECT_TRUE(exists(from));
    // The destination lies outside the temporary folder, so it is removed explicitly.
    host.ctrhost_tree_remove(host.context, shm.c_str());
}
