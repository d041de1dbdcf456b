// The engine check of the "docker" provider, run as the engine's user against the real
// rootless engine; a wrapper client stands in only where the real one cannot make the case.
#include "common/value_tree.h"
#include "daemon/container_host_linux.h"
#include "daemon/docker_provider.h"
#include "tests/common/temp_folder.h"
#include "tests/support/docker_engine_posix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives each case a fresh home and wrapper folder, and runs the check in a child process under the
// test user. PATH and engine address are therefore chosen per run, and nothing kept in one child's
// memory reaches the next.
class DockerEngineCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        // A skip raised in SetUp also keeps the test body from running, so the cases can rely on
        // the engine, user and home being there.
        if (!docker_engine_get(engine_, reason)) GTEST_SKIP() << reason;
        if (!test_user_get(user_, reason) || !test_home_create(user_, home_, reason))
            GTEST_SKIP() << reason;
        bin_ = home_.root + "/wrapper-bin";
        mkdir(bin_.c_str(), 0755);
    }

    // A wrapper `docker` in its own PATH folder: the cases before "*)" in the shell `case`.
    void wrapper(const std::string& cases) {
        std::string path = bin_ + "/docker";
        // The script first appends its first argument to the calls file, then tries the given
        // cases. Whatever they don't match goes to the real client with its arguments unchanged.
        // Opening the stream truncates the file, so a later call replaces the earlier wrapper.
        std::ofstream(path) << "#!/bin/sh\necho \"$1\" >>" << home_.home
                            << "/calls\ncase \"$1\" in\n"
                            << cases << "\n*) exec " << engine_.client << " \"$@\";;\nesac\n";
        // The child runs as another user: it needs to traverse the root folder and to read and
        // execute the script, whatever the umask left.
        chmod(path.c_str(), 0755);
        chmod(home_.root.c_str(), 0755);
    }

    // Runs the driver's check the given number of times in one process and returns its key=value
    // output as a map. A key that was not printed reads as an empty string through operator[].
    std::map<std::string, std::string> run(const std::vector<std::string>& extra,
                                           const std::string& path = "/usr/bin:/bin",
                                           const std::string& times = "1") {
        std::vector<std::string> env = test_home_environment(user_, home_, extra);
        for (std::string& entry : env)
            if (entry.rfind("PATH=", 0) == 0) entry = "PATH=" + path;
        ChildResult result = child_run({QH_DOCKER_DRIVER, "check", times}, env,
                                       ChildIdentity{true, user_.uid, user_.gid}, 60000);
        EXPECT_EQ(0, result.status) << result.err;
        std::map<std::string, std::string> values;
        size_t start = 0;
        // Each line is split at its first equals sign, so "detail=a=b" gives "a=b" for "detail".
        // Lines without one are skipped, a missing final newline is accepted, and a repeated key
        // keeps its last value.
        while (start < result.out.size()) {
            size_t end = result.out.find('\n', start);
            if (end == std::string::npos) end = result.out.size();
            std::string line = result.out.substr(start, end - start);
            size_t equals = line.find('=');
            if (equals != std::string::npos)
                values[line.substr(0, equals)] = line.substr(equals + 1);
            start = end + 1;
        }
        return values;
    }

    // Counts one line per start of the wrapper; a file that does not exist counts as 0.
    int calls() {
        std::ifstream in(home_.home + "/calls");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count++;
        return count;
    }

    DockerEngine engine_;
    TestUser user_;
    TestHome home_;
    std::string bin_;
};

TEST_F(DockerEngineCheck, RootlessEngineIsReadyWithItsLimits) {
    auto values = run({"QUERN_HAVEN_DOCKER_HOST=" + engine_.host});
    EXPECT_EQ("ready", values["status"]);
    EXPECT_EQ("Rootless Docker is ready for this server user.", values["detail"]);
    unsigned known = 0, max_cpus = 0, max_mb = 0, cpus = 0, mb = 0;
    ASSERT_EQ(5, std::sscanf(values["limits"].c_str(), "%u %u %u %u %u", &known, &max_cpus, &max_mb,
                             &cpus, &mb));
    EXPECT_EQ(1u, known);
    // The defaults are capped by what the engine has: 2 CPUs give a default of 2, while 16 give 4.
    EXPECT_EQ(std::min(4u, max_cpus), cpus);
    EXPECT_EQ(std::min(8192u, max_mb), mb);
    // Holds because the engine runs on this same machine, so both see the same processors.
    EXPECT_EQ(static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)), max_cpus);
}

