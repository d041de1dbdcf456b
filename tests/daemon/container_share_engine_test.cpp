// A share round trip on the real rootless engine: container A with persistent data at /data and
// one mounted folder is exported by one quernhavend, downloaded in chunks, uploaded to a second
// quernhavend with its own home and registry, imported there and built; the new container's
// /data holds what A wrote and its folder holds A's files.
#include "tests/daemon/container_client.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/support/docker_engine_posix.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Operation codes that must agree with the daemon's. kList alone is not sent through
// ContainerClient::operation; snapshot() encodes that request itself.
enum : uint16_t { kList = 0, kDelete = 12, kMount = 13, kDockerfile = 16, kRebuild = 19 };
enum : uint16_t { kShare = 25, kFinish = 28, kConfigure = 30 };
enum : uint16_t { kSupport = 29 };

struct Peer {
    TestHome home;
    DaemonProcess process;
    ContainerClient client;
};

std::string member(const ValueNode* object, const char* key) {
    ValueText t(value_object_get_string(object, key));
    return t ? t.get() : "<none>";
}

// Both daemons have homes and registries of their own but share one engine. Their containers and
// images therefore live in one namespace there, kept apart only by the container id in their
// names.
struct ShareEngine : ::testing::Test {
    DockerEngine engine;
    TestUser user;
    Peer a, b;
    std::vector<std::string> created; // "a:<id>" or "b:<id>"

