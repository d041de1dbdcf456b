/*
 * Checks file writing, copying, reading, comparing and tree removal against a real temporary
 * folder. To test failures, inject() puts fakes into the shared sys_calls table; each fake counts
 * its calls through should_fail() and either reports an error or passes the call on. Injection
 * must start after a test has prepared its files, since it resets the counts, and it stays active
 * until the table is restored. The plain helpers use standard streams, so they work the same with
 * or without it.
 */
#include "common/file_util.h"
#include "common/sys_calls.h"
#include "tests/common/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fresh folder for one test, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    // Runs even when a fatal assertion ends a test early, so injected failures do not reach the
    // next test.
    void TearDown() override { sys_calls = sys_calls_real(); }
    std::string at(const std::string& name) const { return folder_.file(name); }
    // Must stay declared before dir_, because members are initialised in this order and dir_ is
    // taken from it.
    TempFolder folder_;
    const std::string dir_ = folder_.path.string();
};

void write_plain(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_plain(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A set makes two listings comparable whatever order the system returns the entries in.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Follows links and keeps the set-id and sticky bits along with the permissions. A path that
// cannot be examined gives 0.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Failure injection: the call of this kind and this ordinal (1 = first) fails with EIO.
enum class Failing { Open, Write, WriteZero, Fsync, Close, Rename, Fchmod };
// Set by inject() and read by the fakes, which have no other way to receive settings.
Failing failing_kind;
int failing_ordinal;
// One count for each Failing value, indexed by its number, so the size must grow with the enum.
// WriteZero has no count of its own but shares that of Write.
int seen[7];

// Counts the call first and then compares, so ordinal 1 means the first call and ordinal 0 matches
// none. fake_write asks with Write for both kinds of write failure, hence the second half of the
// match.
bool should_fail(Failing kind) {
    int& count = seen[static_cast<int>(kind == Failing::WriteZero ? Failing::Write : kind)];
    count++;
    bool matches =
        kind == failing_kind || (kind == Failing::Write && failing_kind == Failing::WriteZero);
    return matches && count == failing_ordinal;
}

int fake_open(const char* path, int flags, mode_t mode) {
    // The comma expression sets errno and then returns -1, as the real call does on failure.
    if (should_fail(Failing::Open)) return errno = EIO, -1;
    return sys_calls_real().open(path, flags, mode);
}
ssize_t fake_write(int fd, const void* bytes, size_t n) {
    if (should_fail(Failing::Write)) {
        // A write that returns 0 sets no error, yet a loop that just tried again might not end;
        // the writers must treat it as failure.
        if (failing_kind == Failing::WriteZero) return 0;
        return errno = ENOSPC, -1;
    }
    // Short writes, so that the write loop is exercised too.
    return sys_calls_real().write(fd, bytes, n > 3 ? 3 : n);
}
int fake_fsync(int fd) {
    if (should_fail(Failing::Fsync)) return errno = EIO, -1;
    return sys_calls_real().fsync(fd);
}
int fake_close(int fd) {
    // The descriptor is really closed before the failure is reported, so a failing case leaks
    // none.
    int result = sys_calls_real().close(fd);
    if (should_fail(Failing::Close)) return errno = EIO, -1;
    return result;
}
int fake_rename(const char* from, const char* to) {
    if (should_fail(Failing::Rename)) return errno = EXDEV, -1;
    return sys_calls_real().rename(from, to);
}
int fake_fchmod(int fd, mode_t mode) {
    if (should_fail(Failing::Fchmod)) return errno = EPERM, -1;
    return sys_calls_real().fchmod(fd, mode);
}

// Starts counting at zero and swaps in all six fakes at once. Even with no failure due, writes are
// still cut to three bytes.
void inject(Failing kind, int ordinal) {
    failing_kind = kind;
    failing_ordinal = ordinal;
    std::memset(seen, 0, sizeof seen);
    sys_calls.open = fake_open;
    sys_calls.write = fake_write;
    sys_calls.fsync = fake_fsync;
    sys_calls.close = fake_close;
    sys_calls.rename = fake_rename;
    sys_calls.fchmod = fake_fchmod;
}

} // namespace

using FileUtil = TempDir;

// Each row breaks one system call in one of the three writers. Afterwards the target must have its
// old content and mode, and the folder must list the same names as before. Later ordinals fail in
// the middle of the data: with at most three bytes a write, the fourth write fails after nine
// bytes at most.
TEST_F(FileUtil, ReplacingWritesKeepTheOldFileOnEveryFailure) {
    // The values also index writer_names, so both must keep the same order.
    enum Writer { Atomic, Durable, Copy };
    const struct {
        Writer writer;
        Failing kind;
        int ordinal;
    } cases[] = {
        {Atomic, Failing::Open, 1},       {Atomic, Failing::Fchmod, 1},
        {Atomic, Failing::Write, 1},      {Atomic, Failing::Write, 3},
        {Atomic, Failing::WriteZero, 2},  {Atomic, Failing::Close, 1},
        {Atomic, Failing::Rename, 1},     {Durable, Failing::Open, 1},
        {Durable, Failing::Write, 1},     {Durable, Failing::Write, 4},
        {Durable, Failing::WriteZero, 1}, {Durable, Failing::Fsync, 1},
        {Durable, Failing::Close, 1},     {Durable, Failing::Rename, 1},
        {Copy, Failing::Open, 1},         {Copy, Failing::Open, 2},
        {Copy, Failing::Write, 2},        {Copy, Failing::Fchmod, 1},
        {Copy, Failing::Fchmod, 2},       {Copy, Failing::Close, 1},
        {Copy, Failing::Rename, 1},
    };
    const std::string old_content = "old content that must survive\n";
    const std::string new_content = "the new content, longer than one short write";
    const std::string target = at("target");
    const std::string source = at("source");
    const char* writer_names[] = {"atomic", "durable", "copy"};
    for (const auto& c : cases) {
        // Both files are written anew for each row, so one row's result cannot hide or cause a
        // failure in the next.
        write_plain(target, old_content);
        write_plain(source, new_content);
        // Differs from the 0644 asked for below, so a target that was replaced or changed would
        // show by its mode.
        chmod(target.c_str(), 0640);
        std::set<std::string> before = names_in(dir_);
        inject(c.kind, c.ordinal);
        bool ok = false;
        std::string error;
        if (c.writer == Atomic) {
            ok = file_write_atomic(target.c_str(), new_content.data(), new_content.size(), 0644);
        } else if (c.writer == Durable) {
            ByteBuffer buffer;
            ASSERT_TRUE(bytebuf_append(buffer, new_content.data(), new_content.size()));
            ok = file_write_durable(target.c_str(), buffer);
        } else {
            ok = file_copy_atomic(source.c_str(), target.c_str(), 0644, error);
        }
        // Ends the injection before the checks and before the next row sets up its files.
        sys_calls = sys_calls_real();
        std::string label = std::string(writer_names[c.writer]) + " failing call kind " +
                            std::to_string(static_cast<int>(c.kind)) + " #" +
                            std::to_string(c.ordinal);
        EXPECT_FALSE(ok) << label;
        EXPECT_EQ(read_plain(target), old_content) << label;
        EXPECT_EQ(mode_of(target), 0640u) << label;
        EXPECT_EQ(names_in(dir_), before) << label; // no temporary file left
        // Only the copy reports a message; the other two writers just return false.
        if (c.writer == Copy) {
            EXPECT_FALSE(error.empty()) << label;
        }
    }
}

TEST_F(FileUtil, ReplacingWritesSucceed) {
    const std::string target = at("target");
    write_plain(target, "old");
    // Ordinal 0 is never reached, because a count is at least 1 when it is compared.
    inject(Failing::Open, 0); // short writes only
    // The uncommon mode 0604 shows that the mode asked for is applied exactly. The 12 bytes take
    // at least four short writes.
    ASSERT_TRUE(file_write_atomic(target.c_str(), "atomic bytes", 12, 0604));
    EXPECT_EQ(read_plain(target), "atomic bytes");
    EXPECT_EQ(mode_of(target), 0604u);

    ByteBuffer buffer;
    ASSERT_TRUE(bytebuf_append_str(buffer, "durable bytes"));
    // The durable writer takes no mode: the file ends with 0600 although the one it replaces had
    // 0604.
    ASSERT_TRUE(file_write_durable(target.c_str(), buffer));
    EXPECT_EQ(read_plain(target), "durable bytes");
    EXPECT_EQ(mode_of(target), 0600u);

    // No data with length 0 is valid and gives an empty file.
    ASSERT_TRUE(file_write_atomic(target.c_str(), nullptr, 0, 0600));
    EXPECT_EQ(read_plain(target), "");

    // Short writes are still active, so copying 200000 bytes takes at least 66667 of them.
    write_plain(at("source"), std::string(200000, 'z'));
    std::string error;
    // Neither "new" nor "new/sub" exists yet; the copy has to create them.
    std::string copied = at("new/sub/copy");
    ASSERT_TRUE(file_copy_atomic(at("source").c_str(), copied.c_str(), 0755, error)) << error;
    EXPECT_EQ(read_plain(copied), std::string(200000, 'z'));
    EXPECT_EQ(mode_of(copied), 0755u);
    EXPECT_EQ(names_in(at("new/sub")), std::set<std::string>{"copy"});
}

// Every temporary file comes from one helper: exclusive, exactly the mode asked for, and
// close-on-exec so that no child started meanwhile inherits it.
TEST_F(FileUtil, TemporaryFilesAreNotInheritedByChildren) {
    ::umask(0277); // the mode is set on the descriptor, whatever the process's mask
    UniqueFd fd;
    std::string name;
    // Under the mask 0277 a plain open with 0640 would give 0400. The result is stored and checked
    // later, so the mask is put back before an assertion can leave the test.
    bool created = file_temp_create(at("t.XXXXXX"), 0640, fd, name);
    ::umask(022);
    ASSERT_TRUE(created) << std::strerror(errno);
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(mode_of(name), 0640u);
    // The placeholder letters are replaced in place, so length and leading part stay the same
    // while the name differs.
    EXPECT_EQ(name.size(), at("t.XXXXXX").size());
    EXPECT_EQ(name.rfind(at("t."), 0), 0u) << name;
    EXPECT_NE(name, at("t.XXXXXX"));
    EXPECT_EQ(write(fd.get(), "x", 1), 1);

    UniqueFd other;
    std::string other_name;
    ASSERT_TRUE(file_temp_create(at("t.XXXXXX"), 0600, other, other_name));
    EXPECT_NE(other_name, name);
    // The template must end in six X; five are refused.
    EXPECT_FALSE(file_temp_create(at("t.XXXXX"), 0600, other, other_name)) << "no XXXXXX";
    EXPECT_FALSE(file_temp_create(at("missing/t.XXXXXX"), 0600, other, other_name));
    // The two files created above remain, and the two refused calls added nothing.
    EXPECT_EQ(names_in(dir_).size(), 2u);
}

// A bare name without a folder part is refused, and the working folder is compared to show that
// nothing was written there.
TEST_F(FileUtil, AtomicWriteNeedsAFolder) {
    std::set<std::string> before = names_in(".");
    EXPECT_FALSE(file_write_atomic("qh-no-folder-target", "x", 1, 0644));
    EXPECT_EQ(names_in("."), before);
}

TEST_F(FileUtil, CopyAndTextMessages) {
    std::string error;
    std::string missing = at("missing");
    EXPECT_FALSE(file_copy_atomic(missing.c_str(), at("out").c_str(), 0644, error));
    EXPECT_EQ(error, "Failed to open " + missing + ": No such file or directory");

    // A regular file stands where a folder is needed, so creating the parent fails. Only the start
    // of the message is compared, since the rest is the system's error text.
    write_plain(at("plain"), "x");
    std::string below_file = at("plain/inside");
    EXPECT_FALSE(file_copy_atomic(at("plain").c_str(), (below_file + "/out").c_str(), 0644, error));
    EXPECT_EQ(error.rfind("Failed to create " + below_file + ": ", 0), 0u) << error;

    // A name of 4100 characters is beyond the usual Linux path limit of 4096 bytes, and the copy
    // reports that itself.
    std::string long_target = at(std::string(4100, 'l'));
    EXPECT_FALSE(file_copy_atomic(at("plain").c_str(), long_target.c_str(), 0644, error));
    EXPECT_EQ(error, "Path is too long: " + long_target);

    std::string text_path = at("a/b/notes.txt");
    ASSERT_TRUE(file_write_text(text_path.c_str(), "first\n", error)) << error;
    // The second text is shorter, so leftovers of the first would show if the file were not
    // truncated.
    ASSERT_TRUE(file_write_text(text_path.c_str(), "2\n", error)) << error;
    EXPECT_EQ(read_plain(text_path), "2\n");
    // The mask can only be read by setting it, so it is set and put back at once. Unlike the
    // replacing writers, the text writer obeys it: a mask of 077 would turn 0644 into 0600.
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(mode_of(text_path), 0644u & ~mask);
    EXPECT_FALSE(file_write_text(at("plain/x/y").c_str(), "t", error));
    EXPECT_EQ(error.rfind("Failed to create " + at("plain/x") + ": ", 0), 0u) << error;
    EXPECT_FALSE(file_write_text(dir_.c_str(), "t", error));
    EXPECT_EQ(error, "Failed to open " + dir_ + ": Is a directory");

    // Some file systems report a failed write only on close, so an error there must count as a
    // failed write.
    inject(Failing::Close, 1);
    EXPECT_FALSE(file_write_text(text_path.c_str(), "lost on close", error));
    EXPECT_EQ(error, "Failed to write " + text_path + ": Input/output error");
}

TEST_F(FileUtil, LoadLimit) {
    std::string path = at("big");
    {
        // The block closes the stream, so all bytes are on disk before the load.
        std::ofstream out(path, std::ios::binary);
        out << std::string(FILE_LOAD_LIMIT, 'b');
    }
    uint64_t length = 0;
    char* data = file_load(path.c_str(), &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, FILE_LOAD_LIMIT);
    // The loaded data is followed by a zero byte that the length does not count, and the caller
    // frees it.
    EXPECT_EQ(data[length], '\0');
    std::free(data);
    {
        // One byte more than the limit is enough for the load to refuse the file instead of
        // cutting it.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << 'x';
    }
    EXPECT_EQ(file_load(path.c_str(), &length), nullptr);
    EXPECT_EQ(file_load(at("missing").c_str(), &length), nullptr);

    write_plain(at("small"), "hello");
    symlink(at("small").c_str(), at("link").c_str());
    data = file_load(at("link").c_str(), &length); // links are followed here
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, length), "hello");
    std::free(data);
}

