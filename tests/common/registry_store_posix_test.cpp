// Linux registry store: file modes, moving unreadable files aside, injected commit failures,
// and real writer processes that contend for the lock or are killed in the middle of a commit.
#include "common/registry_file.h"
#include "common/registry_store.h"
#include "common/sys_calls.h"
#include "tests/common/temp_folder.h"
#include "tests/support/test_user_posix.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Puts the real system calls back after a test replaced some of them.
struct SysCallsRestore {
    // Being a destructor, it also runs when a failed ASSERT returns early from the test.
    ~SysCallsRestore() { sys_calls = sys_calls_real(); }
};
} // namespace

// A file that cannot be opened reads as an empty vector, not as an error.
static std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

static void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The mask removes the file type bits, so the result compares directly with values such as 0600.
static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order and callers compare the whole list.
static std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// One full commit cycle: load for writing, which takes the lock, change one row, then close with
// saving on.
static bool save_backend(const std::string& path, const char* id, std::string& error) {
    RegistryModel m;
    if (!registry_load(m, path.c_str(), true, error)) return false;
    if (!registry_backend_upsert(m, id, id, "", "", false)) return false;
    return registry_close(m, true, error);
}

static void wait_child(pid_t pid) {
    int status = 0;
    // ASSERT returns from this helper only, so the calling test goes on after a failure here.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The fake takes no argument, so each case hands it the user id through this variable.
static uid_t fake_euid;
static uid_t fake_geteuid() {
    return fake_euid;
}

// A user's registry is private state; the root daemon's is the system registry that other
// users read.
TEST(RegistryStorePosix, ModesOfPrivateAndSystemRegistries) {
    SysCallsRestore restore;
    // A fixed mask makes the modes predictable. It also matters for the lock: creating it with
    // 0666 alone would give 0644 under 022, so the mode has to be set explicitly.
    mode_t old_mask = ::umask(022);
    struct Case {
        uid_t euid;
        mode_t folder, file, lock;
    } cases[] = {{1000, 0700, 0600, 0600}, {0, 0755, 0644, 0666}};
    for (const Case& c : cases) {
        TempFolder dir;
        fake_euid = c.euid;
        sys_calls.geteuid = fake_geteuid;
        std::string path = dir.file("state/quernhaven/registry.qrwa");
        std::string error;
        ASSERT_TRUE(save_backend(path, "a", error)) << error;
        EXPECT_EQ(mode_of(dir.file("state/quernhaven")), c.folder) << c.euid;
        EXPECT_EQ(mode_of(path), c.file) << c.euid;
        EXPECT_EQ(mode_of(path + ".lock"), c.lock) << c.euid;
    }
    ::umask(old_mask);
}

TEST(RegistryStorePosix, FormatErrorMovesTheFileAsideWithoutOverwritingEarlierCopies) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    std::string error;
    RegistryModel m;
    write_file(path, "not a registry, first");
    EXPECT_FALSE(registry_load(m, path.c_str(), false, error));
    EXPECT_EQ(error, "Registry binary has an unsupported header.");
    EXPECT_TRUE(fs::exists(path)); // a reader never moves anything

    // The notice about the moved file goes to stderr and error is left empty, since the load
    // itself succeeds with an empty model.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "");
    // The writer keeps the lock from load until registry_close.
    EXPECT_GE(m.lock_fd, 0);
    EXPECT_TRUE(m.backends.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(log.find("Moved invalid registry " + path + " to " + path + ".invalid-"),
              std::string::npos)
        << log;
    // Two full stops are expected: the reason ends with one and the log line adds its own.
    EXPECT_NE(log.find(": Registry binary has an unsupported header..\n"), std::string::npos);
    // Closing without saving gives up the lock and writes no registry, so the next bad file is put
    // at a free path.
    ASSERT_TRUE(registry_close(m, false, error));

    write_file(path, "not a registry, second");
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    // Commits the empty model. Its file is the header alone: 8 bytes plus eight descriptors of 20
    // bytes is 168, the size checked below.
    ASSERT_TRUE(registry_close(m, true, error)) << error;
    std::set<std::string> copies;
    for (const std::string& name : folder_names(dir.path)) {
        if (name.rfind("registry.qrwa.invalid", 0) == 0) {
            std::vector<uint8_t> bytes = read_file(dir.file(name));
            copies.insert(std::string(bytes.begin(), bytes.end()));
        }
    }
    // Compares contents rather than names; if the second move had replaced the first copy, one of
    // the two texts would be gone.
    EXPECT_EQ(copies, (std::set<std::string>{"not a registry, first", "not a registry, second"}));
    EXPECT_EQ(read_file(path).size(), 168u);
}

// A file the reader will not load for its size is a registry all the same: a writer must not
// move it aside and start from nothing.
TEST(RegistryStorePosix, OversizeFileIsNeverMovedAside) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    write_file(path, std::string(9 * 1024 * 1024, 'x'));
    for (bool for_writing : {false, true}) {
        RegistryModel m;
        std::string error;
        EXPECT_FALSE(registry_load(m, path.c_str(), for_writing, error));
        EXPECT_EQ(error, "Failed to read " + path + ".");
        // A failed load for writing must not keep the lock, or later writers would wait on this
        // process.
        EXPECT_EQ(m.lock_fd, -1);
    }
    // The lock file comes from the writing attempt and stays; an .invalid- copy would show up here
    // as a third name.
    EXPECT_EQ(folder_names(dir.path),
              (std::vector<std::string>{"registry.qrwa", "registry.qrwa.lock"}));
    std::string error;
    EXPECT_TRUE(save_backend(dir.file("other/registry.qrwa"), "a", error)) << error; // slot free
}