TEST_F(DockerEngineCheck, RootfulEngineIsRefused) {
    const char* rootful = std::getenv("QH_DOCKER_ROOTFUL_HOST");
    // An empty variable counts as unset.
    if (!rootful || !*rootful) GTEST_SKIP() << "no rootful engine (QH_DOCKER_ROOTFUL_HOST)";
    auto values = run({std::string("QUERN_HAVEN_DOCKER_HOST=") + rootful});
    EXPECT_EQ("failed", values["status"]);
    EXPECT_EQ("The selected Docker engine is not rootless. Configure rootless Docker for this "
              "user; Quern Haven does not use the host-root daemon.",
              values["detail"]);
}

TEST_F(DockerEngineCheck, EnginesThatCannotServeAreNamed) {
    // A plain file takes the place of the socket. No engine address is passed to the run, so the
    // check has to derive this path from the runtime folder.
    std::string runtime_socket = home_.runtime + "/docker.sock";
    std::ofstream(runtime_socket) << "not a socket";
    auto file = run({});
    EXPECT_EQ("stopped", file["status"]);
    EXPECT_EQ("Rootless Docker is not running at unix://" + runtime_socket +
                  ". Run dockerd-rootless-setuptool.sh install, or systemctl --user start docker "
                  "if already configured, then choose Check again.",
              file["detail"]);

    auto tcp = run({"QUERN_HAVEN_DOCKER_HOST=tcp://127.0.0.1:1"});
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(0u,
              tcp["detail"].rfind(
                  "Rootless Docker is not ready. Check docker info against tcp://127.0.0.1:1. ", 0))
        << tcp["detail"];
    EXPECT_TRUE(tcp["status"] == "stopped" || tcp["status"] == "failed") << tcp["status"];

    // No wrapper was written in this test, so the folder is empty and a PATH of just that folder
    // offers no client.
    auto missing = run({"QUERN_HAVEN_DOCKER_HOST=" + engine_.host}, bin_);
    EXPECT_EQ("notInstalled", missing["status"]);
    EXPECT_EQ("limits=0 0 0 0 0", "limits=" + missing["limits"]);
}

TEST_F(DockerEngineCheck, WrapperClientsMakeTheRemainingCases) {
    const char* reported = "info) echo '{\"securityOptions\":[\"name=rootless\"],%s}'; exit 0;;\n"
                           "version) echo 20.10.24; exit 0;;";
    // The buffer is static and overwritten by each call, so the text is returned as a string copy.
    auto info = [&](const char* members) {
        static char text[512];
        std::snprintf(text, sizeof text, reported, members);
        return std::string(text);
    };
    // 100000000 bytes are about 95 MB, yet the table expects 128, the lowest maximum reported; the
    // memory default then drops to 128 as well.
    std::string small = info("\"cpus\":2,\"memoryBytes\":100000000");
    std::string string_cpus = info("\"cpus\":\"2\",\"memoryBytes\":8589934592");
    std::string no_cpus = info("\"cpus\":0,\"memoryBytes\":8589934592");
    // 34359738368 / 1048576 is 32768 MB, so both maximums pass through and the defaults stay at 4
    // and 8192.
    std::string large = info("\"cpus\":16,\"memoryBytes\":34359738368");
    // A null detail or limits leaves that value unchecked. A CPU count that is a string or zero
    // makes all five limits zero, but the engine still counts as ready. The sleeping client
    // outlasts the 3 seconds named in its expected message.
    const struct {
        std::string cases;
        const char* status;
        const char* detail;
        const char* limits = nullptr;
    } table[] = {
        {small, "ready", nullptr, "1 2 128 2 128"},
        {string_cpus, "ready", nullptr, "0 0 0 0 0"},
        {no_cpus, "ready", nullptr, "0 0 0 0 0"},
        {large, "ready", nullptr, "1 16 32768 4 8192"},
        {"version) echo 27.1.0; exit 0;;\nbuildx) echo 'unknown command' >&2; exit 1;;", "failed",
         "Docker 27.1.0 needs the Buildx plugin to build containers. Install it "
         "(docker-buildx-plugin from Docker's apt repository, or docker-buildx from your "
         "distribution), then choose Check again."},
        {"info) exec sleep 30;;", "failed",
         "Rootless Docker did not respond within 3 seconds. Check its user service, then choose "
         "Check again."},
        {"info) echo 'Cannot connect to the Docker daemon' >&2; exit 1;;", "stopped", nullptr},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.cases.c_str());
        wrapper(c.cases);
        // The wrapper folder comes first so that its docker is found before an installed one; the
        // system folders remain for commands such as sleep.
        auto values = run({"QUERN_HAVEN_DOCKER_HOST=" + engine_.host}, bin_ + ":/usr/bin:/bin");
        EXPECT_EQ(c.status, values["status"]);
        if (c.detail) EXPECT_EQ(c.detail, values["detail"]);
        if (c.limits) EXPECT_EQ(c.limits, values["limits"]);
    }
}

