// The whole container lifecycle through the real quernhavend, run as the test user against the
// real rootless engine: message 35 sent by the frame client program, answers checked in the reply
// and with `docker inspect`, registry resources read back with message 28.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/support/docker_engine_posix.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// Operation numbers that request() puts into the container request. They are values on the wire,
// so they are written out one by one; the gaps are numbers these tests do not send.
enum Operation : uint16_t {
    op_list = 0,
    op_check_runtimes = 1,
    op_container_storage = 2,
    op_clean_storage = 3,
    op_create = 5,
    op_duplicate = 6,
    op_rename = 8,
    op_start = 9,
    op_stop = 10,
    op_restart = 11,
    op_delete = 12,
    op_update_resources = 18,
    op_rebuild = 19,
    op_support_image = 29,
};

// Copies the bytes out, so the result stays valid after the ByteBuffer it came from is gone.
Bytes bytes_of(const ByteBuffer& b) {
    return Bytes(b.data, b.data + b.length);
}

// Arguments of a request: text members and integer members.
struct Arguments {
    // The three vectors keep this order because the tests fill them by position: {{texts},
    // {numbers}, {lists}}. A call with numbers alone therefore starts with an empty pair of
    // braces.
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, int64_t>> numbers;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists; // arrays of texts
};

// Packs the arguments into one object, with texts first, then numbers, then lists. Without any
// arguments it still encodes an object, just one without members, so a request made with the
// default Arguments carries a readable document.
std::string encode(const Arguments& arguments) {
    ValuePtr object(value_new_object());
    for (const auto& [key, text] : arguments.texts)
        value_object_set(object.get(), key.c_str(),
                         value_new_data(ValueKind::String, text.data(), text.size()));
    for (const auto& [key, number] : arguments.numbers)
        value_object_set_int(object.get(), key.c_str(), number);
    for (const auto& [key, items] : arguments.lists) {
        ValueNode* list = value_new_array();
        for (const std::string& item : items)
            value_array_push(list, value_new_data(ValueKind::String, item.data(), item.size()));
        value_object_set(object.get(), key.c_str(), list);
    }
    // The encoding is binary and may hold zero bytes, so the string is built from the pointer and
    // the length; stopping at the first zero would cut it short.
    ByteBuffer encoded;
    EXPECT_TRUE(qrwv_encode(object.get(), encoded));
    return std::string(encoded.c_str(), encoded.length);
}