// A registry its own user cannot read is a read error, not a format error: the writer fails
// and the file stays. Runs as the unprivileged test user, since root reads any file.
TEST(RegistryStorePosix, UnreadableFileIsNeverMovedAside) {
    TestUser user;
    TestHome home;
    std::string reason;
    if (!test_user_get(user, reason) || !test_home_create(user, home, reason))
        GTEST_SKIP() << reason;
    std::string path = home.state + "/quernhaven/registry.qrwa";
    // The child has its own copy of memory, so its error text comes back through this pipe.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit with a different code for each step, which skips the parent's
    // copied destructors and test reporting; wait_child prints the status if it is not 0.
    if (child == 0) {
        if (!test_user_drop(user)) _exit(10);
        std::string error;
        if (!save_backend(path, "kept", error)) _exit(11);
        // The registry is committed first and made unreadable afterwards, so the file that must
        // stay holds a real row.
        if (chmod(path.c_str(), 0) != 0) _exit(12);
        RegistryModel m;
        bool opened = registry_load(m, path.c_str(), true, error);
        ssize_t n = write(report[1], error.data(), error.size());
        _exit(opened ? 13 : n < 0 ? 14 : 0);
    }
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the pipe.
    close(report[1]);
    std::string error;
    char buffer[512];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        error.append(buffer, n);
    close(report[0]);
    wait_child(child);
    EXPECT_EQ(error, "Failed to read " + path + ".");
    EXPECT_EQ(folder_names(home.state + "/quernhaven"),
              (std::vector<std::string>{"registry.qrwa", "registry.qrwa.lock"}));
    RegistryModel m; // root reads it: the registry is whole
    ASSERT_TRUE(registry_load(m, path.c_str(), false, error)) << error;
    EXPECT_NE(registry_backend_find(&m, "kept"), nullptr);
}

// The commit's failures, one at a time: each leaves the old file whole and nothing else.
static std::string temp_name;
// Set by inject_open, so the other fakes fail only calls on the temporary file and leave the lock
// file's calls working. The start value -1 matches no open descriptor.
static int temp_fd = -1;
static int failing_errno;
// Names the call to fail. Each fake compares it with its own step, so a name that none of them
// knows lets the whole commit through.
static const char* failing_step;

