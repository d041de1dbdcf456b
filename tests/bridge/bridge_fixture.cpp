/*
 * Sets up the processes and files that the bridge tests run against. After fixture_create has
 * yielded the user and the paths, a test writes the allowlist, starts an echo server and then a
 * bridge, whose hello frame is read before the test gets the link. bridge_finish ends a bridge in
 * order, while the destructor of RunningBridge kills one that is left. Separately,
 * in_private_mounts runs a function in a forked child and brings its string back through a pipe.
 */
#include "tests/bridge/bridge_fixture.h"

#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

bool fixture_create(BridgeFixture& fixture, std::string& reason) {
    if (!test_user_get(fixture.user, reason) ||
        !test_home_create(fixture.user, fixture.home, reason))
        return false;
    fixture.allowlist = fixture.home.config + "/quernssh/http-unix.allow";
    fixture.socket = fixture.home.runtime + "/echo.sock";
    return true;
}

bool write_owned_file(const std::string& path, const std::string& text, uid_t uid, gid_t gid,
                      mode_t mode) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    chown(folder.c_str(), uid, gid);
    // The text goes to a temporary name in the same folder and is renamed once owner and mode are
    // set, so a running bridge that rereads its allowlist does not meet half a file.
    std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) return false;
    }
    return chown(temporary.c_str(), uid, gid) == 0 && chmod(temporary.c_str(), mode) == 0 &&
           rename(temporary.c_str(), path.c_str()) == 0;
}

bool make_socket_file(const std::string& path, uid_t uid, gid_t gid) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // One byte of sun_path stays zero as the terminator, so with Linux's 108 bytes the longest
    // path is 107.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind fails on a path that already exists, so a leftover file goes first.
    unlink(path.c_str());
    bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                chown(path.c_str(), uid, gid) == 0;
    if (fd >= 0) close(fd);
    return made;
}

ChildIdentity as_user(const TestUser& user) {
    return ChildIdentity{true, user.uid, user.gid};
}

std::vector<std::string> user_environment(const BridgeFixture& fixture) {
    return test_home_environment(fixture.user, fixture.home);
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const ChildIdentity& who, int timeout_ms) {
    return child_run(argv, env, who, timeout_ms);
}

bool echo_start(ChildProcess& server, const std::string& path, const ChildIdentity& who,
                std::string& reason, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {QH_ECHO_SERVER, path};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!child_start(server, argv, {}, who, reason)) return false;
    // The socket appears only once the server listens; a loaded machine may take a while.
    struct stat st;
    for (int64_t deadline = host_now_ms() + 10000; host_now_ms() < deadline;) {
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        // A server that exited is reaped here, so its pid is cleared to keep echo_stop from
        // signalling a number that may belong to another process.
        if (waitpid(server.pid, nullptr, WNOHANG) == server.pid) {
            server.pid = -1;
            break;
        }
        usleep(5000);
    }
    reason = "the echo server did not listen at " + path + ": " + fd_read_all(server.errors);
    echo_stop(server);
    return false;
}

void echo_stop(ChildProcess& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        child_wait(server, 5000);
    }
    child_close_fds(server);
}

RunningBridge::~RunningBridge() {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        child_wait(child, 5000);
    }
    child_close_fds(child);
}

bool bridge_start(RunningBridge& bridge, const std::string& program, const std::string& path,
                  const std::vector<std::string>& env, const ChildIdentity& who,
                  std::string& reason, const std::vector<std::string>& launcher) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.insert(argv.end(), {"bridge", "--socket", path});
    if (!child_start(bridge.child, argv, env, who, reason)) return false;
    host_attach(bridge.host, bridge.child.input, bridge.child.output);
    HostFrame hello;
    if (!host_next_frame(bridge.host, hello, 10000) || hello.type != bridge_frame_hello ||
        hello.stream != 0 || !hello.payload.empty()) {
        reason = "no hello frame; standard error: " + fd_read_all(bridge.child.errors);
        return false;
    }
    return true;
}

int bridge_finish(RunningBridge& bridge, int timeout_ms) {
    // Pumping also reads, so a bridge blocked on its own output can go on taking input. timeout_ms
    // covers just the wait after the close.
    while (host_unsent(bridge.host) > 0 && !bridge.host.broken)
        host_pump(bridge.host, 50);
    close(bridge.child.input);
    bridge.child.input = -1;
    return child_wait(bridge.child, timeout_ms);
}

// In the namespace child: private mounts, tmpfs over the system folders, then the body.
[[noreturn]] static void private_mounts_child(const std::function<std::string()>& body, int out) {
    std::string result;
    // Propagation is made private before the tmpfs mounts; where mounts are shared, they would
    // otherwise spread to the parent's /etc and /run.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        // A leading ! marks a failure for in_private_mounts, so a body must not return text that
        // starts with it.
        result = std::string("!private mounts: ") + std::strerror(errno);
    } else {
        result = body();
    }
    size_t done = 0;
    while (done < result.size()) {
        ssize_t n = write(out, result.data() + done, result.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and the unflushed output that fork copied from the test
    // process.
    _exit(0);
}

// googletest failures inside the body stay in the child's memory, so the body has to report
// through its string.
std::string in_private_mounts(const std::function<std::string()>& body, std::string& reason) {
    if (geteuid() != 0) {
        reason = "private mount namespaces need root";
        return "";
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        private_mounts_child(body, fds[1]);
    }
    // While the parent holds a write end, the read below would never see the end of the pipe.
    close(fds[1]);
    // This comes before waitpid because a result larger than the pipe's buffer blocks the child
    // until somebody reads.
    std::string result = fd_read_all(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!result.empty() && result[0] == '!') {
        reason = result.substr(1);
        return "";
    }
    return result;
}