// The caller owns the tree. Nodes that value_object_get and workspace_in hand out point into it,
// so the ValuePtr has to outlive them.
ValuePtr decode(const std::string& bytes) {
    return ValuePtr(qrwv_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string text_of(const ValueNode* object, const char* key) {
    ValueText text(value_object_get_string(object, key));
    return text ? text.get() : "<none>";
}

// One decoded answer. The result and snapshot trees stay null when the answer carried none, so
// tests check them before reading. A workspace looked up in the snapshot is valid just as long as
// this reply lives.
struct ContainerReply {
    bool answered = false;
    ApiContainerAnswer answer;
    ValuePtr result, snapshot;
};

// The workspace of the container in a snapshot, or null.
const ValueNode* workspace_in(const ValueNode* snapshot, const std::string& id) {
    // The returned node belongs to the snapshot; nothing is copied.
    const ValueNode* list = value_object_get(snapshot, "workspaces");
    return value_array_find_by_string(list, "id", id.c_str());
}

// Gives each test its own fixture object with a fresh home and a daemon running in it, while the
// engine is shared and outlives the test. Whatever a test makes on that engine has to be noted in
// ids or attached, because TearDown works from those two lists.
class LifecycleEngine : public ::testing::Test {
  protected:
    // A missing engine skips the test, while a missing user or home fails it. The images are
    // settled before the daemon starts, so its first build already finds them under the expected
    // names.
    void SetUp() override {
        std::string reason;
        if (!docker_engine_get(engine, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(test_user_get(user, reason)) << reason;
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;
        // The default base image where the engine has it, else the engine's own small image.
        base = docker({"image", "inspect", "debian:trixie"}).status == 0 ? "debian:trixie"
                                                                         : engine.image;
        // The data-copy image of duplicates; the engine's small image stands in for it.
        if (docker({"image", "inspect", "alpine:3.22"}).status != 0) {
            // The tag is set just where the name is missing, so a real alpine image already on the
            // engine keeps its name.
            ASSERT_EQ(docker({"tag", engine.image, "alpine:3.22"}).status, 0);
        }
        // Both paths have to be set before start_daemon: it waits on this socket, and folder_of
        // later derives the container folders from state_home.
        socket = home.runtime + "/quernhavend-api";
        state_home = home.home + "/.local/state/quernhaven";
        ASSERT_TRUE(start_daemon()) << daemon.log();
    }
    // GoogleTest runs this after a skipped or failed SetUp too, so the daemon may not have been
    // started and its pid is tested before it is stopped.
    void TearDown() override {
        // No job of the daemon may make a container after the clean-up.
        if (daemon.pid > 0 && daemon.running()) stop_daemon();
        // Containers go first, since Docker refuses to remove a volume that a container still
        // uses. They are looked up by label and not by name, which also finds one that was left
        // under a "-replaced-" name.
        for (const std::string& id : ids) {
            DockerResult listed = docker(
                {"ps", "--all", "--quiet", "--filter", "label=org.quernhaven.container-id=" + id});
            std::istringstream lines(listed.out);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty()) docker({"rm", "--force", line});
            // Docker's name filter matches part of a name, so "quernhaven-" plus the container id
            // finds the volumes whose names go on with a data id.
            DockerResult volumes =
                docker({"volume", "ls", "--quiet", "--filter", "name=quernhaven-" + id});
            std::istringstream names(volumes.out);
            for (std::string line; std::getline(names, line);)
                if (!line.empty()) docker({"volume", "rm", "--force", line});
            docker({"image", "rm", "--force", "quernhaven/container-" + id + ":latest"});
        }
        // These containers were run by the test itself and do not carry the daemon's label, so
        // they are removed by the name the test gave them.
        for (const std::string& name : attached)
            docker({"rm", "--force", name});
    }

    // The engine's environment: its socket in QUERN_HAVEN_DOCKER_HOST, Debian's client first
    // unless another PATH is given.
    bool start_daemon(const std::string& path = "", const std::vector<std::string>& extra = {}) {
        // Starts the daemon as the test user and returns once its socket is ready. It can be
        // called again after stop_daemon: the home stays the same, so the new process meets the
        // state the old one left.
        std::string binary = build_path("daemon/quernhavend");
        std::vector<std::string> env = docker_environment(engine, user, home);
        // rfind with position 0 matches at the start of the entry and nowhere else, so a variable
        // that merely contains "PATH=" in its name or value is left alone.
        for (std::string& entry : env)
            if (!path.empty() && entry.rfind("PATH=", 0) == 0) entry = "PATH=" + path;
        env.insert(env.end(), extra.begin(), extra.end());
        if (!daemon_spawn(daemon, user, home, env, [&] {
                execl(binary.c_str(), binary.c_str(), "--system-database", "", nullptr);
            }))
            return false;
        // A spawned process is not yet a listening one. Tests send a frame right after this
        // returns, so success means the socket is there.
        return wait_for_socket(socket);
    }

    // Runs the client as the same user and with the same home as the daemon, so the test looks at
    // the engine the daemon works on.
    DockerResult docker(const std::vector<std::string>& args) {
        return docker_command(engine, user, home, args, 240000);
    }
    // Cuts the newlines at the end: for "running\n" the last other character is at index 6, so 7
    // characters are kept. Output of newlines alone gives npos + 1, which is 0, and so an empty
    // text. A failed command reads as "<absent>", which the deletion checks compare with.
    std::string inspect(const std::string& name, const std::string& format) {
        DockerResult r = docker({"inspect", "--format", format, name});
        return r.status == 0 ? r.out.substr(0, r.out.find_last_not_of('\n') + 1) : "<absent>";
    }

    // One frame through the frame client, run as the daemon's own user.
    Bytes frame(const Bytes& message) {
        // One file name is reused for all messages, so frames have to be sent one after the other.
        std::string file = home.root + "/message.bin";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the client reads it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(message.data()),
                   static_cast<std::streamsize>(message.size()));
        // The test process writes the file but the client runs as another user, who needs the read
        // permission.
        chmod(file.c_str(), 0644);
        ChildResult run = child_run({build_path("tests/tools/api_frame_client_posix"), "--timeout",
                                     "240", socket, "@" + file},
                                    test_home_environment(user, home),
                                    ChildIdentity{true, user.uid, user.gid}, 250000);
        // A failed client is reported here but does not end the test; the hex line is then
        // probably missing and the decoding in the caller fails as well.
        EXPECT_EQ(run.status, 0) << run.out << run.err << daemon.log();
        // The client prints a heading line and then the answer as hex. The heading is read just to
        // get past it.
        std::istringstream lines(run.out);
        std::string head, hex;
        std::getline(lines, head);
        std::getline(lines, hex);
        return hex_bytes(hex.c_str());
    }

    // The common path of all container operations: encode, send, decode. It checks that an answer
    // came and can be read but leaves the status to ok() and refusal(), because a refusal is a
    // well-formed answer too.
    ContainerReply request(uint16_t operation, const std::string& id,
                           const Arguments& arguments = {}) {
        ByteBuffer message;
        EXPECT_TRUE(api_container_request_encode(message, {operation, 0, id, encode(arguments)}));
        Bytes answer = frame(bytes_of(message));
        ContainerReply reply;
        std::string error;
        reply.answered =
            api_container_answer_decode(answer.data(), answer.size(), reply.answer, error);
        EXPECT_TRUE(reply.answered) << error;
        // Empty bytes mean that the operation sent no such document. They are not decoded, and the
        // pointer stays null.
        if (!reply.answer.result.empty()) reply.result = decode(reply.answer.result);
        if (!reply.answer.snapshot.empty()) reply.snapshot = decode(reply.answer.snapshot);
        return reply;
    }
    // An operation that must succeed; its reply.
    ContainerReply ok(uint16_t operation, const std::string& id, const Arguments& arguments = {}) {
        // A wrong status is reported without stopping the test, and the reply is returned all the
        // same. Tests that go on to read its result or snapshot therefore check for null first.
        ContainerReply reply = request(operation, id, arguments);
        EXPECT_EQ(reply.answer.status, 0u) << operation << ": " << reply.answer.message;
        return reply;
    }
    // Expects status 1 and returns the message, so the caller can compare the words a user would
    // see.
    std::string refusal(uint16_t operation, const std::string& id,
                        const Arguments& arguments = {}) {
        ContainerReply reply = request(operation, id, arguments);
        EXPECT_EQ(reply.answer.status, 1u) << operation;
        return reply.answer.message;
    }

    // Creates a container; its id, remembered for the clean-up.
    std::string create(const Arguments& arguments) {
        // The new id is found by comparing two snapshots, one from before the create and one from
        // its answer: with {A} before and {A, B} after, it is B. Another create between the two
        // would make the choice ambiguous.
        std::set<std::string> before = workspace_ids(ok(op_list, "").snapshot.get());
        ContainerReply reply = ok(op_create, "", arguments);
        if (!reply.snapshot) return "";
        for (const std::string& id : workspace_ids(reply.snapshot.get()))
            if (!before.count(id)) {
                // Noted before anything else is checked, so the container is cleaned up even when
                // the test fails later.
                ids.push_back(id);
                const ValueNode* workspace = workspace_in(reply.snapshot.get(), id);
                // Create answers while the build job is still running, so the first state shown is
                // "creating". Tests call wait_built before they look at the runtime container.
                EXPECT_EQ(text_of(workspace, "state"), "creating");
                return id;
            }
        ADD_FAILURE() << "the snapshot shows no new container";
        return "";
    }
    std::set<std::string> workspace_ids(const ValueNode* snapshot) {
        std::set<std::string> out;
        const ValueNode* list = value_object_get(snapshot, "workspaces");
        for (uint64_t i = 0; i < value_count(list); i++)
            out.insert(text_of(value_array_at(list, i), "id"));
        return out;
    }

    // Waits for the build job to end; the container's state document.
    ValuePtr wait_built(const std::string& id) {
        // Polls the state document until transientState is gone. That happens after a failed build
        // as well as a good one, so the caller still has to check lastError.
        auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (std::chrono::steady_clock::now() < end) {
            ValuePtr state = container_state(id);
            if (!state || !value_object_get(state.get(), "transientState")) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << "the build of " << id << " did not end";
        return nullptr;
    }

    // A registry resource by message 28 ("" when there is none).
    std::string resource(const std::string& key) {
        // Reads the registry through the daemon, as a client would, and not from files on disk.
        // The status must be 0 even for a key without a value.
        ByteBuffer message;
        EXPECT_TRUE(api_resource_get_encode(message, {key, ""}));
        Bytes answer = frame(bytes_of(message));
        ApiCommandAnswer decoded;
        std::string error;
        EXPECT_TRUE(api_command_answer_decode(answer.data(), answer.size(), decoded, error));
        EXPECT_EQ(decoded.status, 0u) << decoded.message;
        return decoded.output;
    }
    // The states of the containers share one document, keyed by container id. An id without an
    // entry gives an empty object, so callers can ask for members without testing for null.
    ValuePtr container_state(const std::string& id) {
        std::string bytes = resource("containers/state");
        ValuePtr all = bytes.empty() ? ValuePtr(value_new_object()) : decode(bytes);
        const ValueNode* entry = all ? value_object_get(all.get(), id.c_str()) : nullptr;
        // The entry lives inside the whole document, which is freed on return, so it is cloned.
        return ValuePtr(entry ? value_clone(entry) : value_new_object());
    }
    // Unlike container_state, this gives null when there is no such resource, so tests check the
    // pointer before they use it.
    ValuePtr configuration(const std::string& id) {
        std::string bytes = resource("containers/" + id + "/configuration");
        return bytes.empty() ? nullptr : decode(bytes);
    }
    // The registered containers, managed and attached alike. Tests use the list to see that a
    // refused create leaves no record and that a delete removes it.
    std::vector<ApiContainerRecord> records() {
        ByteBuffer message;
        EXPECT_TRUE(api_container_list_encode(message, {""}));
        Bytes answer = frame(bytes_of(message));
        ApiContainerListAnswer decoded;
        std::string error;
        EXPECT_TRUE(api_container_list_answer_decode(answer.data(), answer.size(), decoded, error));
        return decoded.records;
    }

    // SIGKILL cannot be caught, so the daemon gets no chance to finish a job or save anything; the
    // recovery test depends on that. The expected exit value is 128 + 9 = 137.
    void stop_daemon() {
        kill(daemon.pid, SIGKILL);
        EXPECT_EQ(daemon.wait_exit(30000), 128 + SIGKILL);
        // Forgetting the pid keeps TearDown from signalling a process that is gone, and
        // start_daemon can fill the same object again.
        daemon.pid = -1;
        daemon.exit_status = -1;
    }

    // Follows state_home, so a test that moves the daemon's home has to change that field before
    // it asks for a folder.
    std::string folder_of(const std::string& id) { return state_home + "/containers/" + id; }
    static std::string runtime_of(const std::string& id) { return "quernhaven-container-" + id; }

    DockerEngine engine;
    TestUser user;
    TestHome home;
    DaemonProcess daemon;
    // base is the image name written after FROM: the Debian image where the engine has it, else
    // the engine's own small one.
    std::string socket, state_home, base;
    // ids holds managed containers by id, attached holds runtime names. A test that gets a
    // container without create() adds it here by hand.
    std::vector<std::string> ids, attached;
};

} // namespace

TEST_F(LifecycleEngine, ManagedContainerFromCreateToDelete) {
    // This Dockerfile has the support COPY line but no ENTRYPOINT, so the test can see that the
    // daemon adds just what is missing.
    const std::string dockerfile =
        "FROM " + base + "\nCOPY --from=quernhaven/support /quernhaven-rootfs/ /\nVOLUME /data\n";
    std::string id = create({{{"name", "Demo"}, {"dockerfile", dockerfile}}, {}});
    ASSERT_FALSE(id.empty());
    ValuePtr state = wait_built(id);
    ASSERT_NE(state, nullptr);
    // A finished build removes its progress entry, whereas a failed one leaves it with the phase
    // "failed".
    EXPECT_EQ(value_object_get(state.get(), "buildProgress"), nullptr) << daemon.log();
    EXPECT_EQ(text_of(state.get(), "lastError"), "");

    // The runtime container as the build made it.
    const std::string name = runtime_of(id);
    EXPECT_EQ(inspect(name, "{{index .Config.Labels \"org.quernhaven.container-id\"}}"), id);
    EXPECT_EQ(inspect(name, "{{.HostConfig.Init}} {{.Config.StopTimeout}} {{.State.Status}}"),
              "true 30 running");
    // The support lines were completed at create: our init is the entry point.
    std::ifstream saved(folder_of(id) + "/BuildContext/Dockerfile");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string saved_text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(saved_text,
              dockerfile + "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n");
    EXPECT_EQ(inspect(name, "{{json .Config.Entrypoint}}"),
              "[\"/usr/local/bin/quernhaven-container-init\"]");
    ValuePtr config = configuration(id);
    ASSERT_NE(config, nullptr);
    // The VOLUME line of the Dockerfile becomes the first entry of persistentData. Its id is part
    // of the Docker volume name, in the form quernhaven-<container>-<data>.
    const ValueNode* data = value_array_at(value_object_get(config.get(), "persistentData"), 0);
    ASSERT_NE(data, nullptr);
    const std::string data_id = text_of(data, "id");
    const std::string volume = "quernhaven-" + id + "-" + data_id;
    // The project folder of a self-modifying container, then the persistent volume.
    EXPECT_EQ(inspect(name, "{{range .Mounts}}{{.Type}} {{.Name}} {{.Destination}};{{end}}"),
              "bind  /var/lib/quernhaven/project;volume " + volume + " /data;");
    // This marker file is read again after the rebuild and in the duplicate, where it shows that
    // the data came along.
    ASSERT_EQ(docker({"exec", name, "/bin/sh", "-c", "echo kept > /data/f"}).status, 0);

    // stop, start, restart: the runtime state follows.
    struct Step {
        // One state under two words: status is what Docker reports, shown is what the snapshot
        // says, so a stopped container is "exited" in one and "stopped" in the other.
        Operation operation;
        const char* status;
        const char* shown;
    };
    for (const Step& step :
         {Step{op_stop, "exited", "stopped"}, Step{op_start, "running", "running"},
          Step{op_restart, "running", "running"}}) {
        // Docker is asked right after the answer without any waiting, so these operations must be
        // finished when they reply. Create and rebuild differ: they answer while their job runs.
        ContainerReply reply = ok(step.operation, id);
        EXPECT_EQ(inspect(name, "{{.State.Status}}"), step.status) << step.operation;
        ASSERT_NE(reply.snapshot, nullptr);
        EXPECT_EQ(text_of(workspace_in(reply.snapshot.get(), id), "state"), step.shown);
    }

    // New limits land in the record; the rootless engine may refuse to apply them live.
    ContainerReply resized = ok(op_update_resources, id, {{}, {{"cpus", 1}, {"memoryInMB", 512}}});
    ASSERT_NE(resized.result, nullptr);
    const ValueNode* applied = value_object_get(resized.result.get(), "resourcesApplied");
    ASSERT_NE(applied, nullptr);
    // The kind is checked before flag is read, since flag has a meaning just for a Bool.
    ASSERT_EQ(applied->kind, ValueKind::Bool);
    // Either outcome passes, but a limit that was not applied must come with a reason. Docker
    // reports memory in bytes, so 512 MB is expected as 512 << 20 = 536870912.
    if (applied->flag)
        EXPECT_EQ(inspect(name, "{{.HostConfig.Memory}}"), std::to_string(512ll << 20));
    else
        EXPECT_NE(text_of(resized.result.get(), "resourcesDetail"), "<none>");
    // The record must hold the new limits even where the engine did not apply them to the running
    // container.
    std::vector<ApiContainerRecord> listed = records();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].cpus, 1u);
    EXPECT_EQ(listed[0].memory_mb, 512u);

    EXPECT_EQ(refusal(op_rename, id, {{{"name", "two\nlines"}}, {}}),
              "Enter a name of at most 200 characters, on one line.");

    // A rebuild keeps the data of the persistent volume and replaces the container.
    std::string old_runtime_id = inspect(name, "{{.Id}}");
    // The rebuild answers while its job runs. The two refusals below depend on that, so they have
    // to be sent before wait_built.
    ok(op_rebuild, id);
    EXPECT_EQ(refusal(op_rebuild, id), "The container is already rebuilding.");
    EXPECT_EQ(refusal(op_clean_storage, "", {{{"runtimeProviderID", "docker"}}, {}}),
              "Wait for container builds to finish, then try cleanup again.");
    state = wait_built(id);
    EXPECT_EQ(text_of(state.get(), "lastError"), "") << daemon.log();
    // A new Docker id under the same name proves that the container was replaced and not just
    // restarted.
    EXPECT_NE(inspect(name, "{{.Id}}"), old_runtime_id);
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");
    EXPECT_EQ(docker({"exec", name, "cat", "/data/f"}).out, "kept\n");
    config = configuration(id);
    data = value_array_at(value_object_get(config.get(), "persistentData"), 0);
    // The data id has to survive the rebuild: with a new one the volume name would change, and the
    // container would start with an empty /data.
    EXPECT_EQ(text_of(data, "id"), data_id);
    const ValueNode* declared = value_object_get(data, "isDeclared");
    EXPECT_TRUE(declared && declared->kind == ValueKind::Bool && declared->flag);
    // The rebuild reads VOLUME /data again and must match it to the existing entry, not add a
    // second one.
    EXPECT_EQ(value_count(value_object_get(config.get(), "persistentData")), 1u);
    // A container being replaced is parked under the name plus "-replaced-"; none may be left once
    // the rebuild has succeeded.
    EXPECT_EQ(docker({"ps", "--all", "--format", "{{.Names}}"}).out.find(name + "-replaced-"),
              std::string::npos);

    // A duplicate without a name: named after its source, its data starts as the source's.
    ContainerReply duplicated = ok(op_duplicate, id, {{{"runtimeProviderID", "docker"}}, {}});
    ASSERT_NE(duplicated.snapshot, nullptr);
    std::string copy;
    // The reply does not name the copy. The test has two containers by now, so the one that is not
    // the source must be it.
    for (const std::string& other : workspace_ids(duplicated.snapshot.get()))
        if (other != id) copy = other;
    ASSERT_FALSE(copy.empty());
    // The copy did not come from create(), so it is added to the clean-up list here.
    ids.push_back(copy);
    EXPECT_EQ(text_of(workspace_in(duplicated.snapshot.get(), copy), "name"), "Demo (Docker)");
    state = wait_built(copy);
    EXPECT_EQ(text_of(state.get(), "lastError"), "") << daemon.log();
    EXPECT_EQ(docker({"exec", runtime_of(copy), "cat", "/data/f"}).out, "kept\n");
    // The source must be running after its data was copied.
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");

    // Delete leaves nothing of either container behind.
    for (const std::string& gone : {copy, id}) {
        ok(op_delete, gone);
        EXPECT_EQ(inspect(runtime_of(gone), "{{.Id}}"), "<absent>");
        // docker image inspect fails for an unknown image, so a status other than 0 means that the
        // tag is gone.
        EXPECT_NE(docker({"image", "inspect", "quernhaven/container-" + gone + ":latest"}).status,
                  0);
        EXPECT_EQ(docker({"volume", "ls", "--quiet", "--filter", "name=quernhaven-" + gone}).out,
                  "");
        EXPECT_FALSE(fs::exists(folder_of(gone)));
        EXPECT_TRUE(resource("containers/" + gone + "/configuration").empty());
        EXPECT_EQ(value_count(container_state(gone).get()), 0u);
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(LifecycleEngine, DefaultDockerfileFailedRebuildAndRemovedRuntime) {
    // With a base image in place of a Dockerfile, the daemon writes the Dockerfile itself, with
    // both support lines in it.
    std::string id = create({{{"name", "Plain"}, {"baseImage", base}}, {}});
    ASSERT_FALSE(id.empty());
    const std::string dockerfile = folder_of(id) + "/BuildContext/Dockerfile";
    std::ifstream written(dockerfile);
    std::string text((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(text, "FROM " + base +
                        "\nCOPY --from=quernhaven/support /quernhaven-rootfs/ /\n"
                        "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n");
    ValuePtr state = wait_built(id);
    EXPECT_EQ(text_of(state.get(), "lastError"), "") << daemon.log();
    // The build brought the support image up to date: asked again, nothing is built.
    ContainerReply support = ok(op_support_image, "", {{{"runtimeProviderID", "docker"}}, {}});
    ASSERT_NE(support.result, nullptr);
    const ValueNode* built = value_object_get(support.result.get(), "built");
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->kind, ValueKind::Bool);
    // A flag of 0 says that the image was current and nothing had to be built.
    EXPECT_EQ(built->flag, 0);
    const std::string name = runtime_of(id);
    std::string runtime_id = inspect(name, "{{.Id}}");
    ASSERT_EQ(inspect(name, "{{.State.Status}}"), "running");

    // A build that fails keeps the running container and tells why, with the log kept; only
    // the log's tail goes into the state (a verbose build must not bloat the registry).
    // (The id in each step keeps the engine's build cache from replaying them silently.)
    std::ofstream(dockerfile, std::ios::app)
        << "RUN echo " << id << " && head -c 1000000 /dev/zero | tr '\\0' x | fold -w 100\n"
        << "RUN echo " << id << " && head -c 1000000 /dev/zero | tr '\\0' y | fold -w 100\n"
        << "RUN false\n";
    // The request itself succeeds because it just starts the job; the failure shows later in the
    // state document.
    ok(op_rebuild, id);
    state = wait_built(id);
    const std::string retained = "The image build failed. The existing container was retained. "
                                 "See the container runtime log.\n";
    // Just the start is compared, since the tail of the build log follows this sentence.
    EXPECT_EQ(text_of(state.get(), "lastError").substr(0, retained.size()), retained);
    EXPECT_EQ(text_of(value_object_get(state.get(), "buildProgress"), "phase"), "failed");
    // The same Docker id, still running, shows that the old container was not touched before the
    // new image was ready.
    EXPECT_EQ(inspect(name, "{{.Id}} {{.State.Status}}"), runtime_id + " running");
    std::ifstream log(folder_of(id) + "/build.log");
    std::string log_text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(log_text.find("RUN false"), std::string::npos) << log_text.substr(0, 4096);
    // The bound is 131072 bytes. Each of the two noisy steps prints about a million, so it leaves
    // room for the engine's clipping and still shows that the file holds more than the 65536 bytes
    // allowed in lastError.
    EXPECT_GT(log_text.size(), 2u * 65536); // the engine clips each step of its own
    EXPECT_LE(text_of(state.get(), "lastError").size(), retained.size() + 65536);
    EXPECT_EQ(records().size(), 1u);

    // A start after the runtime container was removed behind our back builds it again.
    std::string fixed = text;
    // Puts back the Dockerfile as the daemon first wrote it; with "RUN false" still in it the next
    // build would fail again.
    std::ofstream(dockerfile, std::ios::trunc) << fixed;
    ASSERT_EQ(docker({"rm", "--force", name}).status, 0);
    // With no runtime container to start, the start turns into a build job, so the state is
    // "creating" and the test has to wait.
    ContainerReply started = ok(op_start, id);
    ASSERT_NE(started.snapshot, nullptr);
    EXPECT_EQ(text_of(workspace_in(started.snapshot.get(), id), "state"), "creating");
    state = wait_built(id);
    EXPECT_EQ(text_of(state.get(), "lastError"), "") << daemon.log();
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");

    // A stopped container is rebuilt into one that is made but not started.
    ok(op_stop, id);
    // Read again, because the build after the removal made a container with another id.
    runtime_id = inspect(name, "{{.Id}}");
    ok(op_rebuild, id);
    state = wait_built(id);
    EXPECT_EQ(text_of(state.get(), "lastError"), "") << daemon.log();
    EXPECT_NE(inspect(name, "{{.Id}}"), runtime_id);
    // "created" is Docker's state for a container that has not been started yet, so the rebuild
    // kept the user's choice to have it stopped.
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "created");
    ok(op_delete, id);
    EXPECT_EQ(inspect(name, "{{.Id}}"), "<absent>");
}

namespace {

// The nine string references of one environment-directory entry.
std::vector<std::string> directory_entry(const Bytes& document, uint32_t index) {
    // Reads one entry behind the 48-byte header. An entry takes 72 bytes, nine pairs of a 32-bit
    // offset and a 32-bit length, so entry 1 starts at 48 + 72 = 120. The offsets count from the
    // start of the document.
    std::vector<std::string> texts;
    if (document.size() < 48) return texts;
    size_t at = 48 + 72 * static_cast<size_t>(index);
    // The loop also ends where the document does, so a short document gives fewer than nine texts.
    // The caller checks the count before it uses an index.
    for (size_t field = 0; field < 9 && at + 8 * field + 8 <= document.size(); field++) {
        uint32_t offset = bytebuf_load_u32(document.data() + at + 8 * field);
        uint32_t length = bytebuf_load_u32(document.data() + at + 8 * field + 4);
        // The sum is made in 64 bits: an offset near the 32-bit limit plus a length would
        // otherwise wrap to a small number and pass the test.
        if (uint64_t(offset) + length > document.size()) return {};
        texts.emplace_back(reinterpret_cast<const char*>(document.data()) + offset, length);
    }
    return texts;
}

} // namespace

TEST_F(LifecycleEngine, AttachedContainerAndTheEnvironmentDirectory) {
    const std::string name = docker_unique_name("qh-attached");
    attached.push_back(name);
    // With --init, sleep is not process 1, so the signal of a stop ends it at once; as process 1
    // it would ignore SIGTERM and Docker would wait before killing it.
    DockerResult made =
        docker({"run", "--detach", "--init", "--name", name, engine.image, "sleep", "600"});
    ASSERT_EQ(made.status, 0) << made.err;
    // A detached run prints the full container id, 64 hex digits and a newline; the cut drops the
    // newline.
    const std::string runtime_id = made.out.substr(0, 64);
    char id_text[40];
    // The process id fills the last twelve hex digits, so test processes running side by side
    // register different ids. The text has 36 characters and fits the buffer with its end mark.
    std::snprintf(id_text, sizeof id_text, "5e1f0c2a-7b3d-4e8f-9a01-%012x",
                  static_cast<unsigned>(getpid()));
    const std::string id = id_text;
    ApiContainerRegistration registration;
    registration.field_mask = 127;
    registration.container_id = id;
    registration.display_name = "Outside";
    registration.provider_id = "docker";
    registration.runtime_name = name;
    ByteBuffer message;
    ASSERT_TRUE(api_container_registration_encode(message, registration));
    Bytes registered = frame(bytes_of(message));
    ASSERT_EQ(answer_status(registered), 0u) << answer_ref(registered, 14);

    // Fetches the environment directory, checks its single entry and returns the state it shows.
    // It uses EXPECT because ASSERT returns without a value, which a lambda that returns a string
    // cannot do; "?" marks a document that could not be read.
    auto directory_state = [&] {
        Bytes document = frame({34, 0});
        EXPECT_GE(document.size(), 48u);
        if (document.size() < 48 || std::memcmp(document.data(), "QHED", 4) != 0) return "?"s;
        EXPECT_EQ(bytebuf_load_u32(document.data() + 12), 1u);
        std::vector<std::string> entry = directory_entry(document, 0);
        EXPECT_EQ(entry.size(), 9u);
        if (entry.size() != 9) return "?"s;
        EXPECT_EQ(entry[0], id);
        EXPECT_EQ(entry[2], "docker");
        EXPECT_EQ(entry[6], engine.host);
        EXPECT_EQ(entry[8], name);
        // For an absent container there is no runtime id to compare, so these two fields are
        // checked just while it exists.
        if (entry[4] != "absent") {
            EXPECT_EQ(entry[3], runtime_id);
            EXPECT_EQ(entry[7], "");
        }
        return entry[4];
    };
    EXPECT_EQ(directory_state(), "running");

    // The daemon's own cached snapshot (message 36) shows it in the web form, once a refresh
    // that began after the registration has ended.
    ValuePtr snapshot;
    // Points into snapshot, which is why that tree is declared outside the loop: a tree local to
    // one attempt would be freed before the checks below.
    const ValueNode* shown = nullptr;
    // The first attempt does not wait, so up to 99 pauses of 200 ms give the refresh almost 20
    // seconds.
    for (int attempt = 0; attempt < 100 && !shown; attempt++) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Bytes cached = frame({36, 0});
        ApiContainerAnswer answer;
        std::string error;
        ASSERT_TRUE(api_container_answer_decode(cached.data(), cached.size(), answer, error))
            << error;
        ASSERT_EQ(answer.status, 0u) << answer.message;
        snapshot = decode(answer.snapshot);
        shown = workspace_in(snapshot.get(), id);
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(text_of(shown, "state"), "running");
    EXPECT_EQ(text_of(shown, "runtimeName"), name);
    EXPECT_EQ(value_object_get(shown, "mounts"), nullptr);

    // Start and stop act on the container that someone else made.
    ContainerReply stopped = ok(op_stop, id);
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "exited");
    ASSERT_NE(stopped.snapshot, nullptr);
    const ValueNode* workspace = workspace_in(stopped.snapshot.get(), id);
    EXPECT_EQ(text_of(workspace, "state"), "stopped");
    EXPECT_EQ(text_of(workspace, "managementKind"), "attached");
    // The directory must show the stop on the very next request, with no polling as for the cached
    // snapshot.
    EXPECT_EQ(directory_state(), "exited");
    ok(op_start, id);
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");
    EXPECT_EQ(directory_state(), "running");
    EXPECT_EQ(refusal(op_rebuild, id),
              "This container is managed outside Quern Haven. Its Dockerfile and runtime cannot "
              "be changed here.");

    // Delete only forgets it: the runtime container stays as it was.
    ok(op_delete, id);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");

    // Registered again and then removed behind our back: absent, and start says so.
    frame(bytes_of(message));
    // Removed with Docker directly, so the daemon is not told and has to notice by itself.
    ASSERT_EQ(docker({"rm", "--force", name}).status, 0);
    EXPECT_EQ(directory_state(), "absent");
    // A managed container in this position is built again by the start. An attached one has no
    // Dockerfile here to build from, so the start is refused.
    EXPECT_EQ(refusal(op_start, id),
              "The attached container is not currently available. Quern Haven will reconnect when "
              "its runtime reappears.");
}

namespace {

// Reads the first entry of the providers list. A reply without a snapshot gives a text that
// matches no expected value, so the check fails with a clear message.
std::string provider_member(const ContainerReply& reply, const char* key) {
    if (!reply.snapshot) return "<no snapshot>";
    return text_of(value_array_at(value_object_get(reply.snapshot.get(), "providers"), 0), key);
}

} // namespace

TEST_F(LifecycleEngine, TheClientFoundFirstOnPathDecides) {
    // Debian's client first, as the daemon is meant to run: the engine is ready for builds.
    ContainerReply checked = ok(op_check_runtimes, "");
    EXPECT_EQ(provider_member(checked, "status"), "ready");
    EXPECT_EQ(provider_member(checked, "detail"), "Rootless Docker is ready for this server user.");

    // A newer client without Buildx first on PATH is refused by the engine check, so no build
    // ever meets its "buildx component is missing".
    const std::string newer = "/usr/local/bin/docker";
    ChildResult version = child_run({newer, "version", "--format", "{{.Client.Version}}"},
                                    docker_environment(engine, user, home),
                                    ChildIdentity{true, user.uid, user.gid}, 30000);
    ChildResult buildx =
        child_run({newer, "buildx", "version"}, docker_environment(engine, user, home),
                  ChildIdentity{true, user.uid, user.gid}, 30000);
    // atoi stops at the first dot, so "29.1.3" counts as 29. The rest of the test needs a client
    // above 22 that cannot run buildx; elsewhere it is skipped, after the checks above have run.
    if (version.status != 0 || std::atoi(version.out.c_str()) <= 22 || buildx.status == 0)
        GTEST_SKIP() << "no newer client without Buildx at " << newer;
    std::string text = version.out.substr(0, version.out.find('\n'));
    // The search path is part of the daemon's environment and is fixed when the process starts, so
    // the daemon is started anew with /usr/local/bin in front.
    stop_daemon();
    ASSERT_TRUE(start_daemon("/usr/local/bin:/usr/bin:/bin")) << daemon.log();
    const std::string detail = "Docker " + text + " needs the Buildx plugin to build containers.";
    checked = ok(op_check_runtimes, "");
    EXPECT_EQ(provider_member(checked, "status"), "failed");
    // Just the start of the detail is compared, so the daemon may add further advice behind it.
    EXPECT_EQ(provider_member(checked, "detail").substr(0, detail.size()), detail);
    EXPECT_EQ(refusal(op_create, "", {{{"name", "Never"}, {"baseImage", base}}, {}})
                  .substr(0, detail.size()),
              detail);
    // The refusal has to come before a record is made, or a container that cannot be built would
    // stay in the list.
    EXPECT_TRUE(records().empty());
}

TEST_F(LifecycleEngine, ABuildCutOffByAKilledDaemonIsRecoveredAtTheNextStart) {
    // Create returns while the build runs, and the kill follows directly, so the job is cut off in
    // the middle.
    std::string id = create({{{"name", "Cut"}, {"baseImage", base}}, {}});
    ASSERT_FALSE(id.empty());
    stop_daemon();
    ASSERT_TRUE(start_daemon()) << daemon.log();

    // The first container request finds the job gone: the container is no longer "creating".
    ContainerReply listed = ok(op_list, "");
    ASSERT_NE(listed.snapshot, nullptr);
    EXPECT_NE(text_of(workspace_in(listed.snapshot.get(), id), "state"), "creating");
    // Read after the list request, since that request is what makes the new daemon settle the lost
    // job.
    ValuePtr state = container_state(id);
    EXPECT_EQ(value_object_get(state.get(), "transientState"), nullptr);
    EXPECT_EQ(text_of(state.get(), "lastError"), "The container build failed.");
    const ValueNode* progress = value_object_get(state.get(), "buildProgress");
    EXPECT_EQ(text_of(progress, "phase"), "failed");
    EXPECT_EQ(text_of(progress, "detail"), "The container build failed.");

    // The container is still usable after the cut: its saved build context is enough for a normal
    // rebuild.
    ok(op_rebuild, id);
    state = wait_built(id);
    EXPECT_EQ(text_of(state.get(), "lastError"), "") << daemon.log();
    const std::string name = runtime_of(id);
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");

    // Killed while its container was parked for a replacement: the next start names it back.
    std::string runtime_id = inspect(name, "{{.Id}}");
    stop_daemon();
    // Imitates a daemon that died between parking the old container and putting the new one in its
    // place. The daemon is stopped first, so it cannot react to the rename.
    ASSERT_EQ(docker({"rename", name, name + "-replaced-1700000000000"}).status, 0);
    ASSERT_TRUE(start_daemon()) << daemon.log();
    ok(op_list, "");
    // The same id and still running: the container got its name back and was neither rebuilt nor
    // restarted.
    EXPECT_EQ(inspect(name, "{{.Id}} {{.State.Status}}"), runtime_id + " running");
    EXPECT_EQ(docker({"ps", "--all", "--format", "{{.Names}}"}).out.find(name + "-replaced-"),
              std::string::npos);
}

TEST_F(LifecycleEngine, AHomeWhoseNameHoldsACommaAndAQuoteIsMountedAsItIs) {
    // The project mount binds the build context in the home: its name must stay one field.
    stop_daemon();
    // In a comma-separated mount option a comma ends a field and a quote opens a quoted one, so
    // this name would fall apart if it were pasted in as it is. Changing state_home also moves
    // folder_of to the new place.
    state_home = home.home + "/Quern, \"Haven\" type=volume";
    ASSERT_TRUE(start_daemon("", {"QUERNHAVEN_HOME=" + state_home})) << daemon.log();
    std::string id = create({{{"name", "Comma"}, {"baseImage", base}}, {}});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(fs::is_directory(folder_of(id) + "/BuildContext"));
    ValuePtr state = wait_built(id);
    EXPECT_EQ(text_of(state.get(), "lastError"), "") << daemon.log();
    // The format puts nothing between mounts, so a second mount would make the text differ; the
    // test thus also shows that there is exactly one.
    EXPECT_EQ(
        inspect(runtime_of(id), "{{range .Mounts}}{{.Type}}|{{.Source}}|{{.Destination}}{{end}}"),
        "bind|" + folder_of(id) + "/BuildContext|/var/lib/quernhaven/project");
}

namespace {

std::vector<std::string> references_in(const ValueNode* storage, const char* key) {
    std::vector<std::string> out;
    const ValueNode* list = value_object_get(storage, key);
    for (uint64_t i = 0; i < value_count(list); i++) {
        const ValueNode* item = value_array_at(list, i);
        // The lists come in two forms: "deleted" holds plain texts, while "images" holds objects
        // with a reference member. Items without a readable text are left out.
        ValueText text(item->kind == ValueKind::String
                           ? value_string_dup(item)
                           : value_object_get_string(item, "reference"));
        if (text) out.push_back(text.get());
    }
    return out;
}

bool holds(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

TEST_F(LifecycleEngine, StorageOffersAnImageLeftByAGoneContainerAndRemovesIt) {
    // An image under the tag of a container that no longer exists, of its own content.
    char gone[40];
    // An id in the usual form that was not registered with this daemon, so an image tagged with it
    // looks like a leftover. The process id keeps parallel runs apart.
    std::snprintf(gone, sizeof gone, "0c0ffee0-1234-4abc-8def-%012x",
                  static_cast<unsigned>(getpid()));
    const std::string tag = std::string("quernhaven/container-") + gone + ":latest";
    fs::path context = fs::path(home.root) / "orphan";
    fs::create_directories(context);
    std::ofstream(context / "Dockerfile")
        << "FROM " << engine.image << "\nLABEL orphan=" << gone << "\n";
    // The test process made the folder and the file, but the build runs as the test user, so both
    // are handed over to that user.
    chown(context.c_str(), user.uid, user.gid);
    chown((context / "Dockerfile").c_str(), user.uid, user.gid);
    DockerResult built = docker({"build", "--tag", tag, context.string()});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    // TearDown forms the same image tag from this id, so the image is removed even when the
    // clean-up under test fails.
    ids.push_back(gone);

    ContainerReply listed = ok(op_container_storage, "", {{{"runtimeProviderID", "docker"}}, {}});
    ASSERT_NE(listed.result, nullptr);
    const ValueNode* storage = value_object_get(listed.result.get(), "storage");
    std::vector<std::string> offered = references_in(storage, "images");
    EXPECT_TRUE(holds(offered, tag));
    // The support image is shared by the builds, so it must not be offered for removal.
    EXPECT_FALSE(holds(offered, "quernhaven/support:latest"));
    const ValueNode* engine_object = value_object_get(storage, "engine");
    EXPECT_EQ(text_of(engine_object, "endpoint"), engine.host);
    const ValueNode* cache = value_object_get(storage, "buildCache");
    const ValueNode* total = value_object_get(cache, "totalBytes");
    // If the engine could not tell the size, the cache object's error text is shown in the
    // failure.
    ASSERT_NE(total, nullptr) << text_of(cache, "error");
    EXPECT_EQ(total->kind, ValueKind::Int);

    ContainerReply cleaned =
        ok(op_clean_storage, "", {{{"runtimeProviderID", "docker"}}, {}, {{"images", {tag}}}});
    ASSERT_NE(cleaned.result, nullptr);
    storage = value_object_get(cleaned.result.get(), "storage");
    // The whole list is compared, so the test also fails if the clean-up removes an image it was
    // not asked to remove.
    EXPECT_EQ(references_in(storage, "deleted"), std::vector<std::string>{tag});
    EXPECT_EQ(value_count(value_object_get(storage, "failures")), 0u);
    EXPECT_NE(docker({"image", "inspect", tag}).status, 0);
}

TEST_F(LifecycleEngine, SigtermWaitsForARunningBuildToEnd) {
    std::string id = create({{{"name", "Patient"}, {"baseImage", base}}, {}});
    ASSERT_FALSE(id.empty());
    // Sent directly and not through stop_daemon, which kills: SIGTERM can be handled, and the
    // daemon is expected to leave with status 0 after its job has ended.
    kill(daemon.pid, SIGTERM);
    ASSERT_EQ(daemon.wait_exit(60000), 0) << daemon.log();
    // The job finished its work before the daemon went: the container runs, the state is clean.
    EXPECT_EQ(inspect(runtime_of(id), "{{.State.Status}}"), "running") << daemon.log();
    // stop_daemon was not used, so the pid is reset here before the daemon is started again.
    daemon.pid = -1;
    daemon.exit_status = -1;
    ASSERT_TRUE(start_daemon()) << daemon.log();
    // This request would mark an unfinished job as failed, as after a kill. Here it must find
    // nothing to recover, so the three checks below expect a clean state.
    ok(op_list, "");
    ValuePtr state = container_state(id);
    EXPECT_EQ(value_object_get(state.get(), "transientState"), nullptr);
    EXPECT_EQ(value_object_get(state.get(), "buildProgress"), nullptr);
    EXPECT_EQ(text_of(state.get(), "lastError"), "");
}
