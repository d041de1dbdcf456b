// The daemon keeps its decoded registry and its list answers while the file stays the same.
// Whatever another process does to the file is seen by the very next request: one table of
// steps, each done by a real program, each followed by a list from the daemon that keeps them.
#include "common/api_messages.h"
#include "common/registry_file.h"
#include "tests/ctl/quernctl_run_posix.h"
#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

struct Daemon {
    DaemonProcess process;
    std::string socket;
    ::testing::AssertionResult start(const TestUser& user, const TestHome& home,
                                     const std::string& registry, const std::string& socket_path) {
        socket = socket_path;
        if (!daemon_start(
                process, user, home,
                {"--database", registry, "--system-database", "", "--api-socket-path", socket}))
            return ::testing::AssertionFailure() << "fork failed";
        if (!wait_for_socket(socket))
            return ::testing::AssertionFailure() << "no socket; log:\n" << process.log();
        return ::testing::AssertionSuccess();
    }
    // The backend list as "<status>:<message or ids joined by ','>".
    std::string backends() {
        ByteBuffer request;
        EXPECT_TRUE(api_backend_list_encode(request, ApiFilterRequest{""}));
        Bytes answer;
        EXPECT_EQ(exchange(socket, Bytes(request.data, request.data + request.length), answer),
                  Reply::answer);
        ApiBackendListAnswer list;
        std::string error;
        if (!api_backend_list_answer_decode(answer.data(), answer.size(), list, error))
            return error;
        std::string text = std::to_string(list.status) + ":" + list.message;
        for (size_t i = 0; i < list.records.size(); ++i)
            text += (i ? "," : "") + list.records[i].backend_id;
        return text;
    }
};

// A registry image with one backend; ids of one length give files of one size.
void write_image(const std::string& path, const std::string& id) {
    RegistryModel model;
    ASSERT_TRUE(registry_backend_upsert(model, id.c_str(), "N", "", "", false));
    ByteBuffer image;
    std::string error;
    ASSERT_TRUE(registry_encode(model, image, error)) << error;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data), std::streamsize(image.length));
}

struct Step {
    const char* what;
    std::vector<std::string> argv; // run as the daemon's user
    const char* expected;          // the backend list right after it
};

} // namespace

TEST(RegistryFreshBlackBox, EveryChangeOfTheFileIsSeenByTheNextRequest) {
    QH_REQUIRE_TEST_HOME(user, home);
    std::string registry = home.home + "/db/registry.qrwa";
    Daemon kept, other;
    ASSERT_TRUE(kept.start(user, home, registry, home.runtime + "/kept-api"));
    ASSERT_TRUE(other.start(user, home, registry, home.runtime + "/other-api"));
    std::string one = home.home + "/one.qrwa", two = home.home + "/two.qrwa";
    write_image(one, "org.x1");
    write_image(two, "org.x2");
    auto quernctl = [&](const std::string& socket, const std::string& id) {
        return std::vector<std::string>{"QUERNHAVEND_API_SOCKET=" + socket,
                                        "backend",
                                        "upsert",
                                        "--backend",
                                        id,
                                        "--name",
                                        "N"};
    };
    const std::vector<Step> steps = {
        {"another daemon commits", quernctl(other.socket, "org.x0"), "0:org.x0"},
        {"a file of the same size copied onto the same inode",
         {"/bin/cp", one, registry},
         "0:org.x1"},
        {"and another one", {"/bin/cp", two, registry}, "0:org.x2"},
        {"the file truncated",
         {"/usr/bin/truncate", "-s", "0", registry},
         "1:Registry binary has an unsupported header."},
        {"a new file renamed into place", {"/bin/mv", one, registry}, "0:org.x1"},
        {"the registry removed", {"/bin/rm", registry}, "0:"},
        {"this daemon commits again", quernctl(kept.socket, "org.x3"), "0:org.x3"},
    };
    std::string before = kept.backends();
    for (const Step& step : steps) {
        // Let the current state settle so that the daemon keeps it, and ask twice: the second
        // answer comes from what it kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(kept.backends(), before) << step.what;
        EXPECT_EQ(kept.backends(), before) << step.what;
        struct stat old_file {};
        bool existed = stat(registry.c_str(), &old_file) == 0;

        std::vector<std::string> argv = step.argv, env = test_home_environment(user, home);
        if (argv[0].rfind("QUERNHAVEND_API_SOCKET=", 0) == 0) {
            env.push_back(argv[0]);
            argv[0] = build_program("/ctl/quernctl");
        }
        ChildResult done = child_run(argv, env, test_user_identity(user), 20000);
        ASSERT_EQ(done.status, 0) << step.what << ": " << done.err;
        EXPECT_EQ(kept.backends(), step.expected) << step.what;

        struct stat new_file {};
        if (existed && std::string(step.argv[0]) == "/bin/cp") {
            // The hard case: nothing but the times tells the files apart.
            ASSERT_EQ(stat(registry.c_str(), &new_file), 0);
            EXPECT_EQ(new_file.st_ino, old_file.st_ino) << step.what;
            EXPECT_EQ(new_file.st_size, old_file.st_size) << step.what;
        }
        before = step.expected;
    }
}
