// The command runner against small real programs: what it collects, how it ends children that
// outlive their limit or talk too much, and the one-message rule for failures.
#include "common/unique_fd.h"
#include "daemon/runtime_command.h"
#include "daemon/runtime_commands.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name may contain a folder, which must exist already. The temporary stream closes at the end
// of its statement; a script still open for writing could not be executed.
std::string write_script(const TempFolder& folder, const std::string& name,
                         const std::string& body) {
    std::string path = folder.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// Children of this process that have not been reaped yet.
int unreaped_children() {
    int count = 0;
    DIR* proc = opendir("/proc");
    // If /proc cannot be opened, the entry is null at once and the count stays 0. Entries that are
    // not processes have no readable stat file of this form and drop out at the parse.
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, name, state, parent;
        // The first four fields are process id, name, state and parent id. A child that has ended
        // but was not waited for keeps its entry, so it is counted here.
        if (stat >> pid >> name >> state >> parent && parent == std::to_string(getpid())) count++;
    }
    if (proc) closedir(proc);
    return count;
}

struct RunnerCase {
    const char* title;
    const char* script;
    // 0 means no limit.
    uint64_t limit_ms;
    // -1 stands for a child that the runner ended, so there is no exit status of its own.
    int exit_status;
    bool timed_out;
    const char* message; // command_failure_message, or "" when the run succeeds
};

TEST(DockerRunner, ChildrenEndAsTheTableSays) {
    // The rows fix an order for messages: trimmed standard error first, then standard output, then
    // a sentence with the status. Ignoring TERM is inherited by sleep, so that row needs a signal
    // that cannot be ignored. 73400320 bytes are 70 MiB, over the collecting limit, which ends the
    // child without counting as a timeout.
    const RunnerCase cases[] = {
        {"standard error only", "echo '  it broke  ' >&2; exit 1", 0, 1, false, "it broke"},
        {"silent exit 3", "exit 3", 0, 3, false, "docker exited with status 3."},
        {"standard output when error is empty", "echo out-text; exit 2", 0, 2, false, "out-text"},
        {"ignores its limit", "trap '' TERM; sleep 30", 300, -1, true,
         "docker exited with status -1."},
        {"70 MiB of output", "head -c 73400320 /dev/zero", 0, -1, false, ""},
    };
    TempFolder folder;
    for (const RunnerCase& c : cases) {
        SCOPED_TRACE(c.title);
        std::string program = write_script(folder, "p", c.script);
        const char* argv[] = {program.c_str(), nullptr};
        CommandResult result;
        // True means that the program was run, even if it failed or was ended; the outcome is in
        // the result.
        ASSERT_TRUE(command_run(argv, nullptr, c.limit_ms, false, nullptr, nullptr, result));
        EXPECT_EQ(c.exit_status, result.exit_status);
        EXPECT_EQ(c.timed_out, result.timed_out != 0);
        EXPECT_LE(result.out.length, command_stream_limit);
        // An empty message skips this check, also for the large output row, whose status is -1.
        if (*c.message) {
            ByteBuffer error;
            command_failure_message("docker", result, &error);
            EXPECT_STREQ(c.message, error.c_str());
        }
        // The runner has to wait for its child before it returns, also after ending it by force,
        // or dead processes would pile up in a long-lived daemon.
        EXPECT_EQ(0, unreaped_children());
    }
}

TEST(DockerRunner, MergesStreamsAndReportsEachPiece) {
    TempFolder folder;
    std::string program = write_script(folder, "p", "echo one; echo two >&2; echo three");
    const char* argv[] = {program.c_str(), nullptr};
    int calls = 0;
    CommandResult result;
    ASSERT_TRUE(command_run(
        argv, nullptr, 0, true,
        [](void* argument, const ByteBuffer&) { ++*static_cast<int*>(argument); }, &calls, result));
    EXPECT_EQ(0, result.exit_status);
    // The order across both streams holds because they are merged at the source. Two pipes read
    // separately could deliver "two" before "one".
    EXPECT_STREQ("one\ntwo\nthree\n", result.out.c_str());
    EXPECT_EQ(0u, result.err.length);
    // How many pieces arrive depends on timing: quick writes may be read together, so just the
    // lower bound is certain.
    EXPECT_GE(calls, 1);
}

TEST(DockerRunner, LogModeKeepsATailAndWritesEveryByte) {
    TempFolder folder;
    // 70 MiB would end a collecting run; written to a log it is a normal build.
    std::string program = write_script(folder, "p", "head -c 73400320 /dev/zero | tr '\\0' x");
    const char* argv[] = {program.c_str(), nullptr};
    std::string log_path = folder.file("build.log");
    // The descriptor stays owned by this object; the options below borrow its number for the run.
    UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    CommandRunOptions options;
    options.merge = true;
    options.output_fd = log.get();
    options.output_tail = 1048576;
    CommandResult result;
    ASSERT_TRUE(command_run_with(argv, options, result));
    EXPECT_EQ(0, result.exit_status);
    // The kept tail may grow to twice the requested 1048576 bytes but must not fall below it,
    // which leaves room to trim now and then and not on every read.
    EXPECT_LE(result.out.length, 2u * 1048576);
    EXPECT_GE(result.out.length, 1048576u);
    struct stat info {};
    ASSERT_EQ(0, stat(log_path.c_str(), &info));
    EXPECT_EQ(73400320, info.st_size);
}

