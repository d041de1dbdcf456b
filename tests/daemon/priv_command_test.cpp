// The privileged runner and its helpers as root (no sudo runs: the command goes to sh -c), and
// API requests served while the runner waits, against the real quernctl.
#include "common/api_messages.h"
#include "common/unique_fd.h"
#include "daemon/api_reactor.h"
#include "daemon/api_worker.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "tests/common/temp_folder.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/daemon/machine_root_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks how commands are run with root rights and how their outcome is reported, in two groups.
// The PrivCommand tests call the functions directly or start a probe program, while the
// PrivMachine tests enter a machine with nsenter and run the probe there. Probe collects a child's
// output through a pipe, so a test can wait for a line or see that it has not come yet. Both
// groups share check_served_while_waiting, where a gate file keeps the command running while
// requests go over the Unix socket; removing the gate lets the command end.
#define REQUIRE_ROOT()                                                                             \
    if (geteuid() != 0) GTEST_SKIP() << "runs as root: the runner then uses sh -c directly"

TEST(PrivCommand, RunsTheCommandAsRootWithItsStatusAndOutput) {
    REQUIRE_ROOT();
    // A null output leaves the text unchecked, because the shell words the message for a missing
    // program itself. In the kill row $$ is the shell's own process id, so the shell dies of
    // SIGTERM and the expected status is 128 + 15 = 143.
    struct Case {
        const char* command;
        bool ok;
        int status;
        const char* output;
    } cases[] = {
        {"echo out; echo err >&2", true, 0, "out\nerr\n"},
        {"printf 'it'\\''s'; exit 3", false, 3, "it's"},
        {"kill -TERM $$", false, 128 + SIGTERM, ""},
        {"exec /nonexistent/program", false, 127, nullptr},
    };
    for (const Case& c : cases) {
        char output[256];
        // No row expects -5, so a runner that leaves the status unwritten fails the comparison.
        int status = -5;
        EXPECT_EQ(priv_run_command(c.command, "ignored", output, sizeof output, &status), c.ok)
            << c.command;
        EXPECT_EQ(status, c.status) << c.command;
        if (c.output) EXPECT_STREQ(output, c.output) << c.command;
    }
}

TEST(PrivCommand, OutputIsCutToItsSizeAndTerminated) {
    REQUIRE_ROOT();
    char output[8];
    // Filled with non-zero bytes, so that a missing terminator is not hidden by a zero that
    // happened to be there.
    std::memset(output, 'x', sizeof output);
    int status = -1;
    EXPECT_TRUE(
        priv_run_command("printf 0123456789abcdef", nullptr, output, sizeof output, &status));
    // Eight bytes hold seven characters and the terminator, so 0123456 remains of the sixteen
    // printed. Cut output is no failure: the call still returns true with the command's own
    // success.
    EXPECT_STREQ(output, "0123456");
}

