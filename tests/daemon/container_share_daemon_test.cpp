// Share archives between two real quernhavend processes, each with its own home and registry:
// an export is downloaded in chunks from one and uploaded to the other, whose import unpacks it
// once, asks for a folder destination and registers the new container. Hostile shares are
// refused with their messages and move nothing. No runtime is needed: the new container's
// build fails later on its own.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "tests/daemon/container_client.h"
#include "tests/daemon/daemon_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The container's id at the exporting daemon. The import must hand out an id of its own, so the
// first test checks that the new one differs from this.
const char* const kId = "0123abcd-4567-49ef-8123-456789abcdef";
// hand_made names the folder in its archives after this id, whatever id the manifest carries. The
// two agree only when a case passes kMountId as mount_id.
const char* const kMountId = "11111111-2222-4333-8444-555555555555";

// Operation codes as they go over the socket. The numbers must agree with the daemon's, so they
// cannot be renumbered here alone.
enum : uint16_t {
    kMount = 13,
    kDockerfile = 16,
    kShare = 25,
    kFinish = 28,
};

// A file that cannot be opened reads as an empty string and raises no error. The checks below
// therefore compare with text that is not empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string member(const ValueNode* object, const char* key) {
    ValueText t(value_object_get_string(object, key));
    return t ? t.get() : "<none>";
}

// A folder tree of the test, handed to the test user.
void own_tree(const TestUser& user, const std::string& path) {
    // lchown changes a symbolic link itself and not what it points to. A failed assertion here
    // leaves only own_tree; the calling test goes on, marked as failed.
    ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
    // symlink_status does not follow links, so a path that is itself a link to a folder is not
    // walked into and nothing outside the tree changes owner.
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ASSERT_EQ(lchown(entry.path().c_str(), user.uid, user.gid), 0);
}

// One daemon with its home and the client that talks to it. Members are destroyed in reverse
// order, so process goes before the home it runs in. transfers() derives its path from home and
// means something only after start() has filled that in.
struct Peer {
    TestHome home;
    DaemonProcess process;
    ContainerClient client;
    std::string transfers() const {
        return home.home + "/.local/state/quernhaven/containers/Transfers";
    }
};

struct ShareDaemons : ::testing::Test {
    TestUser user;
    Peer a, b;