TEST(DockerRunner, ClientEnvironmentDropsTheCallersDockerSettings) {
    TempFolder folder;
    std::string bin = folder.file("bin");
    mkdir(bin.c_str(), 0755);
    // The fake client prints the environment it was given. It names env by its full path because
    // PATH will hold just the test folder.
    write_script(folder, "bin/docker", "/usr/bin/env");
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin.c_str(), 1);
    setenv("DOCKER_CONTEXT", "other", 1);
    setenv("DOCKER_HOST", "tcp://elsewhere:1", 1);
    setenv("QUERN_HAVEN_DOCKER_HOST", "unix:///tmp/engine.sock", 1);
    ProviderDescriptor descriptor{"docker", "Docker", "docker", "rm", "docker", "", 0};
    const char* args[] = {"version", nullptr};
    CommandResult result;
    bool ran = runtime_cli_exec(descriptor, args, CommandRunOptions{}, result);
    // The environment is put back before the assertion, which would otherwise leave the fake
    // client on PATH for later tests.
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("DOCKER_CONTEXT");
    unsetenv("DOCKER_HOST");
    unsetenv("QUERN_HAVEN_DOCKER_HOST");
    ASSERT_TRUE(ran);
    std::string env = result.out.c_str();
    EXPECT_EQ(std::string::npos, env.find("DOCKER_CONTEXT="));
    EXPECT_EQ(std::string::npos, env.find("tcp://elsewhere"));
    EXPECT_NE(std::string::npos, env.find("DOCKER_HOST=unix:///tmp/engine.sock\n"));
    EXPECT_NE(std::string::npos, env.find("DOCKER_BUILDKIT=1\n"));
}

TEST(DockerRunner, ClientLookupUsesTheFixedListWithoutPath) {
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    unsetenv("PATH");
    char found[command_path_size];
    bool ok = runtime_client_find("sh", found);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(ok);
    std::string path = found;
    // Systems keep sh in different folders, so any of the three listed places is accepted.
    EXPECT_TRUE(path == "/usr/bin/sh" || path == "/bin/sh" || path == "/usr/local/bin/sh") << path;
}

TEST(DockerRunner, ArgumentListStopsAt1024Entries) {
    CommandArgs args;
    size_t added = 0;
    while (command_args_add(args, "x"))
        added++;
    // One entry fewer than the limit fits, which leaves a place for the null pointer that ends an
    // argument list. The failed mark then stays, so a caller can add many arguments and check once
    // at the end.
    EXPECT_EQ(command_args_limit - 1, added);
    EXPECT_TRUE(args.failed);
    EXPECT_FALSE(command_args_add(args, "y"));
}

TEST(DockerRunner, IdentifierFollowsAWarningLine) {
    const std::string id(64, 'a');
    // 64 digits and the terminator.
    char out[65];
    EXPECT_TRUE(
        runtime_id_from_output(("WARNING: memory limited\r\n" + id + "\n").c_str(), "c1", out));
    EXPECT_EQ(id, out);
    // A line equal to the container's name is accepted in place of an id.
    EXPECT_TRUE(runtime_id_from_output("warning\nc1\n", "c1", out));
    EXPECT_STREQ("c1", out);
    // A capital letter makes the line no valid id, and it is not the name either, so nothing is
    // found.
    EXPECT_FALSE(runtime_id_from_output(("A" + id.substr(1) + "\n").c_str(), "c1", out));
}

TEST(DockerRunner, TimeLimitsLeaveLongTransfersUnbounded) {
    const struct {
        std::vector<const char*> args;
        uint64_t limit;
    } cases[] = {
        {{"build", "--tag", "x", "."}, 0},
        {{"image", "save", "x"}, 0},
        {{"run", "--rm", "alpine:3.22"}, 0},
        {{"import", "-"}, 0},
        {{"exec", "c", "true"}, runtime_command_default_limit_ms},
        {{"container", "inspect", "c"}, runtime_command_default_limit_ms},
        {{"cp", "a", "b"}, runtime_command_default_limit_ms},
    };
    for (const auto& c : cases) {
        std::vector<const char*> args = c.args;
        // The function takes no length and needs the closing null pointer to find the end.
        args.push_back(nullptr);
        EXPECT_EQ(c.limit, runtime_command_time_limit(args.data())) << args[0];
    }
}

// Docker reads a mount as a line of comma-separated values. A field with a comma or a quote is
// quoted as a whole, key included, and inner quotes are doubled; a space needs nothing. Unquoted,
// the folder "/home/a,readonly" would be read as a shorter path and an option.
TEST(DockerRunner, MountFieldsQuoteCommasAndQuotes) {
    EXPECT_EQ("type=bind,source=/home/a b,target=/x", runtime_bind_mount("/home/a b", "/x", false));
    EXPECT_EQ("type=bind,\"source=/home/a,readonly\",target=/x,readonly",
              runtime_bind_mount("/home/a,readonly", "/x", true));
    EXPECT_EQ("type=bind,\"source=/q\"\"x\",target=/x", runtime_bind_mount("/q\"x", "/x", false));
}

} // namespace