    void start(Peer& peer) {
        std::string reason;
        ASSERT_TRUE(test_home_create(user, peer.home, reason)) << reason;
        peer.client.socket = peer.home.runtime + "/quernhavend-api";
        // 300000 ms is five minutes, which leaves room for calls that have to wait for work on
        // images.
        peer.client.timeout_ms = 300000;
        ASSERT_TRUE(daemon_start(
            peer.process, user, peer.home, {"--system-database", ""},
            // Debian's client, whose Buildx plug-in the builds need.
            {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "QUERN_HAVEN_DOCKER_HOST=" + engine.host}));
        ASSERT_TRUE(wait_for_socket(peer.client.socket)) << peer.process.log();
    }
    void SetUp() override {
        std::string reason;
        if (!docker_engine_get(engine, reason)) GTEST_SKIP() << reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        // Both peers start before the image check below, because docker_command runs with a.home,
        // which start(a) creates.
        start(a);
        start(b);
        // The data-copy image; the engine's small base image stands in for it.
        if (docker_command(engine, user, a.home, {"image", "inspect", "alpine:3.22"}).status != 0)
            ASSERT_EQ(
                docker_command(engine, user, a.home, {"tag", engine.image, "alpine:3.22"}).status,
                0);
    }
    // GoogleTest calls this after a skipped or failed SetUp too; created is then empty and nothing
    // is touched. Entries are cleaned up even when an assertion ended the test early.
    void TearDown() override {
        for (const std::string& entry : created) {
            // The first letter picks the daemon, and substr(2) drops it with the colon: "b:0123"
            // gives peer b and id "0123".
            Peer& peer = entry[0] == 'a' ? a : b;
            // The daemon deletes first, while its registry and the engine still agree. Its reply
            // is ignored, as the forced removals that follow run either way. The container goes
            // before its image, since Docker can refuse to remove an image that a running
            // container uses.
            peer.client.operation(kDelete, entry.substr(2));
            // Whatever the delete left of this test on the shared engine.
            docker_command(engine, user, peer.home,
                           {"rm", "-f", "quernhaven-container-" + entry.substr(2)});
            docker_command(engine, user, peer.home,
                           {"image", "rm", "-f", "quernhaven/container-" + entry.substr(2)});
        }
    }
    // Asks for the list with an empty encoded object as its arguments and decodes the tree carried
    // in the answer. The caller owns that tree and must keep it for as long as it uses nodes found
    // by workspace().
    ValuePtr snapshot(const Peer& peer) {
        ByteBuffer m, encoded;
        ValuePtr none(value_new_object());
        qrwv_encode(none.get(), encoded);
        api_container_request_encode(m,
                                     {kList, 0, "", std::string(encoded.c_str(), encoded.length)});
        std::vector<uint8_t> answer =
            peer.client.ask(std::vector<uint8_t>(m.data, m.data + m.length));
        std::string bytes = answer_ref(answer, 22);
        return ValuePtr(qrwv_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // Returns a node inside the snapshot, not a copy, or null when the snapshot is null or does
    // not list the id.
    const ValueNode* workspace(const ValueNode* snapshot, const std::string& id) {
        const ValueNode* list = snapshot ? value_object_get(snapshot, "workspaces") : nullptr;
        for (uint64_t w = 0; w < value_count(list); w++)
            if (member(value_array_at(list, w), "id") == id) return value_array_at(list, w);
        return nullptr;
    }
    // The container's state once its build is over (at most five minutes).
    std::string settled_state(const Peer& peer, const std::string& id, std::string& seen) {
        // 600 rounds with pauses of 500 ms make 300 seconds, with the time of the requests on top.
        for (int i = 0; i < 600; i++) {
            ValuePtr now = snapshot(peer);
            std::string state = member(workspace(now.get(), id), "state");
            const ValueNode* progress = value_object_get(workspace(now.get(), id), "buildProgress");
            // Refreshed in every round, so after a timeout or a failed build the caller's
            // assertion can print the last state, detail and log.
            seen = state + ": " + member(progress, "detail") + " " + member(progress, "log");
            if (state != "creating" && state != "rebuilding" && state != "<none>") return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return "timeout";
    }
    // Runs the command through the engine and not through the daemon, so it sees what the
    // container really holds. A failure comes back as text with the error output, which then shows
    // up in the failed comparison.
    std::string in_container(const Peer& peer, const std::string& id, const std::string& command) {
        DockerResult r =
            docker_command(engine, user, peer.home,
                           {"exec", "quernhaven-container-" + id, "/bin/sh", "-c", command});
        return r.status == 0 ? r.out : "<failed: " + r.err + ">";
    }
};

} // namespace

TEST_F(ShareEngine, PersistentDataAndMountedFolderTravelToASecondDaemon) {
    // The support image has to exist before the rebuild, because the Dockerfile below copies its
    // init program from it.
    OperationReply built =
        a.client.operation(kSupport, "", {{"runtimeProviderID", client_text("docker")}});
    ASSERT_TRUE(built.ok) << built.message << a.process.log();
    // VOLUME makes /data persistent data outside the image, which is what the share has to carry
    // along.
    std::string dockerfile = "FROM " + engine.image +
                             "\nVOLUME /data\n"
                             "COPY --from=quernhaven/support /quernhaven-rootfs/ /\n"
                             "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n";
    // A managed container registered with its definition, then built by a rebuild.
    char id_text[40];
    // The process id fills the last group with twelve hex digits, so runs at the same time on the
    // shared engine get different names: process 4660 gives 000000001234. The text takes 36
    // characters and its final zero, which fits the 40.
    std::snprintf(id_text, sizeof id_text, "0123abcd-4567-49ef-8123-%012x",
                  static_cast<unsigned>(getpid()));
    std::string id = id_text;
    ApiContainerRegistration r;
    r.record_flags = 5;
    r.field_mask = 127;
    r.created_at = 1700000000123ull;
    r.container_id = id;
    r.display_name = "Share A";
    r.provider_id = "docker";
    ByteBuffer m;
    ASSERT_TRUE(api_container_registration_encode(m, r));
    std::vector<uint8_t> registered = a.client.ask(std::vector<uint8_t>(m.data, m.data + m.length));
    ASSERT_EQ(answer_status(registered), 0u) << answer_ref(registered, 14);
    OperationReply definition =
        a.client.operation(kDockerfile, id, {{"dockerfile", client_text(dockerfile)}});
    ASSERT_TRUE(definition.ok) << definition.message;
    // The build records the image's volumes in the configuration, which a configure makes.
    OperationReply configured = a.client.operation(kConfigure, id);
    ASSERT_TRUE(configured.ok) << configured.message;
    OperationReply rebuilt = a.client.operation(kRebuild, id);
    ASSERT_TRUE(rebuilt.ok) << rebuilt.message;
    // Noted before the wait, so a build that fails or times out is cleaned up as well.
    created.push_back("a:" + id);
    std::string detail;
    // The rebuild's reply comes before the build is over; only this wait shows that the container
    // runs and can take commands.
    ASSERT_EQ(settled_state(a, id, detail), "running") << detail;
    ASSERT_EQ(in_container(a, id, "echo kept-data > /data/file && cat /data/file"), "kept-data\n");

    std::string project = a.home.home + "/Project";
    fs::create_directories(project);
    std::ofstream(project + "/notes.txt") << "mounted from A";
    // The test process wrote these files, so both the folder and the file are handed to the user
    // for whom the daemon was started.
    ASSERT_EQ(lchown(project.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(lchown((project + "/notes.txt").c_str(), user.uid, user.gid), 0);
    OperationReply mounted = a.client.operation(kMount, id, {{"hostPath", client_text(project)}});
    ASSERT_TRUE(mounted.ok) << mounted.message;

    // Both kinds of content have to be asked for. Persistent data is what needs the engine here,
    // as it lives in the container's volume and not in a host folder.
    OperationReply shared = a.client.operation(kShare, id,
                                               {{"includePersistentData", client_flag(true)},
                                                {"includeMountedFolders", client_flag(true)}});
    ASSERT_TRUE(shared.ok) << shared.message;
    std::string archive, reason;
    ASSERT_TRUE(
        a.client.download(member(shared.result.get(), "transferID"), 1 << 20, archive, reason))
        << reason;
    EXPECT_EQ(int64_t(archive.size()), value_object_get(shared.result.get(), "byteCount")->integer);

    std::string transfer = b.client.upload(archive, 1 << 20, reason);
    ASSERT_FALSE(transfer.empty()) << reason;
    // The destination goes along with the first call, so the import completes at once and does not
    // come back with a question.
    OperationReply done =
        b.client.operation(kFinish, "",
                           {{"transferID", client_text(transfer)},
                            {"mountDestinationRoot", client_text(b.home.home + "/Imported")}});
    ASSERT_TRUE(done.ok) << done.message;
    std::string new_id = member(done.result.get(), "importedWorkspaceID");
    ASSERT_EQ(new_id.size(), 36u);
    // The import starts the build by itself, with no rebuild request, so the id is noted at once
    // and cleaned up even if that build fails.
    created.push_back("b:" + new_id);
    ASSERT_EQ(settled_state(b, new_id, detail), "running") << detail;
    // The new container has another id and nothing in this test writes to its /data, so the text
    // can only have come with the share. The line break is the one echo added.
    EXPECT_EQ(in_container(b, new_id, "cat /data/file"), "kept-data\n");
    EXPECT_EQ(in_container(b, new_id, "cat /workspaces/mounts/project/notes.txt"),
              "mounted from A");
    // Reads the same file from the host, which shows that the container's folder is the one
    // unpacked below the chosen destination.
    std::ifstream in(b.home.home + "/Imported/Project/notes.txt");
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "mounted from A");
}
