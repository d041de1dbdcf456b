// A child program for the tests, the benchmarks and the test harness: started with pipes on its
// standard input, output and error, optionally as another user, and waited for with a limit.
// Header-only so that the benchmarks, which link only the common library, can use it too.
#pragma once

#include "common/clock.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    int input = -1;  // the child's standard input (we write)
    int output = -1; // its standard output (we read)
    int errors = -1; // its standard error (we read)
};

struct ChildIdentity {
    bool drop = false; // take these ids in the child before exec (no-op when already them)
    uid_t uid = 0;
    gid_t gid = 0;
};

inline int64_t host_now_ms() {
    return static_cast<int64_t>(time_monotonic_ms_unchecked());
}

inline void child_close_fds(ChildProcess& child) {
    for (int* fd : {&child.input, &child.output, &child.errors}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

inline bool child_take_identity(const ChildIdentity& who) {
    if (!who.drop || (geteuid() == who.uid && getegid() == who.gid)) return true;
    return setgroups(0, nullptr) == 0 && setgid(who.gid) == 0 && setuid(who.uid) == 0;
}

// In the forked child: pipes onto 0, 1, 2, the usual descriptor limit, the ids.
[[noreturn]] inline void child_exec(int in[2], int out[2], int err[2],
                                    const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, const ChildIdentity& who) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The soft limit that most systems give: a program that needs more must raise it itself.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (geteuid() == 0 && limit.rlim_max < 4096) limit.rlim_max = 4096;
        limit.rlim_cur = limit.rlim_max < 1024 ? limit.rlim_max : 1024;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (!child_take_identity(who)) _exit(127);
    std::vector<char*> args, vars;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env)
        vars.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), vars.data());
    _exit(127);
}

// Starts a child with the given descriptors as its standard input, output and error (they
// stay open here); gives its pid, or -1.
inline pid_t child_spawn_onto(int in_fd, int out_fd, int err_fd,
                              const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, const ChildIdentity& who) {
    int in[2] = {in_fd, -1}, out[2] = {-1, out_fd}, err[2] = {-1, err_fd};
    pid_t pid = fork();
    if (pid == 0) child_exec(in, out, err, argv, env, who);
    return pid;
}

inline bool child_start(ChildProcess& child, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const ChildIdentity& who,
                        std::string& reason) {
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (auto& pair : fds) {
        if (pipe2(pair, O_CLOEXEC) == 0) continue;
        reason = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {fds[0][0], fds[0][1], fds[1][0], fds[1][1]})
            if (fd >= 0) close(fd);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) child_exec(fds[0], fds[1], fds[2], argv, env, who);
    close(fds[0][0]);
    close(fds[1][1]);
    close(fds[2][1]);
    child.input = fds[0][1];
    child.output = fds[1][0];
    child.errors = fds[2][0];
    if (pid < 0) {
        reason = std::string("fork: ") + std::strerror(errno);
        child_close_fds(child);
        return false;
    }
    child.pid = pid;
    return true;
}

// Exit status, or -1 when the child did not end in time (it is then killed) or was signalled.
inline int child_wait(ChildProcess& child, int timeout_ms) {
    if (child.pid < 0) return -1;
    int status = 0;
    for (int waited = 0;; waited += 5) {
        pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) break;
        if (waited >= timeout_ms) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            child.pid = -1;
            return -1;
        }
        usleep(5000);
    }
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string fd_read_all(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// Reads the child's output and error together (so that neither pipe fills while the other is
// read) until both end; false when `deadline` (host_now_ms) came first.
inline bool child_gather(const ChildProcess& child, std::string& out, std::string& err,
                         int64_t deadline) {
    struct pollfd fds[2] = {{child.output, POLLIN, 0}, {child.errors, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char chunk[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int64_t left = deadline - host_now_ms();
        if (left <= 0) return false;
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) sinks[i]->append(chunk, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR)) fds[i].fd = -1;
        }
    }
    return true;
}

struct ChildResult {
    int status = -1; // exit status; -1 when it could not run, did not end in time or was signalled
    std::string out;
    std::string err; // what it wrote, or why it could not start
};

// Runs a program to its end with `input` on its standard input, which is then closed; killed
// when it outlives the limit.
inline ChildResult child_run(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const ChildIdentity& who,
                             int timeout_ms, const std::string& input = "") {
    ChildResult result;
    ChildProcess child;
    if (!child_start(child, argv, env, who, result.err)) return result;
    if (!input.empty() && write(child.input, input.data(), input.size()) < 0) {
        // a child that stopped reading shows that in its own output and status
    }
    close(child.input);
    child.input = -1;
    bool in_time = child_gather(child, result.out, result.err, host_now_ms() + timeout_ms);
    result.status = child_wait(child, in_time ? timeout_ms : 0);
    child_close_fds(child);
    return result;
}