static bool is_temp(const char* path) {
    return std::strstr(path, ".tmp.") != nullptr;
}

static int inject_open(const char* path, int flags, mode_t mode) {
    if (is_temp(path) && std::strcmp(failing_step, "open") == 0) {
        // The name is kept even when the open fails, because the expected message contains it.
        temp_name = path;
        errno = failing_errno;
        return -1;
    }
    int fd = sys_calls_real().open(path, flags, mode);
    if (is_temp(path)) {
        temp_name = path;
        temp_fd = fd;
    }
    return fd;
}
static int inject_fchmod(int fd, mode_t mode) {
    // The comma expression sets errno first and then returns -1, as a failing system call would.
    if (fd == temp_fd && std::strcmp(failing_step, "chmod") == 0) return errno = failing_errno, -1;
    return sys_calls_real().fchmod(fd, mode);
}
static ssize_t inject_write(int fd, const void* bytes, size_t n) {
    if (fd == temp_fd && std::strcmp(failing_step, "write") == 0) return errno = failing_errno, -1;
    // A short first write must be continued, not taken for the whole image.
    return sys_calls_real().write(fd, bytes, fd == temp_fd && n > 100 ? 100 : n);
}
static int inject_fsync(int fd) {
    if (fd == temp_fd && std::strcmp(failing_step, "fsync") == 0) return errno = failing_errno, -1;
    return sys_calls_real().fsync(fd);
}
static int inject_close(int fd) {
    // Closes for real before reporting failure, so the injected error does not leak the
    // descriptor.
    int result = sys_calls_real().close(fd);
    if (fd == temp_fd && std::strcmp(failing_step, "close") == 0) return errno = failing_errno, -1;
    return result;
}
static int inject_rename(const char* from, const char* to) {
    // Recognised by the source path, since a rename has no descriptor to compare.
    if (is_temp(from) && std::strcmp(failing_step, "rename") == 0) return errno = failing_errno, -1;
    return sys_calls_real().rename(from, to);
}

TEST(RegistryStorePosix, InjectedCommitFailuresKeepTheOldFile) {
    struct Case {
        const char* step;
        int error;
        const char* format; // %T the temporary name, %P the registry path
    } cases[] = {
        {"open", EACCES, "Failed to open %T: Permission denied"},
        {"chmod", EPERM, "Failed to chmod %T: Operation not permitted"},
        {"write", ENOSPC, "Failed to write %T: No space left on device"},
        {"fsync", EIO, "Failed to write %T: Input/output error"},
        {"close", EIO, "Failed to write %T: Input/output error"},
        {"rename", EXDEV, "Failed to rename %T to %P: Invalid cross-device link"},
        {"none", 0, ""},
    };
    for (const Case& c : cases) {
        SysCallsRestore restore;
        TempFolder dir;
        std::string path = dir.file("registry.qrwa");
        std::string error;
        // Runs with the real calls, so there is an old file to protect before the fakes go in.
        ASSERT_TRUE(save_backend(path, "old", error)) << error;
        std::vector<uint8_t> before = read_file(path);

        failing_step = c.step;
        failing_errno = c.error;
        // A number left from the previous case could by now belong to another file and be failed
        // by mistake.
        temp_fd = -1;
        sys_calls.open = inject_open;
        sys_calls.fchmod = inject_fchmod;
        sys_calls.write = inject_write;
        sys_calls.fsync = inject_fsync;
        sys_calls.close = inject_close;
        sys_calls.rename = inject_rename;
        bool saved = save_backend(path, "new", error);
        // Restored before the checks, so they run on real calls; SysCallsRestore remains for early
        // returns.
        sys_calls = sys_calls_real();

        EXPECT_EQ(folder_names(dir.path),
                  (std::vector<std::string>{"registry.qrwa", "registry.qrwa.lock"}))
            << c.step;
        // The control case: with the same fakes in place and nothing failing, the commit succeeds
        // despite the short writes, so the failures above come from the injected step.
        if (std::strcmp(c.step, "none") == 0) {
            EXPECT_TRUE(saved) << error;
            EXPECT_NE(read_file(path), before);
            continue;
        }
        std::string expected = c.format;
        // The temporary name is known only after the commit ran, so the expected text is completed
        // here.
        expected.replace(expected.find("%T"), 2, temp_name);
        if (expected.find("%P") != std::string::npos)
            expected.replace(expected.find("%P"), 2, path);
        EXPECT_FALSE(saved) << c.step;
        EXPECT_EQ(error, expected) << c.step;
        EXPECT_EQ(temp_name.rfind(path + ".tmp.", 0), 0u) << temp_name;
        // ".tmp." is 5 characters, which leaves 6 for the varying end of the name: 5 + 6 = 11.
        EXPECT_EQ(temp_name.size(), path.size() + 11) << temp_name;
        EXPECT_EQ(read_file(path), before) << c.step;
    }
}

