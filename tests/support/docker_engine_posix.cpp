/*
 * Reads the engine's address, image and client from environment variables, then runs that client
 * as the test user through child_run. A test calls docker_engine_get first and goes on only when
 * it gives true, since on false the engine is left unfilled. docker_command builds a new
 * environment on every call, so calls share no state but the name counter.
 */
#include "tests/support/docker_engine_posix.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

bool docker_engine_get(DockerEngine& engine, std::string& reason) {
    const char* skip = std::getenv("QH_DOCKER_SKIP");
    const char* host = std::getenv("QH_DOCKER_HOST");
    const char* image = std::getenv("QH_DOCKER_IMAGE");
    // A non-empty skip reason wins even when host and image are set.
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
    // execve searches no PATH, so an override must be a path, not a bare name.
    engine.client = client && *client ? client : "/usr/bin/docker";
    return true;
}

std::vector<std::string> docker_environment(const DockerEngine& engine, const TestUser& user,
                                            const TestHome& home) {
    // Debian's client first: another one earlier on the machine's PATH wants plug-ins.
    std::vector<std::string> env =
        test_home_environment(user, home,
                              {"DOCKER_HOST=" + engine.host,
                               // the daemon ignores DOCKER_HOST and takes its engine from here
                               "QUERN_HAVEN_DOCKER_HOST=" + engine.host});
    // Matches only at the start of an entry, so MANPATH= stays as it is.
    for (std::string& entry : env)
        if (entry.rfind("PATH=", 0) == 0) entry = "PATH=/usr/bin:/usr/sbin:/bin:/sbin";
    return env;
}

DockerResult docker_command(const DockerEngine& engine, const TestUser& user, const TestHome& home,
                            const std::vector<std::string>& args, int timeout_ms) {
    std::vector<std::string> argv = {engine.client};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_run(argv, docker_environment(engine, user, home),
                     ChildIdentity{true, user.uid, user.gid}, timeout_ms);
}

std::string docker_unique_name(const std::string& prefix) {
    // The pid separates processes and the atomic counter threads: prefix "web" in process 812
    // gives "web-812-1" first.
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}
