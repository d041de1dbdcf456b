// quernctl against the real daemon, both run as the test user in a temporary home; both find
// the API socket on their own ($XDG_RUNTIME_DIR/quernhavend-api).
#ifdef QH_HAVE_DAEMON
#include "tests/ctl/quernctl_run_posix.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class CtlDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        env = test_home_environment(user, home);
        log_path = home.root + "/daemon.log";
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        daemon = child_spawn_onto(null, log, log, {build_program("/daemon/quernhavend")}, env,
                                  test_user_identity(user));
        close(null);
        close(log);
        std::string socket = home.runtime + "/quernhavend-api";
        struct stat info;
        for (int i = 0; i < 500 && stat(socket.c_str(), &info) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(stat(socket.c_str(), &info), 0) << "the daemon made no socket";
    }
    void TearDown() override {
        if (daemon <= 0) return;
        kill(daemon, SIGTERM);
        int status = 0;
        waitpid(daemon, &status, 0);
    }
    struct Line {
        std::vector<std::string> arguments;
        ChildResult expected;
    };
    // Runs the lines in order against the one daemon, each checked whole.
    void run_lines(const std::vector<Line>& lines) {
        for (const Line& line : lines) {
            std::string command;
            for (const std::string& word : line.arguments)
                command += word + " ";
            SCOPED_TRACE(command);
            ChildResult result = quernctl_run(user, line.arguments, env);
            EXPECT_EQ(result.out, line.expected.out);
            EXPECT_EQ(result.err, line.expected.err);
            EXPECT_EQ(result.status, line.expected.status);
        }
    }
    TestUser user;
    TestHome home;
    std::vector<std::string> env;
    std::string log_path;
    pid_t daemon = -1;
};

const char backend_header[] = "service_id\tdisplay_name\tunit_name\tunit_path\towns_unit\n";
const char endpoint_header[] =
    "frontend_id\tservice_id\tdisplay_name\tendpoint_kind\tscheme\thost\t"
    "port\tsocket_path\texternal_socket_path\tpath\turl\ticon_path\n";

// What quernctl writes lands in the registry and comes back in the tables: a tab in a name is
// escaped so the row keeps its columns, an IPv6 URL keeps its brackets, port and path, and
// removed rows are gone from the next list.
TEST_F(CtlDaemon, UpsertedRowsAreListedAndRemovedRowsAreGone) {
    const std::string backend_row = "org.example.tab\tTab\\there\ttab.service\t\t0\n";
    const std::string endpoint_row = "org.example.tab:main\torg.example.tab\tWeb\t1\t2\t[::1]\t8443"
                                     "\t\t\t/app\thttps://[::1]:8443/app\t\n";
    run_lines({
        {{"backend", "list"}, {0, backend_header, ""}},
        {{"backend", "upsert", "--backend", "org.example.tab", "--name", "Tab\there", "--unit",
          "tab.service"},
         {0, "", ""}},
        {{"backend", "list"}, {0, backend_header + backend_row, ""}},
        {{"endpoint", "upsert", "--backend", "org.example.tab", "--name", "Web", "--url",
          "https://[::1]:8443/app"},
         {0, "", ""}},
        {{"endpoint", "list"}, {0, endpoint_header + endpoint_row, ""}},
        {{"app", "list", "--backend", "org.example.tab"}, {0, endpoint_header + endpoint_row, ""}},
        {{"endpoint", "remove", "--backend", "org.example.tab", "--port", "8443"}, {0, "", ""}},
        {{"endpoint", "list"}, {0, endpoint_header, ""}},
        {{"backend", "remove", "--backend", "org.example.tab"}, {0, "", ""}},
        {{"backend", "list"}, {0, backend_header, ""}},
    });
}

// A refused command prints the executor's message unchanged and exits with its status.
TEST_F(CtlDaemon, RefusedCommandsPrintTheDaemonsMessageAndStatus) {
    run_lines({
        {{"content-type", "add", "--backend", "b", "--type", "public.md", "--extensions", "md"},
         {1, "", "Backend not registered. Run quernctl backend upsert first.\n"}},
        {{"opener", "upsert", "--frontend-id", "b:main", "--type", "png"},
         {1, "", "Invalid content type.\n"}},
        {{"backend", "remove", "--backend", "org.example.tab"},
         {1, "", "Backend not registered.\n"}},
    });
}

// The container verbs' checks and error paths against the daemon's own registry, and the
// engine's answers when no Docker engine listens in the user's runtime folder.
TEST_F(CtlDaemon, ContainerVerbsCheckTheRegistrationFirst) {
    const std::string owned = "6a1e7c02-0000-4000-8000-00000000000a";
    const std::string attached = "6a1e7c02-0000-4000-8000-00000000000b";
    const std::string not_running =
        "Rootless Docker is not running at unix://" + home.runtime +
        "/docker.sock. Run dockerd-rootless-setuptool.sh install, or systemctl --user start "
        "docker if already configured, then choose Check again.\n";
    run_lines({
        {{"container", "upsert", "--container", owned, "--name", "Owned", "--provider", "docker",
          "--runtime-name", "owned", "--quernhaven-owns-runtime", "true"},
         {0, "", ""}},
        {{"container", "upsert", "--container", attached, "--name", "Attached", "--provider",
          "docker", "--runtime-name", "attached"},
         {0, "", ""}},
        {{"container", "start", "--container", attached},
         {1, "",
          "This container is run outside Quern Haven. Use its container runtime instead.\n"}},
        {{"container", "delete", "--container", owned},
         {1, "",
          "Deleting a container also deletes its volumes and saved settings, and its Dockerfile "
          "if that is in Quern Haven's own folder. Pass --delete-data to delete it.\n"}},
        {{"container", "stop", "--container", "6a1e7c02-0000-4000-8000-0000000000ff"},
         {1, "", "No container is registered with that identifier.\n"}},
        // The identifier in upper case is the same container: its start reaches the engine.
        {{"container", "start", "--container", "6A1E7C02-0000-4000-8000-00000000000A", "--wait"},
         {1, "", not_running}},
        {{"container", "describe", "--container", owned},
         {0, "name: Owned\nstate: unavailable\n", ""}},
    });
}

// An image's recorded registrations replayed against the daemon. This daemon runs systemd
// units, so the third pass (the backend with its portable service file) is refused: apply
// reports it by file and words, and what the first two passes registered is listed.
TEST_F(CtlDaemon, AppliedImageRegistrationsAreListed) {
    std::string root = home.home + "/image";
    run_lines({
        {{"image", "add-endpoint", "--root", root, "--id", "web", "--name", "Web", "--port", "8080",
          "--", "/bin/busybox", "httpd", "-f", "-p", "127.0.0.1:8080"},
         {0, "Added Web to the image.\n", ""}},
        {{"image", "apply", "--root", root},
         {1, "",
          "Portable services require the internal service manager.\nRegistration failed: "
          "org.quernhaven.image.web.quernregistration, backend upsert\n"}},
        {{"log", "list"},
         {0,
          "path\tservice_id\n/var/lib/quernhaven/apps/org.quernhaven.image.web/backend.log\t"
          "org.quernhaven.image.web\n",
          ""}},
    });
    ChildResult listed = quernctl_run(user, {"endpoint", "list"}, env);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(
        listed.out.find("\norg.quernhaven.image.web:main\torg.quernhaven.image.web\tWeb\t2\t"),
        std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("\t/run/user/0/org.quernhaven.image.web\t"), std::string::npos)
        << listed.out;
}

} // namespace
#endif
