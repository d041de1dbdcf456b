// quernctl's container verbs and image commands against the real quernhavend, both run as the
// test user, and the real rootless engine. Containers are made with a raw create request (no
// verb makes one); everything else goes through the quernctl program.
#ifdef QH_HAVE_DAEMON
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/unique_fd.h"
#include "common/value_tree.h"
#include "tests/ctl/quernctl_run_posix.h"
#include "tests/support/docker_engine_posix.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// These numbers go into the request's operation field as they are, so they must stay equal to the
// ones the daemon decodes. A changed number would ask for another operation.
constexpr uint16_t op_list = 0, op_create = 5, op_mount_folder = 13;

// A stream socket may take fewer bytes than it was offered, so the loop moves the pointer on by
// what was written and tries again with the rest. A result of zero or less ends it with false, and
// n of 0 succeeds without a write.
bool write_all(int fd, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        ssize_t wrote = write(fd, bytes, n);
        if (wrote <= 0) return false;
        bytes += wrote;
        n -= static_cast<size_t>(wrote);
    }
    return true;
}

// The counterpart of write_all for an answer that may come in pieces. It returns false when the
// other side closes before n bytes have come, since read then gives 0.
bool read_all(int fd, uint8_t* into, size_t n) {
    while (n > 0) {
        pollfd entry{fd, POLLIN, 0};
        // The 240000 ms limit covers one wait and starts again after each piece, so it bounds the
        // silence between pieces and not the whole answer. Without it a daemon that keeps the
        // connection open but says nothing would hang the test.
        if (poll(&entry, 1, 240000) <= 0) return false;
        ssize_t got = read(fd, into, n);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One frame to the daemon and its answer (empty when the exchange failed). The test runs as
// root, whose container requests the daemon accepts.
std::vector<uint8_t> daemon_exchange(const std::string& socket_path, const ByteBuffer& message) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero, which the copy below includes by taking size() + 1
    // bytes. A path exactly as long as sun_path is therefore refused too.
    if (!fd || socket_path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    uint8_t head[4];
    // A frame is a four-byte length followed by that many bytes, in both directions. The same four
    // bytes of head are used again for the answer's length once the request has been written.
    bytebuf_store_u32(head, static_cast<uint32_t>(message.length));
    if (!write_all(fd.get(), head, 4) ||
        !write_all(fd.get(), reinterpret_cast<const uint8_t*>(message.data), message.length) ||
        !read_all(fd.get(), head, 4))
        return {};
    // An answer of length 0 gives an empty vector, which the caller cannot tell from a failed
    // exchange. In both cases request passes no bytes to the decoder and expects it to succeed.
    std::vector<uint8_t> answer(bytebuf_load_u32(head));
    if (!read_all(fd.get(), answer.data(), answer.size())) return {};
    return answer;
}

// A failed ASSERT returns from this helper alone: the failure is recorded, but the caller goes on
// with an object that lacks the key.
void set_text(ValueNode* object, const char* key, const char* text) {
    ASSERT_TRUE(
        value_object_set(object, key, value_new_data(ValueKind::String, text, std::strlen(text))));
}

std::string text_of(const ValueNode* object, const char* key) {
    ValueText text(object ? value_object_get_string(object, key) : nullptr);
    return text ? text.get() : "<none>";
}

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char may hold, so each character
    // passes through unsigned char first. Digits and hyphens of an identifier stay as they are.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// SetUp finds the engine and makes the user's home, but the test starts the daemon itself, because
// one of them needs extra environment for it. TearDown removes what the test has noted in ids,
// removed and images. A new test must put a resource in the right list, or that resource outlives
// the run.
class ContainerVerbsEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        // A missing engine skips the test, while trouble with the user or home is a failure. In
        // both cases GoogleTest leaves out the test body but still calls TearDown, which then
        // finds daemon at -1 and empty lists.
        if (!docker_engine_get(engine, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_user_get(user, reason)) << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        // image inspect looks at local images and pulls nothing, so debian:trixie is used where it
        // is already present and the engine's own test image otherwise.
        base = docker({"image", "inspect", "debian:trixie"}).status == 0 ? "debian:trixie"
                                                                         : engine.image;
        // start_daemon waits for this path to appear and request connects to it, so it must name
        // the place where a daemon run with env puts its socket.
        socket_path = home.runtime + "/quernhavend-api";
        env = docker_environment(engine, user, home);
    }
    void TearDown() override {
        // The daemon goes first so that it takes no part while its containers are removed. The
        // results of the removals below are ignored, because a test may already have deleted its
        // container.
        stop_daemon();
        for (const std::string& id : ids) {
            // The container goes before its image, so the image is no longer in use when its turn
            // comes. Both names are built from the identifier and must follow the daemon's own
            // naming.
            docker({"rm", "--force", "quernhaven-container-" + id});
            docker({"image", "rm", "--force", "quernhaven/container-" + id + ":latest"});
        }
        for (const std::string& name : removed)
            docker({"rm", "--force", name});
        for (const std::string& image : images)
            docker({"image", "rm", "--force", image});
    }

    void start_daemon(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> daemon_env = env;
        daemon_env.insert(daemon_env.end(), extra.begin(), extra.end());
        std::string log_path = home.root + "/daemon.log";
        // Truncating gives each daemon start an empty log, which log() reads back for failure
        // messages. O_CLOEXEC keeps the test's own descriptor from leaking into the other programs
        // it runs.
        UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        daemon = child_spawn_onto(null.get(), log.get(), log.get(),
                                  {build_program("/daemon/quernhavend")}, daemon_env,
                                  test_user_identity(user));
        struct stat info;
        // The socket file is the sign that the daemon is up. The loop ends as soon as the file
        // exists and sleeps at most 500 times 20 ms, about 10 seconds. The check after it tells a
        // late socket from none at all.
        for (int i = 0; i < 500 && stat(socket_path.c_str(), &info) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(stat(socket_path.c_str(), &info), 0) << "the daemon made no socket";
    }
    void stop_daemon() {
        // daemon is -1 before a start and after a stop, so this can be called at any time. The
        // guard matters: kill with -1 would signal every process the test may signal, and with 0
        // its own process group.
        if (daemon <= 0) return;
        // SIGKILL cannot be caught or ignored, so the waitpid below does not depend on the daemon
        // shutting down in good order. The wait also reaps the child, which would otherwise stay
        // as a zombie.
        kill(daemon, SIGKILL);
        int status = 0;
        waitpid(daemon, &status, 0);
        daemon = -1;
    }

    DockerResult docker(const std::vector<std::string>& args) {
        return docker_command(engine, user, home, args, 240000);
    }
    std::string inspect(const std::string& name, const std::string& format) {
        DockerResult r = docker({"inspect", "--format", format, name});
        // Drops the newlines that end the output: for "running\n" the last other character is at
        // 6, so 7 characters are kept. For empty output npos + 1 wraps to 0 and gives an empty
        // string. A failed inspect becomes "<absent>", which lets a test check that a container is
        // gone.
        return r.status == 0 ? r.out.substr(0, r.out.find_last_not_of('\n') + 1) : "<absent>";
    }
    // quernctl as the user; builds may take a while.
    ChildResult ctl(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {build_program("/ctl/quernctl")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // quernctl gets the same env that start_daemon passes to the daemon, so both work in the
        // same home. Settings given to start_daemon as extra do not reach it.
        return child_run(argv, env, test_user_identity(user), 280000);
    }

    // Wraps the arguments in a container request, sends it and decodes the answer; null args leave
    // the argument text empty. The checks are EXPECT because GoogleTest's ASSERT cannot be used in
    // a function that returns a value, so after a failure the caller still gets an answer and must
    // check its status.
    ApiContainerAnswer request(uint16_t operation, const std::string& id, const ValueNode* args) {
        std::string encoded_args;
        if (args) {
            ByteBuffer encoded;
            EXPECT_TRUE(qrwv_encode(args, encoded));
            // The length is given explicitly because encoded bytes may include a zero, where a
            // plain C string would end.
            encoded_args.assign(encoded.c_str(), encoded.length);
        }
        ByteBuffer message;
        EXPECT_TRUE(api_container_request_encode(message, {operation, 0, id, encoded_args}));
        std::vector<uint8_t> bytes = daemon_exchange(socket_path, message);
        ApiContainerAnswer answer;
        std::string error;
        EXPECT_TRUE(api_container_answer_decode(bytes.data(), bytes.size(), answer, error))
            << error;
        return answer;
    }
    // Creates a container from the Dockerfile; its id (the daemon's first), kept for clean-up.
    std::string create(const std::string& name, const std::string& dockerfile) {
        ValuePtr args(value_new_object());
        set_text(args.get(), "name", name.c_str());
        set_text(args.get(), "dockerfile", dockerfile.c_str());
        // The identifier is empty because the daemon picks it. The answer can come before the
        // image is built, so tests follow up with describe --wait.
        ApiContainerAnswer answer = request(op_create, "", args.get());
        EXPECT_EQ(answer.status, 0u) << answer.message;
        ValuePtr snapshot(qrwv_decode(reinterpret_cast<const uint8_t*>(answer.snapshot.data()),
                                      answer.snapshot.size()));
        const ValueNode* workspaces = value_object_get(snapshot.get(), "workspaces");
        // Each test has a new home, so the one container must be the one just made. A second
        // create in the same test would fail here and would also pick up the first entry's
        // identifier.
        EXPECT_EQ(value_count(workspaces), 1u);
        std::string id = text_of(value_array_at(workspaces, 0), "id");
        // The placeholder is not noted, since TearDown would build names from it that belong to
        // nothing. Callers must check for it before they use the identifier.
        if (id != "<none>") ids.push_back(id);
        return id;
    }
    // The container's summary in a fresh list snapshot (null when it is not there).
    ValuePtr workspace(const std::string& id) {
        ApiContainerAnswer answer = request(op_list, id, nullptr);
        EXPECT_EQ(answer.status, 0u) << answer.message;
        ValuePtr snapshot(qrwv_decode(reinterpret_cast<const uint8_t*>(answer.snapshot.data()),
                                      answer.snapshot.size()));
        const ValueNode* found = value_array_find_by_string(
            value_object_get(snapshot.get(), "workspaces"), "id", id.c_str());
        // found points into the snapshot, which is freed on return, so the caller gets a copy of
        // its own.
        return ValuePtr(found ? value_clone(found) : nullptr);
    }
    std::string log() {
        std::ifstream in(home.root + "/daemon.log");
        // The empty braces are the end iterator. If the file cannot be opened the result is an
        // empty string, which suits its use in failure messages.
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    DockerEngine engine;
    TestUser user;
    TestHome home;
    std::string base, socket_path;
    // ids holds containers made through create, removed the names of containers a test made with
    // docker directly, and images the names of images to delete.
    std::vector<std::string> env, ids, removed, images;
    pid_t daemon = -1;
};

// The steps come after the copy because they may call programs it brings in, such as
// /usr/local/bin/quernctl. They are appended as they stand, so each must be a whole line with its
// newline.
std::string support_dockerfile(const std::string& base, const std::string& steps = "") {
    return "FROM " + base + "\nCOPY --from=quernhaven/support /quernhaven-rootfs/ /\n" + steps;
}

} // namespace

TEST_F(ContainerVerbsEngine, VerbsDriveAManagedContainerThroughItsLife) {
    start_daemon();
    std::string id = create("Demo", support_dockerfile(base));
    ASSERT_NE(id, "<none>");
    const std::string name = "quernhaven-container-" + id;

    // describe --wait follows the build to its end; the identifier is matched in any case. A
    // self-modifying container shows its project folder as its one mount.
    ChildResult described = ctl({"container", "describe", "--container", upper(id), "--wait"});
    EXPECT_EQ(described.status, 0) << described.err << log();
    ValuePtr summary = workspace(id);
    ASSERT_NE(summary, nullptr);
    // The daemon chooses the build folder, so the expected mount line is put together from the
    // path it reports.
    const std::string context = text_of(summary.get(), "buildContextPath");
    EXPECT_EQ(described.out,
              "name: Demo\nstate: running\nmount: " + context + ":/var/lib/quernhaven/project\n");
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");

    // runtime is the state the engine itself must report after the step. This shows whether the
    // verb acted on the container, and not just what quernctl printed.
    struct Step {
        std::vector<std::string> arguments;
        int status;
        std::string out, err, runtime;
    };
    const std::string warning =
        "Deleting a container also deletes its volumes and saved settings, and its Dockerfile if "
        "that is in Quern Haven's own folder. Pass --delete-data to delete it.\n";
    // The steps share one container and each starts from the state the last one left, so their
    // order matters. The start step has no --wait, yet the engine must report "running" right
    // after it. The last three are refused and must leave the container running.
    const std::vector<Step> steps = {
        {{"stop", "--container", upper(id), "--wait"},
         0,
         "name: Demo\nstate: stopped\n",
         "",
         "exited"},
        {{"start", "--container", id}, 0, "", "", "running"},
        {{"delete", "--container", id}, 1, "", warning, "running"},
        {{"delete", "--container", id, "--wait"}, 1, "", "Unknown argument: --wait\n", "running"},
        {{"start", "--container", "00000000-0000-4000-8000-00000000abcd"},
         1,
         "",
         "No container is registered with that identifier.\n",
         "running"},
    };
    for (const Step& step : steps) {
        std::vector<std::string> arguments = {"container"};
        arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
        // The first and last arguments are enough to tell the steps apart: the two refused deletes
        // show as "delete" with the identifier and "delete --wait".
        SCOPED_TRACE(step.arguments[0] + " " + step.arguments.back());
        ChildResult run = ctl(arguments);
        EXPECT_EQ(run.status, step.status);
        EXPECT_EQ(run.out, step.out);
        EXPECT_EQ(run.err, step.err);
        EXPECT_EQ(inspect(name, "{{.State.Status}}"), step.runtime);
    }

    ChildResult deleted = ctl({"container", "delete", "--container", upper(id), "--delete-data"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out + deleted.err, "");
    EXPECT_EQ(inspect(name, "{{.Id}}"), "<absent>");
    // The engine no longer has the container at this point; this checks that its registration went
    // with it.
    described = ctl({"container", "describe", "--container", id});
    EXPECT_EQ(described.status, 1);
    EXPECT_EQ(described.err, "No container is registered with that identifier.\n");
}

TEST_F(ContainerVerbsEngine, DescribeShowsAMountedFolderPortsAndEnvironmentNames) {
    start_daemon();
    std::string id = create("Configured", support_dockerfile(base));
    ASSERT_NE(id, "<none>");
    // The build must be over before the settings change. The running container is then one made
    // without them, which is why "needs rebuild: yes" is expected below.
    ChildResult built = ctl({"container", "describe", "--container", id, "--wait"});
    ASSERT_EQ(built.status, 0) << built.out << built.err << log();
    ValuePtr summary = workspace(id);
    ASSERT_NE(summary, nullptr);
    const std::string context = text_of(summary.get(), "buildContextPath");

    // A mounted folder, a published port and an environment value: describe shows the value's
    // name only, and that the container needs a rebuild to take them.
    const std::string folder = home.root + "/u/My Project";
    fs::create_directories(folder);
    ValuePtr mount(value_new_object());
    set_text(mount.get(), "hostPath", folder.c_str());
    ApiContainerAnswer mounted = request(op_mount_folder, id, mount.get());
    // This exact message skips the test, because the engine lacks the operation. Any other failure
    // falls through to the check below and is reported.
    if (mounted.status != 0 &&
        mounted.message == "This container operation is not supported on this server.")
        GTEST_SKIP() << "this engine runs no mountFolder";
    EXPECT_EQ(mounted.status, 0u) << mounted.message;
    // No --name is passed, and describe must still print "Configured": an upsert of a registered
    // container keeps what it is not told to change.
    ChildResult configured = ctl({"container", "upsert", "--container", id, "--publish", "18080:80",
                                  "--env", "SECRET=hidden-value"});
    EXPECT_EQ(configured.status, 0) << configured.err;
    EXPECT_EQ(configured.err, "");
    ChildResult described = ctl({"container", "describe", "--container", id});
    EXPECT_EQ(described.status, 0) << described.err;
    // Comparing the whole output fixes the order of the lines and also proves that "hidden-value"
    // is not printed anywhere.
    EXPECT_EQ(described.out, "name: Configured\nstate: running\nmount: " + context +
                                 ":/var/lib/quernhaven/project\nmount: " + folder +
                                 ":/workspaces/mounts/my-project\nport: 18080:80\nenv: SECRET\n"
                                 "needs rebuild: yes\n");
}

TEST_F(ContainerVerbsEngine, StartWaitReportsAFailedBuild) {
    start_daemon();
    // The step prints a marker and then fails, so the build ends in an error with a known word in
    // its log.
    std::string id = create("Broken", support_dockerfile(base, "RUN echo cannot-build && false\n"));
    ASSERT_NE(id, "<none>");
    // The first build fails on its own; start builds again and --wait reports that build.
    ChildResult first = ctl({"container", "describe", "--container", id, "--wait"});
    EXPECT_EQ(first.status, 1) << first.out << first.err << log();
    ChildResult started = ctl({"container", "start", "--container", id, "--wait"});
    EXPECT_EQ(started.status, 1) << log();
    EXPECT_EQ(started.err, "The container operation failed.\n");
    // The log line carries the build's output, on lines of its own after the first.
    const std::string head = "name: Broken\nstate: absent\nbuild: failed\n"
                             "detail: The container build failed.\nlog: ";
    // The engine's own build output varies, so the fixed opening is compared exactly and the log
    // is searched for the marker. If the output is shorter than head, substr returns what there is
    // and the comparison fails.
    EXPECT_EQ(started.out.substr(0, head.size()), head) << started.out;
    EXPECT_NE(started.out.find("cannot-build"), std::string::npos) << started.out;
}

TEST_F(ContainerVerbsEngine, AContainerRunOutsideIsLeftToItsRuntime) {
    start_daemon();
    const std::string name = docker_unique_name("qh-ctl-outside");
    // Noted before the container is made, so TearDown removes it even if a later assertion ends
    // the test.
    removed.push_back(name);
    // Created but not started, so its state is "created" and a start that got through to the
    // engine would show as a different state.
    ASSERT_EQ(docker({"create", "--name", name, engine.image, "sleep", "600"}).status, 0);
    const std::string id = "5e1f0c2a-7b3d-4e8f-9a01-0000000ab12c";
    ChildResult registered = ctl({"container", "upsert", "--container", id, "--name", "Outside",
                                  "--provider", "docker", "--runtime-name", name});
    ASSERT_EQ(registered.status, 0) << registered.err;
    // delete is given without --delete-data and must still print the message about outside
    // containers, so that check has to come before the warning about lost data.
    for (const char* verb : {"start", "rebuild", "delete"}) {
        SCOPED_TRACE(verb);
        ChildResult run = ctl({"container", verb, "--container", upper(id)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "This container is run outside Quern Haven. Use its container runtime "
                           "instead.\n");
    }
    // Nothing reached the engine: the container was never started.
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "created");
    // The refused delete must leave the registration in place as well.
    EXPECT_NE(workspace(id), nullptr);
}

TEST_F(ContainerVerbsEngine, SupportImageIsBuiltOnceThenUpToDate) {
    // An image name of this test's own, so no other test's support image counts.
    const std::string support = docker_unique_name("quernhaven-test/ctl-support");
    images.push_back(support);
    start_daemon({"QUERN_HAVEN_CONTAINER_SUPPORT_IMAGE=" + support});
    ChildResult first = ctl({"container", "support-image", "--provider", "docker"});
    // The message names quernhaven/support although the daemon was given another image name. The
    // inspect below looks for that other name, which shows that the setting took effect.
    EXPECT_EQ(first.out, "Built quernhaven/support.\n") << first.err << log();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(docker({"image", "inspect", support}).status, 0);
    ChildResult second = ctl({"container", "support-image", "--provider", "docker"});
    EXPECT_EQ(second.out, "quernhaven/support is up to date.\n") << second.err;
    EXPECT_EQ(second.status, 0);
}

TEST_F(ContainerVerbsEngine, ImageCommandsRegisterTheirAppsWhenTheContainerStarts) {
    start_daemon();
    const std::string steps =
        "RUN mkdir -p /srv && echo served-from-the-image > /srv/index.html\n"
        "RUN /usr/local/bin/quernctl image add-endpoint --id web --name Web --port 8080 "
        "--start eager -- /bin/busybox httpd -f -p 127.0.0.1:8080 -h /srv\n"
        "RUN /usr/local/bin/quernctl image add-command --id hello --name 'Say hello' "
        "--working-directory /tmp -- /bin/echo 'hello there'\n";
    std::string id = create("Apps", support_dockerfile(base, steps));
    ASSERT_NE(id, "<none>");
    const std::string name = "quernhaven-container-" + id;
    ChildResult built = ctl({"container", "describe", "--container", id, "--wait"});
    ASSERT_EQ(built.status, 0) << built.out << built.err << log();

    // Our init ran `quernctl image apply`: the daemon inside has the backend and its endpoint.
    DockerResult endpoints;
    // A finished build does not mean the apps are registered yet, so the list is asked for up to
    // 100 times with 200 ms between. When the time runs out the check below fails and prints the
    // last output with the container's log.
    for (int attempt = 0; attempt < 100; attempt++) {
        endpoints = docker({"exec", name, "/usr/local/bin/quernctl", "endpoint", "list"});
        if (endpoints.out.find("org.quernhaven.image.web:main\t") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The newline in front pins the match to the start of a row, so the text cannot match in the
    // middle of another one.
    EXPECT_NE(endpoints.out.find("\norg.quernhaven.image.web:main\torg.quernhaven.image.web\tWeb"),
              std::string::npos)
        << endpoints.out << endpoints.err << docker({"logs", name}).out;
    // Its server was registered from its service file and runs under the daemon inside.
    DockerResult backends = docker({"exec", name, "/usr/local/bin/quernctl", "backend", "list"});
    EXPECT_NE(backends.out.find("\norg.quernhaven.image.web\tWeb\t\t/var/lib/quernhaven/services/"
                                "org.quernhaven.image.web.quernservice\t1\n"),
              std::string::npos)
        << backends.out << backends.err << docker({"logs", name}).err;
    DockerResult served;
    // A registered server may not be listening yet, so a failed fetch is tried again in the same
    // way.
    for (int attempt = 0; attempt < 100; attempt++) {
        served = docker({"exec", name, "/bin/busybox", "wget", "-q", "-O", "-",
                         "http://127.0.0.1:8080/index.html"});
        if (served.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(served.out, "served-from-the-image\n") << served.err;
    DockerResult listed =
        docker({"exec", name, "/usr/local/bin/quernctl", "image", "list-commands"});
    // The whole output is this one row, so the web endpoint is not listed as a command. "hello
    // there" keeps its space inside one tab-separated field, which shows that it was stored as one
    // argument.
    EXPECT_EQ(listed.out, "1\thello\tSay hello\t/tmp\troot\t\t/bin/echo\thello there\n");

    // The host's detail record lists the command, and its internal command runs it.
    ValuePtr summary = workspace(id);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(text_of(value_object_get(summary.get(), "quernHavenSupport"), "status"), "available");
    // commands and command point into the tree that summary owns. They must not be used after the
    // loop further down assigns a new summary.
    const ValueNode* commands = value_object_get(summary.get(), "commands");
    ASSERT_EQ(value_count(commands), 1u) << log();
    const ValueNode* command = value_array_at(commands, 0);
    EXPECT_EQ(text_of(command, "id"), "hello");
    EXPECT_EQ(text_of(command, "displayName"), "Say hello");
    // The working directory /tmp becomes a cd, and the argument with a space is quoted again so
    // that a shell reads it as one word.
    EXPECT_EQ(text_of(command, "internalCommand"), "cd /tmp && exec /bin/echo 'hello there'");
    std::string shell = text_of(command, "shellCommand");
    EXPECT_NE(shell.find(name), std::string::npos) << shell;
    EXPECT_EQ(text_of(command, "containerCommand"), shell);
    DockerResult ran =
        docker({"exec", name, "/bin/sh", "-lc", text_of(command, "internalCommand")});
    EXPECT_EQ(ran.out, "hello there\n") << ran.err;

#if __has_include("daemon/container_apps.h")
    // The app shows running with a host socket, and its server answers through that socket.
    // (A daemon built without app discovery shows no apps at all.)
    std::string external;
    // Each round takes a fresh snapshot and looks the app up again, because its state changes
    // while its server starts. The loop ends once external is filled, and the first round does not
    // sleep.
    for (int attempt = 0; attempt < 100 && external.empty(); attempt++) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        summary = workspace(id);
        const ValueNode* app = value_array_find_by_string(value_object_get(summary.get(), "apps"),
                                                          "serviceID", "org.quernhaven.image.web");
        const ValueNode* running = value_object_get(app, "isRunning");
        if (running && running->kind == ValueKind::Bool && running->flag)
            external = text_of(app, "externalSocketPath");
    }
    ASSERT_EQ(external.substr(0, 1), "/") << log();
    // curl connects to the socket file, so the host "app" in the address is not looked up. It runs
    // as the test user, who must be able to open the socket, and its 20 second limit ends before
    // the 30000 ms given to child_run.
    ChildResult page = child_run({"/usr/bin/curl", "--silent", "--max-time", "20", "--unix-socket",
                                  external, "http://app/index.html"},
                                 env, test_user_identity(user), 30000);
    EXPECT_EQ(page.out, "served-from-the-image\n") << page.err;
#endif
}

#endif
