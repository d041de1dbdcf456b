// The Linux host table's file and folder slots on a real file system.
#include "containers/container_host.h"
#include "daemon/api_reactor.h"
#include "daemon/container_host_linux.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Stream buffer iterators keep spaces and newlines exactly as stored. A file that cannot be opened
// yields an empty string, so callers compare against text that is not empty.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DockerHostSlots, TableFillsEverySlotOutsideLaterWork) {
    const ContainerHost& host = linux_container_host();
    EXPECT_STREQ("server", host.host_noun);
    ASSERT_EQ(1u, host.provider_count);
    EXPECT_STREQ("docker", host.provider_ids[0]);
    // The table lists one provider id. Another id, such as "wsl", gets a general phrase that still
    // reads well in a message, not a null pointer.
    EXPECT_STREQ("Docker", host.ctrhost_provider_display_name(nullptr, "docker"));
    EXPECT_STREQ("The container runtime", host.ctrhost_provider_display_name(nullptr, "wsl"));
    char name[container_runtime_name_size], image[container_image_name_size];
    host.ctrhost_runtime_name(nullptr, "abc", name);
    host.ctrhost_image_name(nullptr, "abc", image);
    EXPECT_STREQ("quernhaven-container-abc", name);
    EXPECT_STREQ("quernhaven/container-abc:latest", image);
    // The root folder alone does not count as an absolute path: something has to follow the slash,
    // so "/" is refused and "/a" accepted.
    EXPECT_FALSE(host.ctrhost_is_absolute_path(nullptr, "/"));
    EXPECT_TRUE(host.ctrhost_is_absolute_path(nullptr, "/a"));
    // The base name is whatever follows the last slash, so "/a/b/" gives an empty string and not
    // "b".
    EXPECT_STREQ("", host.ctrhost_path_base_name(nullptr, "/a/b/"));
    EXPECT_STREQ("b", host.ctrhost_path_base_name(nullptr, "/a/b"));
}

TEST(DockerHostSlots, ShareFolderWithoutHomeStartsWithTwoSlashes) {
    // HOME is copied into a string before it is unset, because the pointer from getenv may not
    // outlive a change to the environment.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("HOME");
    char* folder = linux_container_host().ctrhost_share_folder_default(nullptr);
    // HOME comes back before the first assertion, since a failing ASSERT returns at once and would
    // leave later tests without it.
    setenv("HOME", home.c_str(), 1);
    ASSERT_NE(nullptr, folder);
    EXPECT_STREQ("//Quern Haven Containers/", folder);
    // The slot hands over malloc memory, so the caller frees it with free and not delete.
    std::free(folder);
}