    // The home comes first, because the socket path and the daemon's start both depend on it. The
    // assertions leave only this method; GoogleTest then sees the recorded failure after SetUp and
    // does not run the test body.
    void start(Peer& peer) {
        std::string reason;
        ASSERT_TRUE(test_home_create(user, peer.home, reason)) << reason;
        peer.client.socket = peer.home.runtime + "/quernhavend-api";
        ASSERT_TRUE(daemon_start(peer.process, user, peer.home, {"--system-database", ""},
                                 {"QUERN_HAVEN_DOCKER_HOST=tcp://127.0.0.1:1"}));
        // The daemon is a process of its own and opens its socket some time after daemon_start
        // returns. A request sent earlier would find nothing to connect to.
        ASSERT_TRUE(wait_for_socket(peer.client.socket)) << peer.process.log();
    }
    void SetUp() override {
        std::string reason;
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;
        start(a);
        start(b);
    }
    // Returns the display names in the order of the answer. Fatal assertions need a void function,
    // so failures here are EXPECTs: a list left empty by a bad answer still fails the test, even
    // where the caller expects an empty one.
    std::vector<std::string> names(const Peer& peer) {
        ByteBuffer m;
        EXPECT_TRUE(api_container_list_encode(m, {""}));
        std::vector<uint8_t> answer =
            peer.client.ask(std::vector<uint8_t>(m.data, m.data + m.length));
        ApiContainerListAnswer decoded;
        std::string error;
        EXPECT_TRUE(api_container_list_answer_decode(answer.data(), answer.size(), decoded, error));
        std::vector<std::string> out;
        for (const ApiContainerRecord& r : decoded.records)
            out.push_back(r.display_name);
        return out;
    }
    // A share archive written by hand: the manifest, a definition and one mounted folder.
    std::string hand_made(int64_t version, const std::string& mount_id, bool with_folder,
                          bool with_configuration) {
        // Each call needs a stage of its own. create_directories accepts an existing folder, and a
        // configuration.qrwv left there by another call would be packed even with
        // with_configuration false, as tar takes the whole of BuildContext.
        fs::path stage = fs::path(a.home.root) / ("stage-" + std::to_string(rand()));
        fs::create_directories(stage / "BuildContext");
        std::ofstream(stage / "BuildContext" / "Dockerfile") << "FROM alpine:3.22\n";
        ValuePtr configuration(value_new_object());
        value_object_set(configuration.get(), "environment", value_new_array());
        ByteBuffer encoded;
        EXPECT_TRUE(qrwv_encode(configuration.get(), encoded));
        // Without this file the archive is complete except for its configuration, which the last
        // test relies on. The length is passed explicitly because encoded bytes may contain zeros.
        if (with_configuration)
            std::ofstream(stage / "BuildContext" / "configuration.qrwv", std::ios::binary)
                .write(encoded.c_str(), static_cast<std::streamsize>(encoded.length));
        // The folder is stored under kMountId even when the manifest names another id. An archive
        // with a bad mount id thus still holds its folder, and only the id differs from an
        // acceptable share.
        if (with_folder) {
            fs::create_directories(stage / "Mounted Folders" / kMountId);
            std::ofstream(stage / "Mounted Folders" / kMountId / "f") << "mounted";
        }
        ValuePtr manifest(value_new_object());
        value_object_set_int(manifest.get(), "version", version);
        value_object_set(manifest.get(), "name", client_text("Hand"));
        // mount and included are raw nodes handed on to their parents; only the root of the tree
        // is held by a ValuePtr, and nothing here frees the children separately.
        ValueNode* mount = value_new_object();
        value_object_set(mount, "id", client_text(mount_id));
        value_object_set(mount, "name", client_text("Data"));
        value_object_set(mount, "hostPath", client_text("/src/Data"));
        value_object_set(mount, "guestPath", client_text("/data"));
        value_object_set(mount, "isReadOnly", client_flag(false));
        ValueNode* included = value_new_array();
        value_array_push(included, mount);
        value_object_set(manifest.get(), "includedMounts", included);
        value_object_set(manifest.get(), "omittedMounts", value_new_array());
        // A fresh buffer keeps the configuration's bytes out of the manifest, however the encoder
        // treats what its argument already holds.
        encoded = ByteBuffer();
        EXPECT_TRUE(qrwv_encode(manifest.get(), encoded));
        // The temporary stream is closed at the end of the statement, so the manifest is
        // completely on disk before tar reads it.
        std::ofstream(stage / "manifest.qrwv", std::ios::binary)
            .write(encoded.c_str(), static_cast<std::streamsize>(encoded.length));
        std::string archive = stage.string() + ".tgz";
        // -C makes the entry names relative to the stage, so the manifest sits at the top of the
        // archive. 'Mounted Folders' is named only when it was made, because tar exits with an
        // error for a missing name. The quotes keep its space from splitting it in two.
        std::string command = "tar -czf '" + archive + "' -C '" + stage.string() +
                              "' manifest.qrwv BuildContext" +
                              (with_folder ? " 'Mounted Folders'" : "");
        EXPECT_EQ(std::system(command.c_str()), 0);
        return read_file(archive);
    }
};

} // namespace

