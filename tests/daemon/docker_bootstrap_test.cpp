// The installed container bootstrap on the real engine: the support image made from it, a
// managed image on "debian:trixie" that copies the support files, our init as its entry point,
// and the daemon inside answering quernctl.
#include "tests/support/docker_engine_posix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Hands a tree to the test user. The root gets its own chown because the recursive iterator yields
// what lies beneath it but not the root itself. Inside the tree lchown changes a symbolic link
// rather than its target, which may lie elsewhere.
void chown_tree(const fs::path& root, const TestUser& user) {
    chown(root.c_str(), user.uid, user.gid);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        lchown(entry.path().c_str(), user.uid, user.gid);
}

TEST(DockerBootstrap, ManagedImageRunsOurInitAndItsDaemonAnswers) {
    DockerEngine engine;
    TestUser user;
    TestHome home;
    std::string reason;
    if (!docker_engine_get(engine, reason)) GTEST_SKIP() << reason;
    if (!test_user_get(user, reason) || !test_home_create(user, home, reason))
        GTEST_SKIP() << reason;
    fs::path daemon_folder = fs::path(QH_DAEMON_PROGRAM).parent_path();
    fs::path bootstrap = daemon_folder / "container-bootstrap";
    ASSERT_TRUE(fs::exists(bootstrap / "Dockerfile")) << bootstrap;
    // Inspecting an image looks only at local ones and pulls nothing, so a machine without the
    // base image skips here.
    if (docker_command(engine, user, home, {"image", "inspect", "debian:trixie"}).status != 0)
        GTEST_SKIP() << "the engine has no local debian:trixie image";

    // The driver stands where the daemon stands: beside a copy of the bootstrap.
    fs::path bin = fs::path(home.home) / "bin";
    fs::create_directories(bin);
    fs::copy_file(QH_DOCKER_DRIVER, bin / "docker_provider_driver");
    fs::copy(bootstrap, bin / "container-bootstrap",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The copies belong to the test process until here, while the driver runs under user.uid, so
    // ownership must change before child_run.
    chown_tree(bin, user);
    // This one name links three steps: the driver receives it in its environment, the Dockerfile
    // copies from it, and the last line removes it.
    std::string support = docker_unique_name("quernhaven-test/support");
    std::string image = docker_unique_name("quernhaven-test/managed");
    std::string name = docker_unique_name("qh-bootstrap");
    std::vector<std::string> env = test_home_environment(
        user, home,
        {"QUERN_HAVEN_DOCKER_HOST=" + engine.host, "QUERNHAVEN_HOME=" + home.home + "/qh",
         "QUERN_HAVEN_CONTAINER_SUPPORT_IMAGE=" + support});
    for (std::string& entry : env)
        if (entry.rfind("PATH=", 0) == 0) entry = "PATH=/usr/bin:/bin";
    ChildResult made = child_run({(bin / "docker_provider_driver").string(), "support"}, env,
                                 ChildIdentity{true, user.uid, user.gid}, 240000);
    EXPECT_NE(std::string::npos, made.out.find("ok=1\nbuilt=1\n")) << made.out << made.err;

    fs::path context = fs::path(home.home) / "managed";
    fs::create_directories(context);
    // The temporary stream closes at the end of this statement, so the Dockerfile is complete
    // before the build reads it. COPY --from names no stage of this file, so Docker takes it as an
    // image, which the driver must have built by now.
    std::ofstream(context / "Dockerfile")
        << "FROM debian:trixie\nCOPY --from=" << support << " /quernhaven-rootfs/ /\n"
        << "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n";
    chown_tree(context, user);
    DockerResult built =
        docker_command(engine, user, home, {"build", "--tag", image, context.string()}, 240000);
    ASSERT_EQ(0, built.status) << built.out << built.err;
    DockerResult run =
        docker_command(engine, user, home, {"run", "--detach", "--name", name, image});
    EXPECT_EQ(0, run.status) << run.err;

    DockerResult listed;
    // A detached run returns once the container starts, not once its daemon answers. The loop
    // pauses 200 ms after each failure, about 20 seconds over 100 attempts, and leaves the last
    // result for the check below.
    for (int attempt = 0; attempt < 100; attempt++) {
        listed = docker_command(engine, user, home,
                                {"exec", name, "/usr/local/bin/quernctl", "backend", "list"});
        if (listed.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The logs are fetched while the container still exists, so a failed check can print them.
    DockerResult logs = docker_command(engine, user, home, {"logs", name});
    EXPECT_EQ(0, listed.status) << listed.out << listed.err << logs.out << logs.err;

    // A stop request reaches the init, which ends the daemon: no kill after the grace time.
    EXPECT_EQ(0, docker_command(engine, user, home, {"stop", "--time", "20", name}).status);
    DockerResult exit_code =
        docker_command(engine, user, home, {"inspect", "--format", "{{.State.ExitCode}}", name});
    // 137 is 128 + 9, the exit code of a process ended by SIGKILL, which docker stop sends when
    // the 20 seconds run out.
    EXPECT_NE("137\n", exit_code.out);
    EXPECT_EQ(0, exit_code.status) << exit_code.err;

    docker_command(engine, user, home, {"rm", "--force", name});
    docker_command(engine, user, home, {"image", "rm", "--force", image, support});
}

} // namespace
