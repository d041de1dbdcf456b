#include "tests/support/docker_engine_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

bool docker_engine_get(DockerEngine& engine, std::string& reason) {
    const char* skip = std::getenv("QH_DOCKER_SKIP");
    const char* host = std::getenv("QH_DOCKER_HOST");
    const char* image = std::getenv("QH_DOCKER_IMAGE");
    if (skip && *skip) {
        reason = skip;
        return false;
    }
    if (!host || !*host || !image || !*image) {
        reason = "no Docker engine for the tests (QH_DOCKER_HOST and QH_DOCKER_IMAGE are set by "
                 "scripts/test.sh)";
        return false;
    }
    const char* client = std::getenv("QH_DOCKER_CLIENT");
    engine.host = host;
    engine.image = image;
    engine.client = client && *client ? client : "/usr/bin/docker";
    return true;
}

std::vector<std::string> docker_environment(const DockerEngine& engine, const TestUser& user,
                                            const TestHome& home) {
    // Debian's client first: another one earlier on the machine's PATH wants plug-ins.
    std::vector<std::string> env =
        test_home_environment(user, home, {"DOCKER_HOST=" + engine.host});
    for (std::string& entry : env)
        if (entry.rfind("PATH=", 0) == 0) entry = "PATH=/usr/bin:/usr/sbin:/bin:/sbin";
    return env;
}

static int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] static void exec_client(const TestUser& user, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env, int out, int err) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!test_user_drop(user)) _exit(127);
    std::vector<char*> args, vars;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env)
        vars.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    execve(args[0], args.data(), vars.data());
    _exit(127);
}

// Reads both outputs until they end or the time is up.
static bool gather(int out, int err, DockerResult& result, int64_t deadline) {
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char chunk[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int64_t left = deadline - now_ms();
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

DockerResult docker_command(const DockerEngine& engine, const TestUser& user, const TestHome& home,
                            const std::vector<std::string>& args, int timeout_ms) {
    DockerResult result;
    std::vector<std::string> argv = {engine.client};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = docker_environment(engine, user, home);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) exec_client(user, argv, env, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    bool in_time = pid > 0 && gather(out[0], err[0], result, now_ms() + timeout_ms);
    close(out[0]);
    close(err[0]);
    if (pid < 0) return result;
    if (!in_time) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = in_time && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string docker_unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}