// A second process that opens the registry for writing waits for the first to commit, and
// then works on the first one's change.
TEST(RegistryStorePosix, SecondWriterProcessWaitsAndKeepsTheFirstChange) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RegistryModel m;
        std::string e;
        if (!registry_load(m, path.c_str(), true, e)) _exit(1);
        // Sent only after the load has returned, so the parent starts its own load while the child
        // holds the lock.
        if (write(ready[1], "L", 1) != 1) _exit(2);
        // Holds the lock long enough for the parent to reach it and wait; without the pause the
        // child could commit first and the test would prove nothing.
        usleep(300 * 1000);
        registry_backend_upsert(m, "child", "", "", "", false);
        _exit(registry_close(m, true, e) ? 0 : 3);
    }
    // With this end closed, a child that exits early makes the read return 0 instead of hanging.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    RegistryModel m;
    std::string error;
    ASSERT_TRUE(registry_load(m, path.c_str(), true, error)) << error;
    EXPECT_NE(registry_backend_find(&m, "child"), nullptr); // it waited for the commit
    ASSERT_TRUE(registry_backend_upsert(m, "parent", "", "", "", false));
    ASSERT_TRUE(registry_close(m, true, error)) << error;
    wait_child(child);
    ASSERT_TRUE(registry_load(m, path.c_str(), false, error)) << error;
    EXPECT_NE(registry_backend_find(&m, "child"), nullptr);
    EXPECT_NE(registry_backend_find(&m, "parent"), nullptr);
}

// Commits rows in a loop and reports each committed key through the pipe.
[[noreturn]] static void writer_loop(const std::string& path, int report, int slot) {
    for (int i = 0;; i++) {
        // The process id keeps keys unique when a killed slot is started again and its counter
        // returns to 0.
        std::string key =
            "w" + std::to_string(slot) + "-" + std::to_string(getpid()) + "-" + std::to_string(i);
        std::string error;
        if (!save_backend(path, key.c_str(), error)) _exit(1);
        key += '\n';
        // Reported only after the commit, so a key in the pipe stands for a saved row. A kill
        // between the two loses the report, not the row. Writes this short are atomic on a pipe,
        // so keys of different writers do not mix.
        if (write(report, key.data(), key.size()) != static_cast<ssize_t>(key.size())) _exit(2);
    }
}

static void collect_keys(int fd, std::string& pending, std::set<std::string>& keys) {
    char buffer[4096];
    ssize_t n;
    // Ends when the pipe is empty for now or closed. A line without its newline stays in pending
    // for the next call.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        pending.append(buffer, static_cast<size_t>(n));
    size_t line;
    while ((line = pending.find('\n')) != std::string::npos) {
        keys.insert(pending.substr(0, line));
        pending.erase(0, line + 1);
    }
}