// Links, pipes and folders are refused. Opening a pipe for reading normally waits for a writer,
// and there is none here.
TEST_F(FileUtil, ReadAllNoLinks) {
    write_plain(at("file"), "content");
    write_plain(at("empty"), "");
    symlink(at("file").c_str(), at("link").c_str());
    mkfifo(at("fifo").c_str(), 0600);

    ByteBuffer buffer;
    EXPECT_FALSE(file_read_all_no_links(at("link").c_str(), 100, buffer));
    EXPECT_FALSE(file_read_all_no_links(at("fifo").c_str(), 100, buffer)); // must not block
    EXPECT_FALSE(file_read_all_no_links(dir_.c_str(), 100, buffer));
    // The content has seven bytes, one more than the limit. The check below shows that refused
    // reads add nothing to the buffer.
    EXPECT_FALSE(file_read_all_no_links(at("file").c_str(), 6, buffer));
    EXPECT_EQ(buffer.length, 0u);

    // Even an empty file with limit 0 leaves allocated, terminated text, so callers can use it as
    // a string.
    ASSERT_TRUE(file_read_all_no_links(at("empty").c_str(), 0, buffer));
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_STREQ(buffer.c_str(), "");
    // Reading appends to what the buffer holds. The limit applies to the file, not to the total:
    // two reads of seven bytes under limit 7 give 14.
    ASSERT_TRUE(file_read_all_no_links(at("file").c_str(), 7, buffer));
    ASSERT_TRUE(file_read_all_no_links(at("file").c_str(), 7, buffer));
    EXPECT_STREQ(buffer.c_str(), "contentcontent");

    std::string large(200000, 'q');
    write_plain(at("large"), large);
    ByteBuffer whole;
    ASSERT_TRUE(file_read_all_no_links(at("large").c_str(), large.size(), whole));
    EXPECT_EQ(std::string(whole.c_str(), whole.length), large);
}

