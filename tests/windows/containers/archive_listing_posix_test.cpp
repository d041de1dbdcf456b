// The share-archive checks against the listings of a real tar: archives are made here with
// each kind of unsafe entry, listed the way the host lists them (-tzf and -tvzf), and judged.
#include "windows/containers/winctr_archive_names.h"

#include "common/byte_buffer.h"
#include "common/shell_quote.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Quotes text as a single shell word, so spaces, backslashes and control bytes in a case's name
// survive the shell that popen starts. The bytes are copied out by length before the buffer is
// freed.
std::string word(const std::string& text) {
    ByteBuffer buffer;
    bytebuf_append_shell_word(buffer, text.c_str());
    std::string out(reinterpret_cast<const char*>(buffer.data), buffer.length);
    bytebuf_free(buffer);
    return out;
}

// The exit status comes from pclose, after the output is read to its end. When popen fails, the
// result is empty and status keeps its old value.
std::string command_output(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    status = pclose(pipe);
    return out;
}

// The two tars take different rename options, so archive_safe looks for "bsdtar" in the path
// returned here.
const char* tar_program() {
    return access("/usr/bin/bsdtar", X_OK) == 0 ? "/usr/bin/bsdtar" : "/usr/bin/tar";
}

// Renamed writes a file "x" on disk and changes the name just inside the archive. It serves names
// the folder cannot hold, such as one of 256 characters, and names that lead out of it, such as
// "../x".
enum class Kind { File, Symlink, Hardlink, Fifo, Renamed };

struct ArchiveCase {
    std::string name;
    Kind kind;
    bool safe;
};

// The archive of one entry beside a plain "ok.txt", judged by both listings.
bool archive_safe(const TempFolder& temp, const ArchiveCase& c) {
    // Both paths are the same for each case, so the old folder and archive are removed first;
    // otherwise an earlier entry would still be there.
    std::string folder = temp.file("src");
    std::string archive = temp.file("share.tgz");
    std::string clean =
        "rm -rf " + word(folder) + " " + word(archive) + " && mkdir " + word(folder);
    int status = 0;
    command_output(clean, status);
    std::ofstream(folder + "/ok.txt") << "ok";
    std::string entry = c.kind == Kind::Renamed ? "x" : c.name;
    std::string path = folder + "/" + entry;
    switch (c.kind) {
    case Kind::File:
    case Kind::Renamed:
        std::ofstream(path) << "data";
        break;
    case Kind::Symlink:
        EXPECT_EQ(symlink("ok.txt", path.c_str()), 0);
        break;
    case Kind::Hardlink:
        EXPECT_EQ(link((folder + "/ok.txt").c_str(), path.c_str()), 0);
        break;
    case Kind::Fifo:
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
    std::string tar = tar_program();
    bool bsd = tar.find("bsdtar") != std::string::npos;
    // GNU tar reads backslashes in its name arguments as escapes unless told not to.
    std::string rename = bsd ? "" : " --no-unquote";
    if (c.kind == Kind::Renamed) {
        // -P keeps the leading "/" or "../" that tar would strip. The anchors matter: without ^
        // and $ the "x" in "ok.txt" could be renamed too. For "../x", GNU tar gets s|^x$|../x| and
        // bsdtar gets |^x$|../x|.
        rename += (bsd ? " -P -s " : " -P --transform ") +
                  word((bsd ? "|^x$|" : "s|^x$|") + c.name + "|");
    }
    // "ok.txt" is packed before the entry, so a hard link to it is stored as a link and not as a
    // second file.
    std::string make = tar + rename + " -czf " + word(archive) + " -C " + word(folder) +
                       " ok.txt " + word(entry) + " 2>/dev/null";
    command_output(make, status);
    EXPECT_EQ(status, 0) << make;
    std::string names = command_output(tar + " -tzf " + word(archive), status);
    EXPECT_EQ(status, 0);
    std::string verbose = command_output(tar + " -tvzf " + word(archive), status);
    EXPECT_EQ(status, 0);
    // The first check judges the paths, the second the entry types. "link", "hard" and "fifo" are
    // ordinary names, so their refusal has to come from the type.
    return winctr_archive_names_safe(names.data(), names.size()) &&
           winctr_archive_entries_plain(verbose.data(), verbose.size());
}

TEST(ArchiveListings, RealArchivesWithUnsafeEntriesAreRefused) {
    TempFolder temp;
    const ArchiveCase cases[] = {
        {"COM10", Kind::File, true},
        {"console.txt", Kind::File, true},
        {"notes.txt", Kind::File, true},
        {"CON.txt", Kind::File, false},
        {"con", Kind::File, false},
        {"COM1", Kind::File, false},
        {"LPT9", Kind::File, false},
        {"ends.", Kind::File, false},
        {"ends ", Kind::File, false},
        {"a:b", Kind::File, false},
        {"a\\b", Kind::File, false},
        {"a\x01"
         "b",
         Kind::File, false},
        {std::string(2001, 'n'), Kind::Renamed, false},
        {std::string(256, 'c'), Kind::Renamed, false},
        {"../x", Kind::Renamed, false},
        {"/abs", Kind::Renamed, false},
        {"link", Kind::Symlink, false},
        {"hard", Kind::Hardlink, false},
        {"fifo", Kind::Fifo, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(archive_safe(temp, c), c.safe) << c.name.substr(0, 40);
    }
}

} // namespace