TEST_F(DockerEngineCheck, ASecondCheckWithinTheCacheRunsNoClient) {
    // With no cases, each call is logged and passed on to the real client.
    wrapper("");
    auto once = run({"QUERN_HAVEN_DOCKER_HOST=" + engine_.host}, bin_ + ":/usr/bin:/bin", "1");
    ASSERT_EQ("ready", once["status"]);
    int single = calls();
    ASSERT_GE(single, 1);
    // Removing the file restarts the count, so the two checks of the next process can be compared
    // with the single one.
    std::remove((home_.home + "/calls").c_str());
    auto twice = run({"QUERN_HAVEN_DOCKER_HOST=" + engine_.host}, bin_ + ":/usr/bin:/bin", "2");
    EXPECT_EQ("ready", twice["status"]);
    EXPECT_EQ(single, calls());
}

TEST(DockerProviderObject, WithoutAClientItIsNotAvailable) {
    TempFolder empty;
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", empty.path.c_str(), 1);
    // This test works in its own process, where an earlier check may be cached. Forgetting it here
    // makes the empty PATH count, and forgetting again below keeps this result from later tests.
    docker_engine_forget();
    ValuePtr object(docker_provider_object());
    ByteBuffer error;
    bool available =
        linux_container_host().ctrhost_provider_available(nullptr, "docker", 1, &error);
    HostLimits limits = linux_container_host().ctrhost_host_limits(nullptr, "docker");
    setenv("PATH", old_path.c_str(), 1);
    docker_engine_forget();
    // Assertions start only after PATH is restored, since a failing ASSERT returns at once.
    ASSERT_TRUE(object);
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < object->object.count; i++)
        keys.emplace_back(object->object.members[i].key, object->object.members[i].key_length);
    // Comparing vectors also fixes the order of the members, not just their presence.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "detail", "defaultBaseImage", "isolationName",
                                        "isAvailable", "status", "setupURL", "capabilities"}));
    ValueText status(value_object_get_string(object.get(), "status"));
    EXPECT_STREQ("notInstalled", status.get());
    EXPECT_FALSE(available);
    EXPECT_EQ(0u,
              std::string(error.c_str()).rfind("Install Docker Engine with rootless support", 0));
    // Limits that are not known still carry usable defaults.
    EXPECT_EQ(0, limits.known);
    EXPECT_EQ(4u, limits.default_cpus);
    EXPECT_EQ(8192u, limits.default_memory_mb);
    ByteBuffer unknown;
    EXPECT_FALSE(linux_container_host().ctrhost_provider_available(nullptr, "wsl", 0, &unknown));
    EXPECT_STREQ("This container runtime is not available on this server.", unknown.c_str());
}

TEST(DockerProviderObject, EngineAddressFollowsTheRuntimeFolder) {
    std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    unsetenv("QUERN_HAVEN_DOCKER_HOST");
    unsetenv("XDG_RUNTIME_DIR");
    // The three calls go from the lowest to the highest priority: the folder of the user id, then
    // XDG_RUNTIME_DIR, then the explicit address, which wins although the runtime folder is still
    // set.
    std::string fallback = docker_host_text();
    setenv("XDG_RUNTIME_DIR", "/run/here", 1);
    std::string chosen = docker_host_text();
    setenv("QUERN_HAVEN_DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
    std::string over = docker_host_text();
    unsetenv("QUERN_HAVEN_DOCKER_HOST");
    if (runtime.empty())
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Checked only after the runtime variable is put back, so the results were kept in strings.
    EXPECT_EQ("unix:///run/user/" + std::to_string(getuid()) + "/docker.sock", fallback);
    EXPECT_EQ("unix:///run/here/docker.sock", chosen);
    EXPECT_EQ("tcp://127.0.0.1:2375", over);
}

} // namespace