TEST(RegistryStorePosix, KilledWritersNeverLoseCommittedRows) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // Only the read end is non-blocking: collect_keys must return while writers still live, but a
    // writer facing a full pipe should wait.
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    const int writers = 4;
    pid_t pids[writers];
    auto spawn = [&](int slot) {
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            writer_loop(path, report[1], slot);
        }
        return pid;
    };
    for (int slot = 0; slot < writers; slot++)
        ASSERT_GT(pids[slot] = spawn(slot), 0);

    // The fixed seed repeats the same pauses and slots, though the moment at which each kill lands
    // still varies.
    std::mt19937 random(12345);
    std::set<std::string> keys;
    std::string pending;
    int kills = 0;
    auto start = std::chrono::steady_clock::now();
    while (kills < 300 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
        // Waits 1 to just under 7 milliseconds, so kills fall at different points of a commit.
        usleep(1000 + random() % 6000);
        int slot = static_cast<int>(random() % writers);
        kill(pids[slot], SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pids[slot], &status, 0), pids[slot]);
        // A writer that ended by itself got an error from the save or the pipe; that is a failure
        // even if no row is missing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << status;
        kills++;
        ASSERT_GT(pids[slot] = spawn(slot), 0);
        collect_keys(report[0], pending, keys);
        // A reader in the middle of all this sees a whole file, old or new.
        RegistryModel reader;
        std::string error;
        ASSERT_TRUE(registry_load(reader, path.c_str(), false, error)) << error;
    }
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // With the writers reaped and this last write end closed, the final collect_keys drains what
    // is left and reaches the end of the pipe.
    close(report[1]);
    collect_keys(report[0], pending, keys);
    close(report[0]);

    // A floor on kills and keys, so a run that barely did anything fails instead of passing.
    EXPECT_GE(kills, 100);
    EXPECT_GE(keys.size(), 20u) << "the writers made too little progress to test anything";
    RegistryModel m;
    std::string error;
    ASSERT_TRUE(registry_load(m, path.c_str(), false, error)) << error;
    // Checked in one direction only: the file may hold rows whose writer was killed before
    // reporting them.
    size_t missing = 0;
    for (const std::string& key : keys)
        missing += registry_backend_find(&m, key.c_str()) == nullptr;
    EXPECT_EQ(missing, 0u) << "of " << keys.size() << " committed rows";
}

// The path is swapped between a registry file and a FIFO while readers open it: a reader that
// checked the path and then opened what had taken its place would wait for a FIFO writer that
// never comes. Every open must end, with the registry or with an empty model.
TEST(RegistryStorePosix, FifoSwappedInWhileOpeningNeverBlocks) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    std::string fifo = dir.file("fifo");
    std::string error;
    ASSERT_TRUE(save_backend(path, "kept", error)) << error;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The race runs in a child, so a blocked open can be ended by a signal without taking the test
    // program along.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a reader stuck in open() ends the child with SIGALRM
        std::atomic<bool> done{false};
        // The exchange swaps both names in one step, so the path always exists and a reader meets
        // either the registry or the FIFO, never a gap.
        std::thread swapper([&] {
            while (!done)
                renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
        });
        int loaded = 0;
        for (int i = 0; i < 20000; i++) {
            RegistryModel m;
            std::string e;
            if (!registry_load(m, path.c_str(), false, e)) _exit(1);
            // A FIFO gives a successful load with no rows. At least one round has to find "kept",
            // otherwise exit code 2 reports that the registry was never read.
            loaded += registry_backend_find(&m, "kept") != nullptr;
        }
        done = true;
        swapper.join();
        _exit(loaded > 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "a reader blocked: signal " << WTERMSIG(status);
    // The exit code has meaning only after a normal exit; 1 is a failed load and 2 a registry
    // never seen.
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