// A match needs a regular file with the same length, bytes and mode; a link to a matching file
// does not count. The stamp, in contrast, follows links and is 0 for an empty, absent or missing
// path.
TEST_F(FileUtil, MatchesAndStamp) {
    std::string path = at("f");
    write_plain(path, "abc");
    chmod(path.c_str(), 0640);
    symlink(path.c_str(), at("link").c_str());
    EXPECT_TRUE(file_matches(path.c_str(), "abc", 3, 0640));
    EXPECT_FALSE(file_matches(path.c_str(), "abc", 3, 0644));
    EXPECT_FALSE(file_matches(path.c_str(), "abd", 3, 0640));
    EXPECT_FALSE(file_matches(path.c_str(), "ab", 2, 0640));
    EXPECT_FALSE(file_matches(at("link").c_str(), "abc", 3, 0640));
    EXPECT_FALSE(file_matches(at("missing").c_str(), "", 0, 0640));
    std::string big(10000, 'm');
    write_plain(path, big);
    EXPECT_TRUE(file_matches(path.c_str(), big.data(), big.size(), 0640));
    // Changes one byte far into the content with length and mode unchanged, so comparing only the
    // beginning would not be enough.
    big[9000] = 'n';
    EXPECT_FALSE(file_matches(path.c_str(), big.data(), big.size(), 0640));

    EXPECT_EQ(file_stamp(""), 0u);
    EXPECT_EQ(file_stamp(nullptr), 0u);
    EXPECT_EQ(file_stamp(at("missing").c_str()), 0u);
    uint64_t first = file_stamp(path.c_str());
    EXPECT_NE(first, 0u);
    EXPECT_EQ(file_stamp(at("link").c_str()), first);
    // The access time is left alone and the modification time is set to an old value. The content
    // stays the same, yet the stamp has to change.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_NE(file_stamp(path.c_str()), first);
}