TEST_F(ShareDaemons, ExportDownloadUploadAndImportBetweenTwoDaemons) {
    ApiContainerRegistration r;
    r.record_flags = 5; // managed, with its own build context
    r.field_mask = 127;
    r.created_at = 1700000000123ull;
    r.container_id = kId;
    // The space and the slash test three treatments of one name: the file name becomes "My-App-2",
    // the suggested folder "My App-2", and the registered name arrives at the second daemon
    // unchanged as "My App/2".
    r.display_name = "My App/2";
    r.provider_id = "docker";
    ByteBuffer m;
    ASSERT_TRUE(api_container_registration_encode(m, r));
    std::vector<uint8_t> registered = a.client.ask(std::vector<uint8_t>(m.data, m.data + m.length));
    ASSERT_EQ(answer_status(registered), 0u) << answer_ref(registered, 14);
    OperationReply dockerfile =
        a.client.operation(kDockerfile, kId, {{"dockerfile", client_text("FROM alpine:3.22\n")}});
    ASSERT_TRUE(dockerfile.ok) << dockerfile.message;
    std::string project = a.home.home + "/Project";
    fs::create_directories(project + "/docs");
    std::ofstream(project + "/docs/notes.txt") << "hello from A";
    own_tree(user, project);
    // Only the host path is given. The daemon picks the guest path from the folder's name, which
    // is why "Project" turns up below as /workspaces/mounts/project.
    OperationReply mounted = a.client.operation(kMount, kId, {{"hostPath", client_text(project)}});
    ASSERT_TRUE(mounted.ok) << mounted.message;

    OperationReply shared =
        a.client.operation(kShare, kId, {{"includeMountedFolders", client_flag(true)}});
    ASSERT_TRUE(shared.ok) << shared.message;
    const ValueNode* result = shared.result.get();
    EXPECT_EQ(member(result, "fileName"), "My-App-2.quernhaven-container");
    EXPECT_EQ(value_object_get(result, "includedMountCount")->integer, 1);
    EXPECT_EQ(value_object_get(result, "omittedMountCount")->integer, 0);
    std::string export_id = member(result, "transferID");
    int64_t size = value_object_get(result, "byteCount")->integer;
    // Only the archive waits in the transfer folder.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(a.transfers() + "/" + export_id))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"container.quernhaven-container"});

    std::string archive, reason;
    // Chunks of 1000 bytes here and 777 in the upload have no common boundary before byte 777000,
    // so neither daemon can depend on the other's chunk size. A complete download also removes the
    // transfer, which the next checks confirm.
    ASSERT_TRUE(a.client.download(export_id, 1000, archive, reason)) << reason;
    EXPECT_EQ(int64_t(archive.size()), size);
    EXPECT_FALSE(fs::exists(a.transfers() + "/" + export_id));
    TransferReply gone = a.client.transfer(transfer_message(1, export_id, 0, 100));
    EXPECT_EQ(gone.message, "The shared container is no longer available.");

    std::string import_id = b.client.upload(archive, 777, reason);
    ASSERT_FALSE(import_id.empty()) << reason;
    // Without a destination the call succeeds and moves nothing: ok is true, and
    // needsMountDestination tells this question apart from a finished import.
    OperationReply ask = b.client.operation(kFinish, "", {{"transferID", client_text(import_id)}});
    ASSERT_TRUE(ask.ok) << ask.message;
    const ValueNode* question = ask.result.get();
    EXPECT_EQ(value_object_get(question, "needsMountDestination")->flag, 1);
    EXPECT_EQ(member(question, "importName"), "My App/2");
    EXPECT_EQ(member(question, "suggestedMountRoot"),
              b.home.home + "/Quern Haven Containers/My App-2");
    // directoryName is the last part of A's path and becomes the folder below the chosen root.
    // sourceHostPath is still the path on A's side.
    const ValueNode* offered = value_array_at(value_object_get(question, "importMounts"), 0);
    EXPECT_EQ(member(offered, "directoryName"), "Project");
    EXPECT_EQ(member(offered, "sourceHostPath"), project);
    EXPECT_EQ(member(offered, "guestPath"), "/workspaces/mounts/project");
    EXPECT_TRUE(names(b).empty());

    // The second call must not unpack again: the upload no longer even is an archive.
    std::string upload = b.transfers() + "/" + import_id + "/upload.quernhaven-container";
    std::ofstream(upload, std::ios::trunc) << "garbage";
    // The same transfer id continues the import. The tilde stands for the home of B's user, so
    // "~/Imported" and directoryName "Project" give the Imported/Project read below.
    OperationReply done = b.client.operation(kFinish, "",
                                             {{"transferID", client_text(import_id)},
                                              {"mountDestinationRoot", client_text("~/Imported")}});
    ASSERT_TRUE(done.ok) << done.message;
    std::string new_id = member(done.result.get(), "importedWorkspaceID");
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(new_id.size(), 36u);
    EXPECT_NE(new_id, kId);
    EXPECT_EQ(value_object_get(done.result.get(), "omittedMountCount")->integer, 0);
    EXPECT_EQ(read_file(b.home.home + "/Imported/Project/docs/notes.txt"), "hello from A");
    // Success removes the transfer folder, whereas a refused import keeps its upload, as the next
    // test checks.
    EXPECT_FALSE(fs::exists(b.transfers() + "/" + import_id));
    EXPECT_EQ(names(b), std::vector<std::string>{"My App/2"});
    std::string definition =
        b.home.home + "/.local/state/quernhaven/containers/" + new_id + "/BuildContext";
    EXPECT_EQ(read_file(definition + "/Dockerfile"), "FROM alpine:3.22\n");
    // An import needs configuration.qrwv in the archive's BuildContext, yet the registered
    // definition must not keep it beside the Dockerfile.
    EXPECT_FALSE(fs::exists(definition + "/configuration.qrwv"));
}

