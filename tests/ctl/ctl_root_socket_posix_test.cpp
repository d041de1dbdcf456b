// As root without QUERNHAVEND_API_SOCKET, quernctl tries /run/quernhavend-api and then the
// container daemon's /run/user/0/quernhavend-api. Runs in a private mount namespace with a
// tmpfs over /run, never against the machine's own /run.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks where quernctl looks for its socket as root, by playing the daemon inside a forked child
// that has its own empty /run. That child mounts the tmpfs, opens the listener if the case has
// one, and only then starts quernctl as a second child, so neither the machine's sockets nor a
// late listener can affect the result. It reports back through its exit code, which the tests turn
// into a pass, a skip or a named failed step.
std::string quernctl_path() {
    const char* build = std::getenv("QH_BUILD_DIR");
    return std::string(build ? build : ".") + "/ctl/quernctl";
}

// In the namespaced child: exit codes name the step that failed.
enum : int { Ok = 0, NoNamespace = 10, NoSocket, NoClient, BadFrame, BadOutput, BadStatus };

int listen_at(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path always ends in a
    // zero byte.
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0)
        return -1;
    return fd;
}

// Runs quernctl backend remove with stderr into `err_fd`; gives its pid.
pid_t start_quernctl(int err_fd) {
    pid_t child = fork();
    if (child == 0) {
        dup2(err_fd, 2);
        std::string program = quernctl_path();
        char* argv[] = {const_cast<char*>(program.c_str()),
                        const_cast<char*>("backend"),
                        const_cast<char*>("remove"),
                        const_cast<char*>("--backend"),
                        const_cast<char*>("b"),
                        nullptr};
        // The environment holds only PATH, so no variable of the test run can point quernctl to
        // another socket.
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        execve(program.c_str(), argv, envp);
        // Reached only if execve fails. _exit leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    return child;
}

int serve_and_check(bool with_daemon) {
    alarm(30); // a client that never comes must not hang the suite
    // The mounts are made private before the tmpfs goes on. With shared mounts it would also
    // appear over the machine's real /run.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return NoNamespace;
    int listener = -1;
    // Only the second path gets a socket, so quernctl must fail on /run/quernhavend-api and go on
    // to this one.
    if (with_daemon) {
        mkdir("/run/user", 0755);
        mkdir("/run/user/0", 0700);
        listener = listen_at("/run/user/0/quernhavend-api");
        if (listener < 0) return NoSocket;
    }
    int err[2];
    if (pipe(err) != 0) return NoSocket;
    pid_t child = start_quernctl(err[1]);
    // The read loop below ends only when every write end is closed, so the parent gives up its
    // copy.
    close(err[1]);
    if (with_daemon) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) return NoClient;
        uint8_t frame[15]; // length 11, type 11, ref, "b"
        size_t got = 0;
        ssize_t n;
        // A stream socket may deliver the frame in pieces, so this reads until all 15 bytes are in
        // or the client stops.
        while (got < sizeof frame && (n = read(client, frame + got, sizeof frame - got)) > 0)
            got += n;
        if (got != sizeof frame || frame[0] != 11 || frame[4] != 11 || frame[14] != 'b')
            return BadFrame;
        // Answer 100: status 5, message "gone\n".
        const uint8_t answer[] = {27, 0, 0,  0, 100, 0, 5, 0, 0, 0, 22,  0,   0,   0,   0,   0,
                                  0,  0, 22, 0, 0,   0, 5, 0, 0, 0, 'g', 'o', 'n', 'e', '\n'};
        // The length 27 leaves out its own 4 bytes: 2 for the type, 4 for the status, 16 for two
        // refs and 5 of text. The text starts at offset 22, counted after the length.
        if (write(client, answer, sizeof answer) != sizeof answer) return NoClient;
        close(client);
    }
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(err[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, n);
    int status = 0;
    waitpid(child, &status, 0);
    // With no socket at either path, the error names the first one.
    std::string expected = with_daemon ? "gone\n"
                                       : "Failed to connect to quernhavend API socket "
                                         "/run/quernhavend-api: No such file or directory\n";
    if (text != expected) return BadOutput;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The daemon's status 5 must come through as the exit code, while a failed connection gives 1.
    return code == (with_daemon ? 5 : 1) ? Ok : BadStatus;
}

// unshare and the alarm affect the calling process, so they run in a fork and the test runner
// keeps its own mounts.
int run_in_namespace(bool with_daemon) {
    pid_t child = fork();
    if (child == 0) _exit(serve_and_check(with_daemon));
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal, such as the alarm, gives -1. That matches no listed code, so the
    // test fails and isn't skipped.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CtlRootSocket, ReachesTheContainerDaemonUnderRunUser0) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int result = run_in_namespace(true);
    // Even root may be denied a mount namespace, for example in a container, so this one code
    // skips the test.
    if (result == NoNamespace) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(result, Ok);
}

TEST(CtlRootSocket, NoDaemonNamesTheRootSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int result = run_in_namespace(false);
    if (result == NoNamespace) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(result, Ok);
}

} // namespace