TEST_F(FileUtil, RemoveTree) {
    // A tree that is already gone counts as removed.
    EXPECT_TRUE(path_remove_tree(at("missing").c_str()));

    // Levels 1..64 below the start are entered; level 65 is not.
    std::string deepest = at("ok");
    for (int level = 1; level <= 64; level++)
        deepest += "/d";
    ASSERT_TRUE(path_mkdir_all(deepest.c_str()));
    write_plain(deepest + "/leaf", "x");
    EXPECT_TRUE(path_remove_tree(at("ok").c_str()));
    EXPECT_FALSE(path_exists_nofollow(at("ok").c_str()));

    // With 70 levels the chain passes the depth limit, and removal reports failure.
    std::string deep = at("deep");
    for (int level = 1; level <= 70; level++)
        deep += "/d";
    ASSERT_TRUE(path_mkdir_all(deep.c_str()));
    EXPECT_FALSE(path_remove_tree(at("deep").c_str()));

    // Links inside the tree, and a link as the tree itself, are removed, never followed.
    std::string outside = at("outside");
    ASSERT_TRUE(path_mkdir_all((outside + "/sub").c_str()));
    write_plain(outside + "/keep", "keep");
    std::string tree = at("tree");
    ASSERT_TRUE(path_mkdir_all((tree + "/a/b").c_str()));
    write_plain(tree + "/a/file", "f");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/b/to-outside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/keep-link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (tree + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), at("top-link").c_str()), 0);
    EXPECT_TRUE(path_remove_tree(tree.c_str()));
    // With trailing slashes the system would resolve the link to its folder, so they must be
    // dropped for the link itself to be removed. The checks below confirm that the folder behind
    // it is untouched.
    EXPECT_TRUE(path_remove_tree((at("top-link") + "//").c_str()));
    EXPECT_FALSE(path_exists_nofollow(tree.c_str()));
    EXPECT_FALSE(path_exists_nofollow(at("top-link").c_str()));
    EXPECT_EQ(read_plain(outside + "/keep"), "keep");
    EXPECT_TRUE(path_is_dir_nofollow((outside + "/sub").c_str()));

    write_plain(at("single"), "s");
    EXPECT_TRUE(path_remove_tree(at("single").c_str()));
    EXPECT_FALSE(path_exists_nofollow(at("single").c_str()));
}