TEST(DockerHostSlots, TreeCopyTable) {
    TempFolder folder;
    std::string src = folder.file("src");
    mkdir(src.c_str(), 0750);
    std::ofstream(src + "/file") << "content";
    // The stream creates the file with a mode cut down by the umask, commonly 0644. chmod ignores
    // the umask, so 0640 is exact and differs from what a copy would get by default.
    chmod((src + "/file").c_str(), 0640);
    // The link text is relative. The copy has to carry the same text "file" over, neither
    // resolving it nor replacing the link by the content.
    ASSERT_EQ(0, symlink("file", (src + "/link").c_str()));
    mkdir((src + "/sub").c_str(), 0700);
    std::ofstream(src + "/sub/inner") << "x";

    ByteBuffer error;
    ASSERT_TRUE(linux_tree_copy(src.c_str(), folder.file("dst").c_str(), &error)) << error.c_str();
    EXPECT_EQ("content", read_text(folder.file("dst/file")));
    char target[64] = {};
    // readlink adds no terminator. The zeroed buffer and the one byte held back make the result a
    // valid C string.
    ASSERT_GT(readlink(folder.file("dst/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("file", target);
    struct stat info {};
    ASSERT_EQ(0, stat(folder.file("dst/file").c_str(), &info));
    // The mask removes the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(0640u, info.st_mode & 07777);
    ASSERT_EQ(0, stat(folder.file("dst").c_str(), &info));
    EXPECT_EQ(0750u, info.st_mode & 07777);
    EXPECT_TRUE(linux_tree_has_links(src.c_str()));

    std::string plain = folder.file("plain");
    mkdir(plain.c_str(), 0700);
    std::ofstream(plain + "/a") << "a";
    EXPECT_FALSE(linux_tree_has_links(plain.c_str()));
    // The tree has no symbolic link, and the check has just answered false for it. A second name
    // for the same file raises its link count to 2, and that alone turns the answer to true.
    ASSERT_EQ(0, link((plain + "/a").c_str(), (plain + "/b").c_str()));
    EXPECT_TRUE(linux_tree_has_links(plain.c_str()));

    std::string fifo_tree = folder.file("fifo");
    mkdir(fifo_tree.c_str(), 0700);
    // Opening a pipe for reading would block until a writer came, so the copy has to recognise it
    // by type and fail with a message that names the entry.
    ASSERT_EQ(0, mkfifo((fifo_tree + "/pipe").c_str(), 0600));
    ByteBuffer fifo_error;
    EXPECT_FALSE(linux_tree_copy(fifo_tree.c_str(), folder.file("fifo-copy").c_str(), &fifo_error));
    EXPECT_STREQ("The container definition contains a special file: pipe", fifo_error.c_str());
}

TEST(DockerHostSlots, DeepTreeFailsAndCountsAsLinked) {
    TempFolder folder;
    std::string deep = folder.file("deep");
    std::string path = deep;
    // The first pass creates the top folder itself, so 70 passes give that folder and 69 nested
    // ones. This is deeper than both walkers go: the copy fails, and the link check gives the
    // cautious answer, true.
    for (int i = 0; i < 70; i++) {
        mkdir(path.c_str(), 0700);
        path += "/d";
    }
    ByteBuffer error;
    EXPECT_FALSE(linux_tree_copy(deep.c_str(), folder.file("copy").c_str(), &error));
    // rfind with position 0 tests for a prefix. The test fixes how the message begins, not the
    // depth at which the walk gives up.
    EXPECT_EQ(0u, std::string(error.c_str()).rfind("Could not read " + deep + "/d", 0))
        << error.c_str();
    EXPECT_TRUE(linux_tree_has_links(deep.c_str()));
}

TEST(DockerHostSlots, PositionedReadAndWrite) {
    TempFolder folder;
    std::string file = folder.file("f");
    std::ofstream(file) << "0123456789";
    ByteBuffer out;
    uint64_t size = 0;
    // Offset 3 and length 4 select the digits 3 to 6, while the reported size is that of the whole
    // file.
    ASSERT_TRUE(linux_file_read_at(file.c_str(), 3, 4, &out, &size));
    EXPECT_STREQ("3456", out.c_str());
    EXPECT_EQ(10u, size);
    // An offset beyond the end is a success with no bytes. The buffer still held "3456", so a
    // length of 0 also shows that a read replaces old content.
    ASSERT_TRUE(linux_file_read_at(file.c_str(), 50, 4, &out, &size));
    EXPECT_EQ(0u, out.length);
    EXPECT_EQ(10u, size);

    uint64_t new_size = 0;
    // Four bytes at offset 8 of a 10-byte file overwrite "89" and add two more, which makes 12.
    ASSERT_TRUE(linux_file_write_at(file.c_str(), 8, reinterpret_cast<const uint8_t*>("abcd"), 4,
                                    &new_size));
    EXPECT_EQ(12u, new_size);
    EXPECT_EQ("01234567abcd", read_text(file));
    std::string missing = folder.file("missing");
    // Writing needs an existing file, and the failed call must not leave an empty one behind.
    EXPECT_FALSE(linux_file_write_at(missing.c_str(), 0, reinterpret_cast<const uint8_t*>("x"), 1,
                                     &new_size));
    EXPECT_NE(0, access(missing.c_str(), F_OK));
    // The target is readable, so the refusal comes from the last path component being a link.
    ASSERT_EQ(0, symlink(file.c_str(), folder.file("l").c_str()));
    EXPECT_FALSE(linux_file_read_at(folder.file("l").c_str(), 0, 1, &out, &size));
}

TEST(DockerHostSlots, JobsRunDetachedAndAreCounted) {
    // Static storage lets a lambda without captures use both values, and such a lambda converts to
    // the plain function pointer the slot takes. They are reset below in case the test is repeated
    // in one process.
    static std::atomic<bool> release{false};
    static std::atomic<int> done{0};
    release = false;
    done = 0;
    // The count covers the whole process, so the test compares with a starting value and not with
    // zero.
    uint64_t before = container_jobs_running();
    auto job = [](void*) {
        while (!release.load())
            std::this_thread::yield();
        // A deep frame fits the job's 4 MiB stack.
        volatile char frame[2 * 1024 * 1024];
        frame[0] = 1;
        done.fetch_add(frame[0]);
    };
    ASSERT_TRUE(linux_container_host().ctrhost_run_async(nullptr, job, nullptr));
    ASSERT_TRUE(linux_container_host().ctrhost_run_async(nullptr, job, nullptr));
    // Nothing waits for the threads to start, so a job has to be counted by the time the starting
    // call returns. Both spin on the flag until then, which keeps the sum steady.
    EXPECT_EQ(before + 2, container_jobs_running());
    release = true;
    // Detached threads cannot be joined, so the falling count is the one sign of their end. It may
    // fall only after the job function has returned, or the check of done below could come too
    // early.
    while (container_jobs_running() != before)
        std::this_thread::yield();
    EXPECT_EQ(2, done.load());
}

TEST(DockerHostSlots, FoldersLiveUnderTheContainerHome) {
    TempFolder folder;
    setenv("QUERNHAVEN_HOME", folder.path.c_str(), 1);
    const ContainerHost& host = linux_container_host();
    ContainerRecord record{};
    std::snprintf(record.id, sizeof record.id, "%s", "0f8fad5b-d9cb-469f-a165-70867728950e");
    char* container = host.ctrhost_container_folder(nullptr, &record, 1);
    char* context = host.ctrhost_build_context_folder(nullptr, &record, 1);
    char* transfer = host.ctrhost_transfer_folder(nullptr, "t1", 1);
    // The variable is removed before any assertion can leave the test, and after all three slots
    // have read it.
    unsetenv("QUERNHAVEN_HOME");
    ASSERT_TRUE(container && context && transfer);
    EXPECT_EQ(folder.file("containers/0f8fad5b-d9cb-469f-a165-70867728950e"), container);
    EXPECT_EQ(std::string(container) + "/BuildContext", context);
    EXPECT_EQ(folder.file("containers/Transfers/t1"), transfer);
    // These two folders must exist when the slot returns, open to their owner alone. For the build
    // context just the path is compared.
    for (const char* path : {container, transfer}) {
        struct stat info {};
        ASSERT_EQ(0, stat(path, &info));
        EXPECT_EQ(0700u, info.st_mode & 07777) << path;
    }
    std::free(container);
    std::free(context);
    std::free(transfer);
}

} // namespace

namespace {

// The last interest lies 60,001 back against a limit of 60,000, so the first answer is yes.
// Changing nothing but the job count then proves that one running job is enough to hold the exit
// back.
TEST(DockerHostSlots, IdleExitWaitsWhileJobsRun) {
    ApiTimeoutInput in;
    in.socket_activated = true;
    in.now = 1'000'000;
    in.last_interest = in.now - 60'001;
    ASSERT_TRUE(api_reactor_idle_exit(in, 60000));
    in.jobs = 1;
    EXPECT_FALSE(api_reactor_idle_exit(in, 60000));
}

} // namespace