TEST_F(ShareDaemons, HostileSharesAreRefusedAndMoveNothing) {
    std::string victim = b.home.home + "/victim";
    fs::create_directories(victim);
    std::ofstream(victim + "/own.txt") << "mine";
    own_tree(user, victim);
    // Forty steps up lead to the root from any folder at most forty levels deep, since ".." at the
    // root stays there. With victim's path appended, minus its leading slash, the id then points
    // at that existing folder.
    std::string climbing;
    for (int i = 0; i < 40; i++)
        climbing += "../";
    climbing += victim.substr(1);
    // The manifest's host path ends in "Data", so an import into this folder would land on the
    // Data already there, empty as it is.
    std::string taken = b.home.home + "/Taken";
    fs::create_directories(taken + "/Data");
    own_tree(user, taken);

    struct Case {
        std::string archive;
        std::string root;
        const char* message;
    };
    // Each case departs in one point from a share that could be imported: the format version, the
    // mount id (twice), an occupied destination, a folder absent from the archive and a
    // destination that is not absolute. Keep it that way, or a case may be refused for another
    // reason than its message says.
    const std::vector<Case> cases = {
        {hand_made(2, kMountId, true, true), b.home.home + "/Out",
         "This shared container uses an unsupported format."},
        {hand_made(3, climbing, true, true), b.home.home + "/Out",
         "The shared container configuration is invalid."},
        {hand_made(3, "../../victim", true, true), b.home.home + "/Out",
         "The shared container configuration is invalid."},
        {hand_made(3, kMountId, true, true), taken,
         "The destination already contains Data. Choose another folder so imported data is not "
         "overwritten."},
        {hand_made(3, kMountId, false, true), b.home.home + "/Out",
         "The shared container is missing the included folder Data."},
        {hand_made(3, kMountId, true, true), "relative/place",
         "Choose an absolute destination folder on this computer."},
    };
    for (const Case& c : cases) {
        std::string reason;
        // Every case gets an upload and a transfer id of its own, so no refusal can depend on what
        // an earlier one left behind.
        std::string id = b.client.upload(c.archive, 4096, reason);
        ASSERT_FALSE(id.empty()) << reason;
        OperationReply reply = b.client.operation(
            kFinish, "",
            {{"transferID", client_text(id)}, {"mountDestinationRoot", client_text(c.root)}});
        EXPECT_FALSE(reply.ok) << c.message;
        EXPECT_EQ(reply.message, c.message);
        // The upload stays for a retry with other arguments.
        EXPECT_TRUE(fs::exists(b.transfers() + "/" + id + "/upload.quernhaven-container"));
    }
    // These checks cover all the cases together: the existing file is unchanged, the four cases
    // aimed at Out never created it, and Data is still empty.
    EXPECT_EQ(read_file(victim + "/own.txt"), "mine");
    EXPECT_FALSE(fs::exists(b.home.home + "/Out"));
    EXPECT_EQ(std::distance(fs::directory_iterator(taken + "/Data"), fs::directory_iterator()), 0);
    EXPECT_TRUE(names(b).empty());
}

TEST_F(ShareDaemons, AnImportThatFailsAfterItsFirstMoveUnpacksAgainOnRetry) {
    std::string reason;
    std::string id = b.client.upload(hand_made(3, kMountId, true, false), 4096, reason);
    ASSERT_FALSE(id.empty()) << reason;
    // Repeats exactly the same request with the same transfer id, so any difference between the
    // two answers would come from what the first attempt left.
    auto finish = [&] {
        return b.client.operation(kFinish, "",
                                  {{"transferID", client_text(id)},
                                   {"mountDestinationRoot", client_text(b.home.home + "/Out")}});
    };
    // The definition moved before its configuration turned out missing; a retry meets the
    // same archive again instead of a half-emptied one.
    EXPECT_EQ(finish().message, "The shared container configuration is invalid.");
    EXPECT_EQ(finish().message, "The shared container configuration is invalid.");
    EXPECT_TRUE(names(b).empty());
    // A definition left by a failed import would stand here as a folder beside Transfers. Finding
    // nothing else shows that both attempts took back what they had moved.
    fs::path containers = b.home.home + "/.local/state/quernhaven/containers";
    for (const auto& entry : fs::directory_iterator(containers))
        EXPECT_EQ(entry.path().filename(), "Transfers");
}
