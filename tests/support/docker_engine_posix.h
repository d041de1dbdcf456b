// The rootless Docker engine that the test command starts (scripts/lib/docker-engine.sh) and
// the Docker client run against it as the test user.
#pragma once

#include "tests/support/child_process_posix.h"
#include "tests/support/test_user_posix.h"

#include <string>
#include <vector>

struct DockerEngine {
    std::string host;   // DOCKER_HOST of the engine ("unix://...")
    std::string image;  // a small local base image (busybox)
    std::string client; // Debian's client program
};

// The engine from QH_DOCKER_HOST and QH_DOCKER_IMAGE. False with the reason to skip when the
// test command could not start one (QH_DOCKER_SKIP) or none was started.
bool docker_engine_get(DockerEngine& engine, std::string& reason);

// The environment for the client, or for a daemon under test, run as the user in that home:
// the engine in DOCKER_HOST and QUERN_HAVEN_DOCKER_HOST, and Debian's client first on PATH.
std::vector<std::string> docker_environment(const DockerEngine& engine, const TestUser& user,
                                            const TestHome& home);

using DockerResult = ChildResult;

// Runs the client with `args` as the user and waits for it.
DockerResult docker_command(const DockerEngine& engine, const TestUser& user, const TestHome& home,
                            const std::vector<std::string>& args, int timeout_ms = 60000);

// A name for a container of this test process that no other test uses.
std::string docker_unique_name(const std::string& prefix);