TEST(PrivCommand, AsRootNoSudoRuns) {
    REQUIRE_ROOT();
    TempFolder folder;
    std::string marker = folder.file("sudo-ran");
    std::string fake = folder.file("sudo");
    // The fake sudo also runs its arguments, so the command would succeed with the right output
    // either way; the marker file is what tells the two apart. The temporary stream closes at the
    // end of this statement, so the script is complete before it becomes executable.
    std::ofstream(fake) << "#!/bin/sh\ntouch '" << marker << "'\nexec \"$@\"\n";
    chmod(fake.c_str(), 0755);
    std::string old_path = getenv("PATH");
    // The folder goes in front, so a lookup of sudo by name would find the fake first. The old
    // value is put back before the expectations.
    setenv("PATH", (folder.path.string() + ":" + old_path).c_str(), 1);
    char output[64];
    int status = -1;
    bool ok = priv_run_command("id -u", "secret", output, sizeof output, &status);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(ok);
    EXPECT_STREQ(output, "0\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "sudo was run";
}

// The runner's work on a request worker: reports "<ok> <status> <output>".
uint8_t* run_on_worker(const uint8_t*, uint64_t, uint64_t* reply_length, uint32_t* status) {
    char output[64];
    int exit_status = -1;
    // The sleep keeps the worker busy for a while with the connection already queued, which gives
    // the runner time to touch the listening socket if it were going to.
    bool ok = priv_run_unprivileged("sleep 0.3; echo done", output, sizeof output, &exit_status);
    std::string text = std::to_string(ok) + " " + std::to_string(exit_status) + " " + output;
    // The reply is not freed here: it passes to the caller with its length. It carries no
    // terminating zero, so the length is what bounds it.
    auto* reply = static_cast<uint8_t*>(std::malloc(text.size()));
    std::memcpy(reply, text.data(), text.size());
    *reply_length = text.size();
    *status = 200;
    return reply;
}

// Off the reactor the runner just waits: a connection arriving meanwhile stays in the listening
// socket's queue for the reactor, untouched.
TEST(PrivCommand, OnARequestWorkerTheRunnerLeavesTheListeningSocketAlone) {
    TempFolder folder;
    std::string path = folder.file("api");
    // Non-blocking, so that the accept4 at the end fails at once on an empty queue instead of
    // hanging the test.
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 8), 0);
    // Connecting succeeds without an accept, because the kernel completes it into the listen
    // queue. It has to happen before the worker starts, so that the connection is there during the
    // whole run.
    int connection = connect_unix(path);
    ASSERT_GE(connection, 0);
    // The daemon settings are shared by the process, so the test's socket is put in for the run
    // and the earlier descriptor goes back afterwards.
    int saved = daemon_settings().listen_fd;
    daemon_settings().listen_fd = listener.get();

    ApiClient client;
    ASSERT_TRUE(api_worker_start_request(client, run_on_worker, nullptr, 0));
    std::string report;
    // The report may come in pieces, so they are joined until the worker's end closes. The ten
    // seconds limit a single wait, not the whole loop.
    for (;;) {
        pollfd entry = {client.worker_pipe.get(), POLLIN, 0};
        ASSERT_GT(poll(&entry, 1, 10000), 0) << "the worker reports";
        char chunk[256];
        ssize_t n = read(client.worker_pipe.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        report.append(chunk, size_t(n));
    }
    daemon_settings().listen_fd = saved;
    ASSERT_GE(report.size(), 4u);
    // The report starts with the four-byte status and the reply follows. Here that is 200, then "1
    // 0 done": success, exit status 0 and the command's output.
    EXPECT_EQ(bytebuf_load_u32(reinterpret_cast<const uint8_t*>(report.data())), 200u);
    EXPECT_EQ(report.substr(4), "1 0 done\n");
    // Accepting works only if the connection is still queued, which is the proof that nobody took
    // it during the run.
    UniqueFd queued(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(queued) << "the runner took the reactor's connection";
    close(connection);
}

// A background process that keeps the output pipe open must not hold the runner: the rest of
// the output is read for a bounded time once the command itself ended.
TEST(PrivCommand, ALingeringBackgroundProcessDoesNotHoldTheRunner) {
    REQUIRE_ROOT();
    TempFolder folder;
    std::string pid_file = folder.file("pid");
    // The sleep inherits the output pipe and keeps it open after the shell has ended, so waiting
    // for end of file would take 120 seconds. The redirection covers just the echo of the process
    // id.
    std::string command = "sleep 120 & echo $! > '" + pid_file + "'; echo started";
    char output[64];
    int status = -1;
    auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(priv_run_command(command.c_str(), nullptr, output, sizeof output, &status));
    auto took = std::chrono::steady_clock::now() - begun;
    // Stays 0 when the file cannot be read, and the check before the kill matters then: kill with
    // process id 0 would signal the test's whole process group.
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    if (sleeper > 0) kill(sleeper, SIGKILL); // the one sleep this test started
    EXPECT_STREQ(output, "started\n");
    // The limit is loose enough for a slow machine and still half of the 120 seconds that a runner
    // waiting for end of file would need.
    EXPECT_LT(took, std::chrono::seconds(60)) << "the runner waited for the background sleep";
}

TEST(PrivCommand, PasswordDemandsAreRecognised) {
    // The rows show that letter case does not matter and that the status counts as well as the
    // text: the same sudo message is a demand with status 1 and none with status 0. A failure
    // without output is no demand either.
    struct Case {
        const char* output;
        int status;
        bool demand;
    } cases[] = {
        {"sudo: a password is required\n", 1, true},
        {"Sorry, try again.\n", 1, true},
        {"PAM AUTHENTICATION failure", 1, true},
        {"Wrong Password", 1, true},
        {"sudo: a password is required\n", 0, false},
        {"unit not found", 5, false},
        {"", 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sudo_needs_password(c.output, c.status), c.demand) << c.output;
}

TEST(PrivCommand, ScriptFailuresKeepTheirMessage) {
    REQUIRE_ROOT();
    TempFolder folder;
    // The message depends on the outcome: a password demand replaces the output with a fixed text,
    // a failure without output gets a general one, and otherwise the script's output is kept with
    // its line end.
    struct Case {
        const char* body;
        bool ok;
        bool demand;
        const char* message;
    } cases[] = {
        // A generated script's own failure: its words about a password are its message.
        {"echo 'The database password file is missing.' >&2; exit 70", false, false,
         "The database password file is missing.\n"},
        {"echo 'sudo: a password is required' >&2; exit 1", false, true,
         "Administrator password required."},
        {"exit 4", false, false, "Privileged operation failed."},
        {"echo done", true, false, "done\n"},
    };
    for (const Case& c : cases) {
        // The space and the single quote in the name make the script run only if its path reaches
        // the shell as one properly quoted word.
        std::string path = folder.file("it's a script.sh");
        std::ofstream(path) << c.body << "\n";
        // Starts as the opposite of what is expected, so the call has to write the flag in both
        // directions.
        bool demand = !c.demand;
        char message[PRIV_MESSAGE_SIZE];
        EXPECT_EQ(priv_run_script(path.c_str(), nullptr, &demand, message, sizeof message), c.ok)
            << c.body;
        EXPECT_EQ(demand, c.demand) << c.body;
        EXPECT_STREQ(message, c.message) << c.body;
    }
}

TEST(PrivCommand, RootQuernctlNeedsArguments) {
    // Starts true to show that a refused call clears the flag: an empty argument list is a mistake
    // of the caller, and a password would not help.
    bool demand = true;
    char message[PRIV_MESSAGE_SIZE];
    EXPECT_FALSE(priv_run_root_quernctl(0, nullptr, nullptr, &demand, message, sizeof message));
    EXPECT_FALSE(demand);
    EXPECT_STREQ(message, "Invalid root quernctl command.");
}

// The probe runs the runner on its reactor thread; it prints "listening", then "runner ..."
// once the command ended, then serves on as the reactor.
struct Probe {
    pid_t pid = -1;
    int out = -1;
    std::string seen;
    ~Probe() {
        // Without this check a failed fork would leave pid at -1, and kill(-1) signals every
        // process it may reach. Killing and then reaping here means a test that returns early on a
        // failed assertion leaves no child behind.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    bool start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            // The copy on descriptor 1 survives execv, so the program's standard output goes into
            // the pipe. Its standard error stays that of the test.
            dup2(fds[1], 1);
            // Holds pointers into the strings of args, which stay valid because args is not
            // touched before execv replaces the process.
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and stream buffers
            // copied from the test process, which would otherwise run or be flushed twice.
            _exit(127);
        }
        // The parent has to give up its write end, or reading would not reach end of file once the
        // child has ended.
        close(fds[1]);
        out = fds[0];
        return pid > 0;
    }
    // Reads until the text appears or the time is up.
    bool wait_for(const std::string& text, int timeout_ms) {
        // The end is fixed once, so output that trickles in without the wanted text does not
        // extend the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Searches everything collected since the start, so a text that arrived during an earlier
        // call is found without reading again.
        while (seen.find(text) == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            pollfd entry = {out, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, left) <= 0) return false;
            char chunk[512];
            ssize_t n = read(out, chunk, sizeof chunk);
            // End of file also gives false, with all output kept in seen; Machine::run builds on
            // that.
            if (n <= 0) return false;
            seen.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }
    bool has(const std::string& text) {
        pollfd entry = {out, POLLIN, 0};
        // A zero time-out takes what has already arrived and does not wait for more. At end of
        // file poll goes on reporting the pipe as ready, so the break below is what ends the loop
        // then.
        while (poll(&entry, 1, 0) > 0) {
            char chunk[512];
            ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    }
};

std::vector<uint8_t> ui_request(uint16_t route, const std::string& query) {
    ByteBuffer b;
    api_ui_request_encode(b, {route, query, ""});
    // Copies the bytes out, because the buffer they were encoded into is local to this function.
    return std::vector<uint8_t>(b.data, b.data + b.length);
}

ApiUiAnswer ui_decode(const std::vector<uint8_t>& message) {
    ApiUiAnswer answer;
    std::string error;
    // A message that cannot be decoded is recorded as a failure, but the answer is returned all
    // the same, so callers still check the size of the body before reading from it.
    EXPECT_TRUE(api_ui_answer_decode(message.data(), message.size(), answer, error)) << error;
    return answer;
}

// Gives 0 when the body is too short for eight bytes at that offset. A zero stamp therefore also
// means a missing one, which is why check_served_while_waiting rejects it.
uint64_t body_u64(const ApiUiAnswer& answer, size_t at) {
    return answer.body.size() >= at + 8
               ? bytebuf_load_u64(reinterpret_cast<const uint8_t*>(answer.body.data() + at))
               : 0;
}

std::string run_quernctl(const std::string& socket, const std::string& args) {
    // The error output is merged in, so that a failed call can be recognised by its text. The
    // arguments are pasted in unquoted and split by the shell, so a value with spaces or quotes
    // would need its own quoting.
    std::string command =
        "QUERNHAVEND_API_SOCKET='" + socket + "' '" QH_QUERNCTL_PROGRAM "' " + args + " 2>&1";
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[512];
    size_t n;
    while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    if (pipe) pclose(pipe);
    return text;
}

// While the runner waits for its command, quernctl is answered at once and a long-poll that
// has to wait moves into a reactor slot: after the wait the reactor answers it with the change
// that happened meanwhile. `launcher` starts the probe (as is, or inside the test machine as
// the test user); the command runs as root, through sudo with `password` when one is given.
void check_served_while_waiting(const std::string& folder, const std::vector<std::string>& launcher,
                                const std::string& password) {
    std::string socket = folder + "/api";
    std::string registry = folder + "/registry.qrwa";
    std::string gate = folder + "/gate";
    Probe probe;
    // The command ends once the test removes the gate (or after 30 s at most).
    std::ofstream(gate) << "";
    std::string command =
        "i=0; while [ -e '" + gate + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done";
    std::vector<std::string> args = launcher;
    for (const std::string& a :
         {std::string(QH_SYSTEMD_PROBE), std::string("wait-serve"), socket, registry, command})
        args.push_back(a);
    // Left out when empty rather than passed as an empty word, so the probe sees a missing
    // password.
    if (!password.empty()) args.push_back(password);
    ASSERT_TRUE(probe.start(args));
    ASSERT_TRUE(probe.wait_for("listening\n", 10000)) << probe.seen;

    std::string listing = run_quernctl(socket, "backend list");
    EXPECT_EQ(listing.find("Failed"), std::string::npos) << listing;
    // The order is the point: the listing has come back and the command's result is still not
    // printed, so the answer was given during the wait.
    EXPECT_FALSE(probe.has("runner")) << "answered only after the wait";

    std::vector<uint8_t> answer;
    // A stamp of 0 gets an answer at once, and its body holds the current stamp at byte 8. Sending
    // that stamp back leaves nothing new to report, so the next request has to wait.
    ASSERT_EQ(exchange(socket, ui_request(7, "sinceBackends=0"), answer), Reply::answer);
    uint64_t stamp = body_u64(ui_decode(answer), 8);
    ASSERT_NE(stamp, 0u);
    int waiter = connect_unix(socket);
    ASSERT_GE(waiter, 0);
    ASSERT_TRUE(send_frame(waiter, ui_request(7, "sinceBackends=" + std::to_string(stamp))));
    // The long-poll is taken while the runner waits, then the registry changes.
    std::string upsert = run_quernctl(socket, "backend upsert --backend org.example.Waiting "
                                              "--name Waiting");
    EXPECT_FALSE(probe.has("runner")) << upsert;
    std::vector<uint8_t> early;
    EXPECT_EQ(read_answer(waiter, early, 300), Reply::timeout) << "answered before the wait";

    // The command looks for the gate every tenth of a second, so it ends soon after this. The
    // long-poll must not be expected earlier, since it is answered after the runner returns.
    unlink(gate.c_str());
    ASSERT_TRUE(probe.wait_for("runner 0 1", 10000)) << probe.seen;
    std::vector<uint8_t> late;
    ASSERT_EQ(read_answer(waiter, late, 5000), Reply::answer);
    ApiUiAnswer change = ui_decode(late);
    EXPECT_EQ(change.status, 200u);
    ASSERT_GE(change.body.size(), 8u);
    // Bit 0 says that the backends changed and bit 2 that the wait timed out. A value of 1 passes
    // both checks, while 4 would fail both of them.
    uint32_t flags = bytebuf_load_u32(reinterpret_cast<const uint8_t*>(change.body.data()));
    EXPECT_EQ(flags & 1u, 1u) << "the backends changed during the wait";
    EXPECT_EQ(flags & 4u, 0u) << "not a time-out";
    EXPECT_NE(body_u64(change, 8), stamp);
    close(waiter);
    // One more round trip shows that the process goes on serving after the wait and that the
    // change made during it was kept.
    EXPECT_NE(run_quernctl(socket, "backend list").find("org.example.Waiting"), std::string::npos);
}

TEST(PrivCommand, ApiIsServedWhileTheRunnerWaits) {
    REQUIRE_ROOT();
    TempFolder folder;
    check_served_while_waiting(folder.path.string(), {}, "");
}

// With every reactor slot taken by requests that wait, one more long-poll arriving during the
// wait cannot be kept: it is answered at once with the current stamps instead of being lost.
TEST(PrivCommand, WithNoFreeSlotAWaitingRequestIsAnsweredAtOnce) {
    REQUIRE_ROOT();
    TempFolder folder;
    std::string socket = folder.file("api");
    std::string gate = folder.file("gate");
    std::ofstream(gate) << "";
    std::string command =
        "i=0; while [ -e '" + gate + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done";
    Probe probe;
    ASSERT_TRUE(probe.start(
        {QH_SYSTEMD_PROBE, "wait-serve", socket, folder.file("registry.qrwa"), command}));
    ASSERT_TRUE(probe.wait_for("listening\n", 10000)) << probe.seen;
    std::vector<uint8_t> answer;
    ASSERT_EQ(exchange(socket, ui_request(7, "sinceBackends=0"), answer), Reply::answer);
    uint64_t stamp = body_u64(ui_decode(answer), 8);
    std::string query = "sinceBackends=" + std::to_string(stamp);
    std::vector<int> waiters;
    // All of them send the current stamp, so none has anything to report and each one occupies a
    // slot. The registry must stay unchanged until the end of the test, or they would be answered
    // and free their slots.
    for (int i = 0; i < 128; i++) {
        int fd = connect_unix(socket);
        ASSERT_GE(fd, 0);
        waiters.push_back(fd);
        ASSERT_TRUE(send_frame(fd, ui_request(7, query)));
    }
    // The 128th is taken once it was read: a round trip on another connection makes sure.
    std::vector<uint8_t> extra;
    ASSERT_EQ(exchange(socket, ui_request(7, query), extra, 10000), Reply::answer);
    EXPECT_FALSE(probe.has("runner")) << "answered only after the wait";
    ApiUiAnswer now = ui_decode(extra);
    EXPECT_EQ(now.status, 200u);
    ASSERT_GE(now.body.size(), 16u);
    // No flag is set, neither for a change nor for a time-out, and the stamp equals the one sent,
    // so the client can simply ask again without missing a change.
    EXPECT_EQ(bytebuf_load_u32(reinterpret_cast<const uint8_t*>(now.body.data())), 0u);
    EXPECT_EQ(body_u64(now, 8), stamp);
    std::vector<uint8_t> early;
    // The extra request must not have pushed out an earlier one: the first waiter is still without
    // an answer.
    EXPECT_EQ(read_answer(waiters.front(), early, 200), Reply::timeout) << "kept in its slot";
    unlink(gate.c_str());
    EXPECT_TRUE(probe.wait_for("runner 0 1", 10000)) << probe.seen;
    for (int fd : waiters)
        close(fd);
}

// The booted test machine that the test command starts (QH_NSPAWN_*): real sudo that asks for
// the test user's password every time, and a system manager.
struct Machine {
    std::string pid, share, password, user, skip;
    Machine() {
        const char* p = std::getenv("QH_NSPAWN_MACHINE_PID");
        const char* s = std::getenv("QH_NSPAWN_SHARE");
        const char* w = std::getenv("QH_NSPAWN_PASSWORD");
        const char* u = std::getenv("QH_TEST_USER");
        const char* why = std::getenv("QH_NSPAWN_SKIP");
        // All four values and root are needed. If one is missing, skip gets a text and the other
        // fields stay empty, so a test has to look at skip before it uses them.
        if (!p || !s || !w || !u || geteuid() != 0)
            skip = why ? why : "no test machine (the test command boots one as root)";
        else
            pid = p, share = s, password = w, user = u;
    }
    // Enters all namespaces of the given process. The closing "--" keeps nsenter from reading the
    // options of the command that follows.
    std::vector<std::string> as_root() const { return {"/usr/bin/nsenter", "-t", pid, "-a", "--"}; }
    std::vector<std::string> as_user(const std::string& home) const {
        // The switch of user comes after entering the machine, because entering needs root. With
        // env -i the command gets no variable of the test process, just the HOME and PATH given
        // here.
        std::vector<std::string> args = as_root();
        for (const std::string& a :
             {std::string("setpriv"), "--reuid=" + user, "--regid=" + user,
              std::string("--init-groups"), std::string("env"), std::string("-i"), "HOME=" + home,
              std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin")})
            args.push_back(a);
        return args;
    }
    // Runs argv to its end; its output.
    static std::string run(const std::vector<std::string>& argv) {
        Probe process;
        if (!process.start(argv)) return "";
        // The text is not expected in any output, so the wait ends at end of file or after 60
        // seconds and its false result carries no news. A process still running then is killed
        // when the Probe is destroyed, and the output so far is returned.
        process.wait_for("\x01never", 60000); // reads until end of file
        return process.seen;
    }
};

#define REQUIRE_MACHINE(m)                                                                         \
    Machine m;                                                                                     \
    if (!m.skip.empty()) GTEST_SKIP() << m.skip

// A folder in the shared folder, the same path inside and outside the machine, that the test
// user can write; removed afterwards.
struct SharedFolder {
    std::string path;
    explicit SharedFolder(const Machine& m) {
        std::string pattern = m.share + "/case-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable copy
        // that ends in a zero. If it fails, path stays empty and nothing is removed later.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (mkdtemp(buffer.data())) path = buffer.data();
        // mkdtemp creates the folder for its owner alone, which is root here, so the test user
        // could not enter it without this. Unlike a mode given at creation, chmod is not cut by
        // the umask.
        chmod(path.c_str(), 0777);
    }
    ~SharedFolder() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(PrivMachine, SystemUnitOperationsThroughSudo) {
    REQUIRE_MACHINE(m);
    SharedFolder folder(m);
    // The process id keeps test runs that share the machine from using the same unit name.
    std::string unit = "qh-sleep-" + std::to_string(getpid()) + ".service";
    Machine::run(
        with(m.as_root(), {"sh", "-c",
                           "printf '[Service]\\nExecStart=/bin/sleep 300\\n' > "
                           "/etc/systemd/system/" +
                               unit + " && systemctl daemon-reload && systemctl start " + unit}));
    // Without a running unit the later "inactive" would prove nothing.
    ASSERT_EQ(Machine::run(with(m.as_root(), {"systemctl", "is-active", unit})), "active\n");
    struct Case {
        std::string password;
        std::string line;
    } cases[] = {
        {"", "failed 1 Administrator password required.\n"},
        {"not-the-password", "failed 1 Administrator password required.\n"},
        {m.password, "ok 0 ok\n"},
    };
    // The order of the rows matters: the two refused attempts come first, and the last one does
    // the stop that is checked after the loop.
    for (const Case& c : cases) {
        std::vector<std::string> args = {QH_SYSTEMD_PROBE, "op", "system", unit, "stop"};
        if (!c.password.empty()) args.push_back(c.password);
        EXPECT_EQ(Machine::run(with(m.as_user(folder.path), args)), c.line) << c.password;
    }
    EXPECT_EQ(Machine::run(with(m.as_root(), {"systemctl", "is-active", unit})), "inactive\n");
    Machine::run(
        with(m.as_root(),
             {"sh", "-c", "rm -f /etc/systemd/system/" + unit + " && systemctl daemon-reload"}));
}

TEST(PrivMachine, ScriptStatus70IsNeverAPasswordDemand) {
    REQUIRE_MACHINE(m);
    SharedFolder folder(m);
    std::string script = folder.path + "/fails.sh";
    std::ofstream(script) << "echo 'Could not read the password store.' >&2\nexit 70\n";
    // With the password the script runs, and its status 70 keeps its words from counting as a
    // demand. Without one sudo refuses before the script starts, which is a demand. The first line
    // ends twice because the message keeps the script's own line end.
    struct Case {
        std::string password;
        std::string line;
    } cases[] = {
        {m.password, "failed 0 Could not read the password store.\n\n"},
        {"", "failed 1 Administrator password required.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {QH_SYSTEMD_PROBE, "script", script};
        if (!c.password.empty()) args.push_back(c.password);
        EXPECT_EQ(Machine::run(with(m.as_user(folder.path), args)), c.line) << c.password;
    }
}

// "inode mtime" of a file in the machine.
std::string stat_of(const Machine& m, const std::string& path) {
    // A replaced file gets another inode and one rewritten in place another time. Nine decimals
    // tell apart two writes within the same second.
    return Machine::run(with(m.as_root(), {"stat", "-c", "%i %.9Y", path}));
}

TEST(PrivMachine, RootSupportInstallsOnceAndRefreshesItsUnits) {
    REQUIRE_MACHINE(m);
    // Taken before the folder is made and so released after it is removed, as locals are destroyed
    // in reverse order. The lock covers the whole test, including the final stop of the units.
    MachineRootLock lock(m.share);
    SharedFolder folder(m);
    std::string home = folder.path + "/home";
    std::string ctl_dir = home + "/.local/state/quernhaven/bin";
    std::filesystem::create_directories(ctl_dir);
    std::filesystem::copy_file(QH_QUERNCTL_PROGRAM, ctl_dir + "/quernctl");
    // The tree was created by root, so it is handed to the test user before the installation runs
    // under that account.
    Machine::run(with(m.as_root(), {"chown", "-R", m.user, home}));
    std::vector<std::string> install =
        with(m.as_user(home), {QH_SYSTEMD_PROBE, "install-root", QH_DAEMON_PROGRAM, m.password});
    std::vector<std::string> root_list =
        with(m.as_root(), {"env", "QUERNHAVEN_HOME=/var/lib/quernhaven",
                           "/opt/quernhaven/bin/quernctl", "backend", "list"});
    std::vector<std::string> socket_since =
        with(m.as_root(),
             {"systemctl", "show", "-p", "ActiveEnterTimestampMonotonic", "quernhavend.socket"});

    ASSERT_EQ(Machine::run(install), "ok 0 Root Quern Haven support installed.\n");
    // Answered by the socket-activated root daemon: the listing's header.
    EXPECT_EQ(Machine::run(root_list).rfind("service_id", 0), 0u) << Machine::run(root_list);
    // These values are taken between the two installations. After the second, both programs must
    // be unchanged, while the unit file and the start time of the socket must differ.
    std::string daemon = stat_of(m, "/opt/quernhaven/libexec/quernhavend");
    std::string ctl = stat_of(m, "/opt/quernhaven/bin/quernctl");
    std::string unit = stat_of(m, "/etc/systemd/system/quernhavend.service");
    std::string since = Machine::run(socket_since);
    EXPECT_EQ(Machine::run(with(m.as_root(), {"cat", "/opt/quernhaven/libexec/version"})),
              "root-support\n");

    ASSERT_EQ(Machine::run(install), "ok 0 Root Quern Haven support installed.\n");
    EXPECT_EQ(stat_of(m, "/opt/quernhaven/libexec/quernhavend"), daemon) << "reinstalled";
    EXPECT_EQ(stat_of(m, "/opt/quernhaven/bin/quernctl"), ctl) << "reinstalled";
    EXPECT_NE(stat_of(m, "/etc/systemd/system/quernhavend.service"), unit) << "not rewritten";
    EXPECT_NE(Machine::run(socket_since), since) << "socket not restarted";
    EXPECT_EQ(Machine::run(root_list).rfind("service_id", 0), 0u);
    // The socket is stopped along with the service, since a socket still listening would start the
    // service again on the next connection.
    Machine::run(
        with(m.as_root(), {"systemctl", "stop", "quernhavend.socket", "quernhavend.service"}));
}

TEST(PrivMachine, ApiIsServedWhileSudoRuns) {
    REQUIRE_MACHINE(m);
    SharedFolder folder(m);
    // The same check with a real sudo: the probe runs as the test user, so its command gets root
    // through the password.
    check_served_while_waiting(folder.path, m.as_user(folder.path), m.password);
}

} // namespace