TEST_F(FileUtil, MkdirAndStatusTests) {
    EXPECT_FALSE(path_mkdir_all(""));
    EXPECT_TRUE(path_mkdir_all(at("x//y/z/").c_str()));
    EXPECT_TRUE(path_is_dir(at("x/y/z").c_str()));
    // Only the owner's bits are compared, because the process's mask decides the others.
    EXPECT_EQ(mode_of(at("x/y")) & 0700u, 0700u);
    // A folder that already exists is a success, but a regular file at the path or above it is a
    // failure.
    EXPECT_TRUE(path_mkdir_all(at("x/y").c_str()));
    write_plain(at("file"), "f");
    EXPECT_FALSE(path_mkdir_all(at("file").c_str()));
    EXPECT_FALSE(path_mkdir_all(at("file/below").c_str()));

    std::string error;
    EXPECT_FALSE(path_mkdir_parent("", error));
    EXPECT_EQ(error, "path is empty");
    EXPECT_TRUE(path_mkdir_parent(at("p/q/file").c_str(), error));
    EXPECT_TRUE(path_is_dir(at("p/q").c_str()));
    EXPECT_FALSE(path_exists_nofollow(at("p/q/file").c_str()));
    // The parent is "/", which exists, so nothing needs creating.
    EXPECT_TRUE(path_mkdir_parent("/top-level-entry", error));
    EXPECT_FALSE(path_mkdir_parent(at("file/sub/x").c_str(), error));
    EXPECT_EQ(error, "failed to create " + at("file/sub") + ": Not a directory");

    symlink(at("x").c_str(), at("dir-link").c_str());
    symlink(at("file").c_str(), at("file-link").c_str());
    symlink(at("none").c_str(), at("dangling").c_str());
    // The first three flags judge the entry itself, so a link exists but is neither file nor
    // folder. Only dir_followed looks through links, which is why dir-link has different values in
    // the last two columns.
    const struct {
        std::string path;
        bool exists, file, dir, dir_followed;
    } cases[] = {
        {at("x"), true, false, true, true},
        {at("file"), true, true, false, false},
        {at("dir-link"), true, false, false, true},
        {at("file-link"), true, false, false, false},
        {at("dangling"), true, false, false, false},
        {at("none"), false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_exists_nofollow(c.path.c_str()), c.exists) << c.path;
        EXPECT_EQ(path_is_file_nofollow(c.path.c_str()), c.file) << c.path;
        EXPECT_EQ(path_is_dir_nofollow(c.path.c_str()), c.dir) << c.path;
        EXPECT_EQ(path_is_dir(c.path.c_str()), c.dir_followed) << c.path;
    }
    EXPECT_TRUE(provider_is_directory(dir_.c_str()));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/tmp"), 0);
    // Drops the five characters of "/tmp/", so the temporary folder has to lie below /tmp:
    // "/tmp/abc" becomes "abc".
    std::string relative = dir_.substr(5);
    // Both answers are taken while /tmp is the working folder and checked after the return. The
    // same relative path is a folder for path_is_dir but is refused by provider_is_directory.
    bool relative_is_dir = path_is_dir(relative.c_str());
    bool relative_is_provider_dir = provider_is_directory(relative.c_str());
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(relative_is_dir);
    EXPECT_FALSE(relative_is_provider_dir);
}
