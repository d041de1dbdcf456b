// The operation dispatcher against an in-memory host: each request goes in as the bytes of
// message 35 and comes back as answer 109, and the host shows what the operation did.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_build_jobs.h"
#include "containers/container_operations.h"
#include "tests/containers/operations_fake_host.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// The length goes in explicitly, so control bytes and line feeds in a test string reach the node
// unchanged. The node comes back as a raw pointer that no test releases: it is meant to be put
// into an object, an array or a state.
ValueNode* text(const std::string& s) {
    return value_new_data(ValueKind::String, s.data(), s.size());
}

ValueNode* number(int64_t n) {
    return value_new_int(n);
}

// A Bool node keeps its value in the flag member as 1 or 0, which is why the tests read a boolean
// answer back through flag and not through a getter.
ValueNode* flag(bool b) {
    ValueNode* node = value_new(ValueKind::Bool);
    node->flag = b ? 1 : 0;
    return node;
}

using Args = std::vector<std::pair<std::string, ValueNode*>>;

// The decoded form of one answer. failed starts as true, so a reply that run gives up on because
// the answer is too short counts as a failure. A document that travelled with length zero is a
// null pointer here, not an empty object.
struct Reply {
    bool failed = true;
    std::string message;
    ValuePtr result, snapshot;
};

// Reads a reference, a 32-bit offset followed by a 32-bit length, stored at position at. The
// offset counts from the start of the whole answer, not from the reference. The bounds check adds
// in 64 bits, because in 32 bits an offset of 0xFFFFFFFF with length 2 would wrap round to 1 and
// pass.
std::string ref_text(const ByteBuffer& b, size_t at) {
    uint32_t offset = bytebuf_load_u32(b.data + at), length = bytebuf_load_u32(b.data + at + 4);
    EXPECT_LE(uint64_t(offset) + length, b.length);
    return std::string(reinterpret_cast<const char*>(b.data) + offset, length);
}

// Length zero means that no document was sent, so it gives null without asking the decoder. Tests
// rely on this to tell an absent result or snapshot from one that was sent.
ValuePtr ref_document(const ByteBuffer& b, size_t at) {
    std::string bytes = ref_text(b, at);
    if (bytes.empty()) return nullptr;
    return ValuePtr(qrwv_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Sends one operation through the same encoding a client would use and takes the answer apart. The
// nodes in args are handed to the request object, so each call needs freshly built ones; an Args
// that has been run once must not be run again.
Reply run(OperationsFakeHost& host, uint16_t code, const std::string& id, Args args = {},
          uint32_t options = 0) {
    ValuePtr object(value_new_object());
    for (auto& [key, value] : args)
        value_object_set(object.get(), key.c_str(), value);
    ByteBuffer encoded;
    EXPECT_TRUE(qrwv_encode(object.get(), encoded));
    // The encoded arguments are binary, so the string is built from pointer and length; building
    // it from the pointer alone would stop at the first zero byte.
    ApiContainerRequest request{code, options, id, std::string(encoded.c_str(), encoded.length)};
    ByteBuffer message, answer;
    EXPECT_TRUE(api_container_request_encode(message, request));
    // True means that an answer was written, not that the operation worked. Refused operations
    // return true here as well, and their failure is read from the answer below.
    EXPECT_TRUE(container_operation_run(host.operations, message.data, message.length, answer));
    Reply reply;
    // The fixed part is 30 bytes: a 2-byte message number, a 4-byte status at 2, then three 8-byte
    // references at 6, 14 and 22 for message, result and snapshot. With fewer bytes the loads
    // below would read past the end, so the reply is returned as it stands.
    EXPECT_GE(answer.length, 30u);
    if (answer.length < 30) return reply;
    EXPECT_EQ(bytebuf_load_u16(answer.data), 109);
    reply.failed = bytebuf_load_u32(answer.data + 2) != 0;
    reply.message = ref_text(answer, 6);
    reply.result = ref_document(answer, 14);
    reply.snapshot = ref_document(answer, 22);
    // Holds for every operation run through this helper: a failed answer carries a message but
    // neither document. The individual tests therefore need not repeat this check.
    if (reply.failed) {
        EXPECT_EQ(reply.result, nullptr);
        EXPECT_EQ(reply.snapshot, nullptr);
    }
    return reply;
}

// The operation codes as they travel in the request. The fixed 16-bit type matches the code
// parameter of run and lets the constants be listed in braces without narrowing. Codes 3 and 4
// have no name here; the storage test passes them as plain numbers.
enum : uint16_t {
    kList = 0,
    kCheck = 1,
    kStorage = 2,
    kCreate = 5,
    kDuplicate = 6,
    kChangeRuntime = 7,
    kRename = 8,
    kStart = 9,
    kStop = 10,
    kRestart = 11,
    kDelete = 12,
    kMount = 13,
    kChooseFolder = 15,
    kUpdateResources = 18,
    kRebuild = 19,
    kAppLogs = 23,
    kSupportImage = 29,
    kConfigure = 30,
};

// What create is expected to write when it is given neither a Dockerfile nor a base image. The
// COPY and ENTRYPOINT lines are the support lines; the FROM line carries the default base. The
// duplicate and delete tests also use it as ready-made file content.
const char* const kDefaultDockerfile =
    "FROM debian:trixie\n"
    "COPY --from=quernhaven/support /quernhaven-rootfs/ /\n"
    "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n";

std::string member_text(const ValueNode* object, const char* key) {
    ValueText t(value_object_get_string(object, key));
    return t ? t.get() : "<none>";
}

// Picks the container at position i of the reply's snapshot, in the order the containers were
// added to the host. It gives null when there is no snapshot or no workspaces list, as in any
// failed reply.
const ValueNode* workspace(const Reply& reply, uint64_t i) {
    const ValueNode* list =
        reply.snapshot ? value_object_get(reply.snapshot.get(), "workspaces") : nullptr;
    return list ? value_array_at(list, i) : nullptr;
}

// One host serves all the cases, so a case that changed something would show in the counts after
// the loop. The two containers exist to get past the identifier check where a case is about a
// later one, such as a mount without a folder path.
TEST(ContainerOperations, RequestsThatCannotRunAnswerTheirMessage) {
    OperationsFakeHost host;
    std::string known = host.add_managed("Demo");
    std::string attached = host.add_attached("Web", "web");
    struct Case {
        uint16_t code;
        std::string id;
        const char* message;
    };
    const std::vector<Case> cases = {
        {kStart, "", "The container identifier is invalid."},
        {kDelete, "", "The container identifier is invalid."},
        {kStart, "11111111-2222-4333-8444-555555555555",
         "The selected container no longer exists."},
        {kMount, known, "Enter the path of the folder to mount."},
        {kChooseFolder, "",
         "This server cannot show a folder picker. Enter the folder's path instead."},
        {kAppLogs, known, "A service ID is required."},
        {kConfigure, attached,
         "This container is managed outside Quern Haven. Its Dockerfile and runtime cannot be "
         "changed here."},
        {31, "", "This container operation is not supported on this server."},
    };
    for (const Case& c : cases) {
        Reply reply = run(host, c.code, c.id);
        EXPECT_TRUE(reply.failed) << c.code;
        EXPECT_EQ(reply.message, c.message) << c.code;
    }
    // Each refusal has to come before the first side effect: no runtime command was run, the two
    // records added above are still the only ones, and no configuration was stored.
    EXPECT_TRUE(host.commands.empty());
    EXPECT_EQ(host.records.size(), 2u);
    EXPECT_TRUE(host.configurations.empty());
}

// Lists the same state twice, first with options 0 and then with options 1. The web form replaces
// the icon bytes by an address and leaves out the mounts, while the plain form keeps the bytes.
TEST(ContainerOperations, ListAnswersTheSnapshotAndItsWebForm) {
    OperationsFakeHost host;
    std::string a = host.add_managed("Alpha");
    std::string b = host.add_attached("Beta", "beta");
    ValueNode* app = value_new_object();
    value_object_set(app, "serviceID", text("web"));
    // The length of 4 covers the byte 0x89 and the letters PNG; the hex escape ends at P, which is
    // no hex digit. The node is of kind Bytes because 0x89 cannot start a UTF-8 character.
    value_object_set(app, "iconData", value_new_data(ValueKind::Bytes, "\x89PNG", 4));
    ValueNode* apps = value_new_array();
    value_array_push(apps, app);
    fake_ops::state_set(&host, a.c_str(), "cachedApps", apps);

    Reply plain = run(host, kList, "");
    ASSERT_FALSE(plain.failed) << plain.message;
    EXPECT_EQ(plain.result, nullptr); // an empty result travels as no document
    ASSERT_NE(workspace(plain, 1), nullptr);
    EXPECT_EQ(member_text(workspace(plain, 0), "id"), a);
    EXPECT_EQ(member_text(workspace(plain, 0), "state"), "running");
    EXPECT_EQ(member_text(workspace(plain, 1), "managementKind"), "attached");
    const ValueNode* providers = value_object_get(plain.snapshot.get(), "providers");
    ASSERT_EQ(value_count(providers), 1u);
    EXPECT_EQ(member_text(value_array_at(providers, 0), "status"), "ready");
    const ValueNode* first_app = value_array_at(value_object_get(workspace(plain, 0), "apps"), 0);
    EXPECT_NE(value_object_get(first_app, "iconData"), nullptr);

    Reply web = run(host, kList, "", {}, 1);
    ASSERT_FALSE(web.failed) << web.message;
    const ValueNode* web_app = value_array_at(value_object_get(workspace(web, 0), "apps"), 0);
    EXPECT_EQ(value_object_get(web_app, "iconData"), nullptr);
    // rfind with start position 0 can match at the very beginning and nowhere else, so this is a
    // prefix test. The key after the equals sign is left unchecked.
    EXPECT_EQ(member_text(web_app, "iconURL").rfind("/api/icon?key=", 0), 0u);
    EXPECT_EQ(value_object_get(workspace(web, 0), "mounts"), nullptr);
    // Every snapshot republished the endpoints of the containers it saw.
    EXPECT_EQ(host.published, (std::vector<std::string>{a + "," + b, a + "," + b}));
}

// The fake host makes the runtime command named stop fail with the given output. That output
// becomes the message with the white space at both ends removed. One publication is still
// expected, which shows that it does not depend on a snapshot being sent.
TEST(ContainerOperations, FailedOperationsStillPublishButSendNoSnapshot) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo");
    host.failing["stop"] = "  cannot stop: permission denied \n";
    Reply reply = run(host, kStop, id);
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.message, "cannot stop: permission denied");
    EXPECT_EQ(host.published.size(), 1u);
    // The stop notice goes out whatever the result; a failure is no change.
    EXPECT_EQ(host.notices, (std::vector<std::string>{"stopped " + id}));
}

// With configurationOnly the list operation describes a single managed container, so it needs an
// identifier, whereas the plain list accepts an empty one. The two hooks below are replaced so
// that the base image can be followed from the definition into the runtime descriptor.
TEST(ContainerOperations, ConfigurationOnlyListIsForManagedContainers) {
    OperationsFakeHost host;
    std::string managed = host.add_managed("Demo");
    std::string attached = host.add_attached("Other", "other");
    host.jobs.definition_summary = [](const ContainerHost&, const ContainerRecord&,
                                      ValueNode* detail) {
        ValueNode* definition = value_new_object();
        value_object_set(definition, "baseImage", text("ubuntu:24.04"));
        return value_object_set(detail, "definition", definition);
    };
    // Echoes its arguments into the descriptor. The base seen in the reply is thus the value the
    // operation passed in, here ubuntu:24.04 taken from the definition's baseImage; a null
    // argument would show up as <null>.
    host.table.ctrhost_runtime_descriptor = [](void*, const char* provider, const char* base) {
        ValueNode* d = value_new_object();
        value_object_set(d, "providerID", text(provider));
        value_object_set(d, "base", text(base ? base : "<null>"));
        return d;
    };
    // These nodes go into a single request further down; the other calls in this test build their
    // own, since run hands the nodes on.
    Args only = {{"configurationOnly", flag(true)}};
    Reply refused = run(host, kList, attached, {{"configurationOnly", flag(true)}});
    EXPECT_EQ(refused.message, container_op_unmanaged);
    EXPECT_EQ(run(host, kList, "", {{"configurationOnly", flag(true)}}).message,
              "The container identifier is invalid.");

    Reply reply = run(host, kList, managed, only);
    ASSERT_FALSE(reply.failed) << reply.message;
    // This form answers with one workspace although the host has two containers, and it has no
    // providers member at all, unlike the snapshot of a plain list.
    EXPECT_EQ(value_count(value_object_get(reply.snapshot.get(), "workspaces")), 1u);
    EXPECT_EQ(value_object_get(reply.snapshot.get(), "providers"), nullptr);
    const ValueNode* w = workspace(reply, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(value_object_get_u32(w, "cpus"), 2u);
    EXPECT_EQ(value_object_get_u32(w, "memoryInMB"), 1024u);
    EXPECT_EQ(member_text(w, "managementKind"), "managed");
    EXPECT_EQ(member_text(value_object_get(w, "runtime"), "base"), "ubuntu:24.04");

    // From here on the definition cannot be read. The operation has to fail as a whole and not
    // answer with a container that lacks its definition.
    host.jobs.definition_summary = [](const ContainerHost&, const ContainerRecord&, ValueNode*) {
        return false;
    };
    EXPECT_EQ(run(host, kList, managed, {{"configurationOnly", flag(true)}}).message,
              "The Dockerfile could not be read.");
    EXPECT_TRUE(host.published.empty()); // the configuration-only form builds no snapshot
}

// An empty baseImage counts as not given and leads to the default base, and an absent name becomes
// Container. The fake host only notes that a build was started, so the container stays in its
// first transient state and the test can look at it there.
TEST(ContainerOperations, CreateWithoutDockerfileWritesThePlainDefinitionAndStartsTheBuild) {
    OperationsFakeHost host;
    Reply reply = run(host, kCreate, "", {{"baseImage", text("")}, {"cpus", number(2)}});
    ASSERT_FALSE(reply.failed) << reply.message;
    ASSERT_EQ(host.records.size(), 1u);
    const FakeRecord& record = host.records[0];
    EXPECT_EQ(record.name, "Container");
    EXPECT_EQ(record.flags, 13u);
    EXPECT_EQ(record.cpus, 2u);
    // The runtime name is derived from the record's identifier and not from the display name, so
    // two containers may share a display name without clashing in the runtime.
    EXPECT_EQ(record.runtime_name, "quernhaven-container-" + record.id);
    EXPECT_EQ(host.files["/home/u/containers/" + record.id + "/BuildContext/Dockerfile"],
              kDefaultDockerfile);
    ASSERT_TRUE(host.configurations.count(record.id));
    EXPECT_EQ(value_count(value_object_get(host.configurations[record.id].get(), "mounts")), 0u);
    ASSERT_EQ(host.builds.size(), 1u);
    EXPECT_EQ(host.builds[0].id, record.id);
    EXPECT_EQ(host.builds[0].transient, "creating");
    // A fresh container has no source. For a duplicate this member holds the identifier of the
    // container it was copied from.
    EXPECT_EQ(host.builds[0].source_id, "");
    EXPECT_EQ(host.state_text(record.id, "transientState"), "creating");
    EXPECT_EQ(value_count(value_object_get(host.states[record.id].get(), "cachedApps")), 0u);
    const ValueNode* progress = value_object_get(host.states[record.id].get(), "buildProgress");
    EXPECT_EQ(member_text(progress, "phase"), "preparing");
    // The reply's snapshot shows the new container in its transient state.
    EXPECT_EQ(member_text(workspace(reply, 0), "id"), record.id);
    EXPECT_EQ(member_text(workspace(reply, 0), "state"), "creating");
}

// The given text has the COPY line but no ENTRYPOINT. It is stored byte for byte, VOLUME line
// included, with the ENTRYPOINT line added at the end. A text without the COPY line is not
// completed in this way but refused, as the next test shows. The name loses its outer spaces.
TEST(ContainerOperations, CreateKeepsAGivenDockerfileWithItsSupportLines) {
    OperationsFakeHost host;
    std::string dockerfile =
        "FROM debian:trixie\nCOPY --from=quernhaven/support /quernhaven-rootfs/ /\nVOLUME /data\n";
    Reply reply =
        run(host, kCreate, "", {{"name", text("  Demo  ")}, {"dockerfile", text(dockerfile)}});
    ASSERT_FALSE(reply.failed) << reply.message;
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.records[0].name, "Demo");
    EXPECT_EQ(host.files["/home/u/containers/" + host.records[0].id + "/BuildContext/Dockerfile"],
              dockerfile + "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n");
}

// Each case gets a host of its own, so whatever it leaves in records, files, folders or builds
// belongs to that case. A null message means that the wording is left open and any non-empty text
// will do.
TEST(ContainerOperations, CreateRefusalsLeaveNothingBehind) {
    struct Case {
        const char* what;
        Args args;
        const char* message;
    };
    std::vector<Case> cases;
    // The base image is written into the FROM line of the generated Dockerfile, so a line feed in
    // it would start a further instruction, here a RUN line. Spaces and control characters are
    // refused with the same message.
    cases.push_back({"line feed in base image",
                     {{"baseImage", text("debian\nRUN rm -rf /")}},
                     "Invalid initial Dockerfile."});
    cases.push_back({"space in base image",
                     {{"baseImage", text("debian latest")}},
                     "Invalid initial Dockerfile."});
    cases.push_back({"control in base image",
                     {{"baseImage", text("debian\x01")}},
                     "Invalid initial Dockerfile."});
    cases.push_back(
        {"blank dockerfile", {{"dockerfile", text(" \n\t")}}, "Invalid initial Dockerfile."});
    // A dockerfile member of the wrong kind is an error. Treating it as absent would quietly
    // create the container from the default definition.
    cases.push_back(
        {"dockerfile not text", {{"dockerfile", number(1)}}, "Invalid initial Dockerfile."});
    // The text is 7 + 1,000,000 = 1,000,007 bytes long. It has no support lines either, so the
    // expected message also shows that the length is checked before them.
    cases.push_back({"dockerfile too long",
                     {{"dockerfile", text("FROM a\n" + std::string(1000000, '#'))}},
                     "Invalid initial Dockerfile."});
    cases.push_back({"no support lines",
                     {{"dockerfile", text("FROM debian\n")}},
                     "Add the support lines to the Dockerfile."});
    // Create refuses a provider other than docker but accepts a request that names none. Duplicate
    // and the support image operation insist on the name.
    cases.push_back({"other provider",
                     {{"runtimeProviderID", text("podman")}},
                     "Only Docker is available on this server."});
    cases.push_back({"bad network mode", {{"networkMode", text("overlay")}}, nullptr});
    cases.push_back({"too many CPUs", {{"cpus", number(4096)}}, nullptr});
    for (Case& c : cases) {
        OperationsFakeHost host;
        // The arguments are moved out of the case because their nodes serve one request; the
        // case's text and message remain usable for the checks below.
        Reply reply = run(host, kCreate, "", std::move(c.args));
        EXPECT_TRUE(reply.failed) << c.what;
        if (c.message) {
            EXPECT_EQ(reply.message, c.message) << c.what;
        }
        EXPECT_FALSE(reply.message.empty()) << c.what;
        EXPECT_TRUE(host.records.empty()) << c.what;
        EXPECT_TRUE(host.files.empty()) << c.what;
        EXPECT_TRUE(host.folders.empty()) << c.what;
        EXPECT_TRUE(host.builds.empty()) << c.what;
    }
    // With valid default arguments, the unavailable runtime is the one reason left for a refusal.
    OperationsFakeHost host;
    host.available = false;
    EXPECT_EQ(run(host, kCreate, "").message, "Docker is not running.");
}

// Saving the record is the step that decides: if it fails, the folder, the Dockerfile, the
// configuration and the state must all be gone and no build may have started. The test looks at
// what remains, so it does not tell something undone from something never written.
TEST(ContainerOperations, CreateWhoseRecordCannotBeSavedRollsEverythingBack) {
    OperationsFakeHost host;
    host.save_fails = true;
    Reply reply = run(host, kCreate, "", {{"name", text("Demo")}});
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.message, "The registry could not be committed.");
    EXPECT_TRUE(host.records.empty());
    EXPECT_TRUE(host.folders.empty());
    EXPECT_TRUE(host.files.empty());
    EXPECT_TRUE(host.configurations.empty());
    EXPECT_TRUE(host.states.empty());
    EXPECT_TRUE(host.builds.empty());
}

// The counterpart of the test above. Here the record is already saved when the build fails to
// start, so the operation reports failure but the container and its configuration stay.
TEST(ContainerOperations, CreateWhoseBuildCannotStartKeepsTheSavedContainer) {
    OperationsFakeHost host;
    host.build_start_fails = true;
    Reply reply = run(host, kCreate, "", {{"name", text("Demo")}});
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.message, "Could not start the container build.");
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_TRUE(host.configurations.count(host.records[0].id));
}

TEST(ContainerOperations, DuplicateCopiesTheDefinitionUnderTheDefaultName) {
    OperationsFakeHost host;
    std::string source = host.add_managed("Demo");
    host.files["/home/u/containers/" + source + "/BuildContext/Dockerfile"] = kDefaultDockerfile;
    ValuePtr configuration(container_configuration_empty());
    // The realized member describes what the runtime has actually applied, as the resource test
    // below shows. The copy has no runtime container yet, so it must not inherit this member,
    // while a setting such as networkMode has to come along.
    value_object_set(configuration.get(), "realized", value_new_object());
    value_object_set(configuration.get(), "networkMode", text("host"));
    host.configurations[source] = std::move(configuration);

    // Without a provider name the duplicate is refused, and it must add no record: the count of 2
    // below covers the source and the one successful copy.
    EXPECT_EQ(run(host, kDuplicate, source).message, "Only Docker is available on this server.");
    Reply reply = run(host, kDuplicate, source, {{"runtimeProviderID", text("docker")}});
    ASSERT_FALSE(reply.failed) << reply.message;
    ASSERT_EQ(host.records.size(), 2u);
    // This reference points into the host's records. The second duplicate below adds another
    // record, so the reference is not used after that call.
    const FakeRecord& copy = host.records[1];
    // Without a given name the copy takes the source's name and the provider's display name in
    // brackets: Demo becomes Demo (Docker). A given name is used instead, with its outer spaces
    // removed.
    EXPECT_EQ(copy.name, "Demo (Docker)");
    EXPECT_EQ(copy.cpus, 2u);
    EXPECT_EQ(copy.memory_mb, 1024u);
    EXPECT_EQ(host.files["/home/u/containers/" + copy.id + "/BuildContext/Dockerfile"],
              kDefaultDockerfile);
    const ValueNode* copied = host.configurations[copy.id].get();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(value_object_get(copied, "realized"), nullptr);
    EXPECT_EQ(member_text(copied, "networkMode"), "host");
    ASSERT_EQ(host.builds.size(), 1u);
    EXPECT_EQ(host.builds[0].id, copy.id);
    EXPECT_EQ(host.builds[0].source_id, source);
    EXPECT_EQ(host.builds[0].transient, "creating");

    Reply named = run(host, kDuplicate, source,
                      {{"runtimeProviderID", text("docker")}, {"name", text(" Copy ")}});
    ASSERT_FALSE(named.failed) << named.message;
    EXPECT_EQ(host.records.back().name, "Copy");
}

// Every request names a valid provider, so the refusal can come from nothing but the container
// being attached. Rebuild and the resource update are sent the same arguments.
TEST(ContainerOperations, ManagedOnlyOperationsRefuseAttachedContainers) {
    OperationsFakeHost host;
    std::string attached = host.add_attached("Other", "other");
    for (uint16_t code : {kDuplicate, kChangeRuntime, kRebuild, kUpdateResources}) {
        Reply reply = run(host, code, attached, {{"runtimeProviderID", text("docker")}});
        EXPECT_EQ(reply.message, container_op_unmanaged) << code;
    }
    EXPECT_TRUE(host.builds.empty());
}

// Changing to the runtime the container already has succeeds without a build. The fake host never
// finishes a build, so after the first rebuild the container stays in its transient state and the
// second is refused. The two change notices at the end come from the runtime change and the first
// rebuild; the two refusals add none.
TEST(ContainerOperations, RebuildAndChangeRuntime) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo");
    Reply same = run(host, kChangeRuntime, id, {{"runtimeProviderID", text("docker")}});
    EXPECT_FALSE(same.failed) << same.message;
    EXPECT_TRUE(host.builds.empty()); // the container's own runtime: nothing to do
    EXPECT_EQ(run(host, kChangeRuntime, id, {{"runtimeProviderID", text("wsl.container")}}).message,
              "Only Docker is available on this server.");

    Reply first = run(host, kRebuild, id);
    EXPECT_FALSE(first.failed) << first.message;
    ASSERT_EQ(host.builds.size(), 1u);
    EXPECT_EQ(host.builds[0].transient, "creating");
    EXPECT_EQ(run(host, kRebuild, id).message, "The container is already rebuilding.");
    EXPECT_EQ(host.builds.size(), 1u);
    // Success on an existing container is a change the host hears of; the refusal is not.
    EXPECT_EQ(std::count(host.notices.begin(), host.notices.end(), "changed -"), 2);
}

// Trimming comes before the one-line check: the line feed at the end of the first name is removed,
// while one between two words leads to a refusal. A name of spaces is empty after trimming and is
// refused too. The limit is inclusive, with 200 characters accepted and 201 refused.
TEST(ContainerOperations, RenameChecksTheName) {
    struct Case {
        std::string name;
        const char* stored; // null: refused
    };
    const std::vector<Case> cases = {
        {"  New name \n", "New name"},    {std::string(200, 'n'), nullptr}, {"two\nlines", nullptr},
        {"carriage\rreturn", nullptr},    {"tab\there", nullptr},           {"   ", nullptr},
        {std::string(201, 'n'), nullptr},
    };
    for (const Case& c : cases) {
        OperationsFakeHost host;
        std::string id = host.add_managed("Old");
        Reply reply = run(host, kRename, id, {{"name", text(c.name)}});
        // The name of 200 characters has a null stored text although it is accepted, so its size
        // marks it as fitting. The expected name is then the sent name itself; for a refused name
        // it is Old, the name from before.
        bool fits = c.stored || c.name.size() == 200;
        EXPECT_EQ(reply.failed, !fits) << c.name;
        if (!fits) {
            EXPECT_EQ(reply.message, "Enter a name of at most 200 characters, on one line.");
        }
        std::string expected = c.stored ? c.stored : fits ? c.name : "Old";
        EXPECT_EQ(host.find(id)->name, expected) << c.name;
    }
}

// The three operations run in sequence on one container, each starting from the state the previous
// one left. The host's containers are keyed by runtime name, while the notices carry the record's
// identifier.
TEST(ContainerOperations, StartStopAndRestartDriveTheRuntime) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo", "stopped");
    std::string name = fake_ops::default_name(id);
    ASSERT_FALSE(run(host, kStart, id).failed);
    EXPECT_EQ(host.containers[name], "running");
    ASSERT_FALSE(run(host, kStop, id).failed);
    EXPECT_EQ(host.containers[name], "stopped");
    ASSERT_FALSE(run(host, kRestart, id).failed);
    EXPECT_EQ(host.containers[name], "running");
    EXPECT_EQ(host.commands, (std::vector<std::string>{"start " + name, "stop --time 30 " + name,
                                                       "restart " + name}));
    // An operation's own notice comes before the general change notice. A restart is a single
    // runtime command but announces both a stop and a start.
    EXPECT_EQ(host.notices,
              (std::vector<std::string>{"started " + id, "changed -", "stopped " + id, "changed -",
                                        "stopped " + id, "started " + id, "changed -"}));
}

// A managed container with a null state has a record but no container in the runtime. Starting it
// begins a build from its definition. An attached container cannot be rebuilt, so its restart is
// refused. Neither path sends the runtime a command.
TEST(ContainerOperations, StartOfAnAbsentContainer) {
    OperationsFakeHost host;
    std::string managed = host.add_managed("Demo", nullptr);
    std::string attached = host.add_attached("Other", "other");
    host.containers.erase("other");
    Reply rebuilt = run(host, kStart, managed);
    EXPECT_FALSE(rebuilt.failed) << rebuilt.message;
    ASSERT_EQ(host.builds.size(), 1u);
    EXPECT_EQ(host.builds[0].id, managed);
    EXPECT_EQ(host.builds[0].transient, "creating");
    EXPECT_EQ(run(host, kRestart, attached).message,
              "The attached container is not currently available. Quern Haven will reconnect "
              "when its runtime reappears.");
    EXPECT_TRUE(host.commands.empty());
}

// The runtime's start command succeeding is not enough: the operation then waits until the
// container reports itself started. When that wait fails, its text becomes the message, trimmed at
// the ends but with the inner line feed kept, and no start notice goes out.
TEST(ContainerOperations, StartWaitsForTheContainersOwnDaemon) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo", "stopped");
    host.table.ctrhost_provider_open = [](void* c, const char* p, const char* i, int f,
                                          RuntimeProvider* out) {
        // The fake's own open has to run first, because it fills in the provider; replacing the
        // wait function before that call could be overwritten by it.
        bool opened = fake_ops::provider_open(c, p, i, f, out);
        out->provider_wait_started = [](void*, const char*, ByteBuffer* why) {
            bytebuf_append_str(*why, "Container startup failed.\nlast log line\n");
            return false;
        };
        return opened;
    };
    Reply reply = run(host, kStart, id);
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.message, "Container startup failed.\nlast log line");
    EXPECT_EQ(std::count(host.notices.begin(), host.notices.end(), "started " + id), 0);
}

// The order of the commands is part of the contract. The container is stopped and removed before
// its volumes, since Docker refuses to remove a volume that a container still uses.
TEST(ContainerOperations, DeleteOfAManagedContainerRemovesEverything) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo");
    std::string keep = host.add_managed("Keep");
    ValuePtr configuration(container_configuration_empty());
    ValueNode* data = value_object_get(configuration.get(), "persistentData");
    // The second identifier is in capitals on purpose: the volume name is built from its
    // lower-case form, as the last expected command shows.
    for (const char* data_id :
         {"aaaaaaaa-0000-4000-8000-000000000001", "AAAAAAAA-0000-4000-8000-000000000002"}) {
        ValueNode* entry = value_new_object();
        value_object_set(entry, "id", text(data_id));
        value_array_push(data, entry);
    }
    host.configurations[id] = std::move(configuration);
    std::string first = "quernhaven-" + id + "-aaaaaaaa-0000-4000-8000-000000000001";
    // The same data identifier under the other container's identifier. This volume must survive,
    // which shows that the names are matched including the container they belong to.
    std::string other = "quernhaven-" + keep + "-aaaaaaaa-0000-4000-8000-000000000001";
    host.volumes = {first, other}; // the second entry's volume was never made
    host.folders.insert("/home/u/containers/" + id);
    host.files["/home/u/containers/" + id + "/BuildContext/Dockerfile"] = kDefaultDockerfile;
    // Gives the container a stored state, so that the later check for its removal has something to
    // find.
    fake_ops::state_set(&host, id.c_str(), "lastError", text(""));

    Reply reply = run(host, kDelete, id);
    ASSERT_FALSE(reply.failed) << reply.message;
    std::string name = fake_ops::default_name(id);
    EXPECT_EQ(host.commands,
              (std::vector<std::string>{"stop --time 30 " + name, "rm --force " + name,
                                        "volume inspect " + first, "volume rm " + first,
                                        "volume inspect quernhaven-" + id +
                                            "-aaaaaaaa-0000-4000-8000-000000000002"}));
    // The list above has five commands, so a count of five means that each ran with the lock held.
    // The depth of zero afterwards shows that the lock was released.
    EXPECT_EQ(host.locked_commands, 5);
    EXPECT_EQ(host.lock_depth, 0);
    EXPECT_EQ(host.volumes, (std::set<std::string>{other}));
    EXPECT_TRUE(host.images_removed.count(id));
    EXPECT_FALSE(host.find(id));
    EXPECT_TRUE(host.find(keep));
    EXPECT_FALSE(host.configurations.count(id));
    EXPECT_FALSE(host.states.count(id));
    EXPECT_TRUE(host.folders.empty());
    EXPECT_TRUE(host.files.empty());
    EXPECT_TRUE(host.sleeps.empty()); // absent at the first poll
    EXPECT_EQ(value_count(value_object_get(reply.snapshot.get(), "workspaces")), 1u);
}

// The failing rm leaves the container in the runtime, so every poll still finds it. Twenty polls
// have nineteen pauses between them. After the last one the delete goes on and removes the record,
// and still reports success.
TEST(ContainerOperations, DeleteWaitsTwentyPollsForTheRuntimeThenGoesOn) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo");
    host.failing["rm"] = "removal in progress";
    Reply reply = run(host, kDelete, id);
    EXPECT_FALSE(reply.failed) << reply.message;
    // The parentheses matter: they make nineteen elements of 500, whereas braces would make a
    // vector of the two numbers 19 and 500.
    EXPECT_EQ(host.sleeps, std::vector<uint64_t>(19, 500));
    EXPECT_FALSE(host.find(id));
}

// An identifier that is no UUID yields no volume to remove, and the delete fails. Unlike a
// container that will not go away, this stops the operation before the record and the
// configuration are dropped, so the container can still be found.
TEST(ContainerOperations, DeleteStopsAtAVolumeThatCannotBeRemoved) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo");
    ValuePtr configuration(container_configuration_empty());
    ValueNode* entry = value_new_object();
    value_object_set(entry, "id", text("not-a-uuid"));
    value_array_push(value_object_get(configuration.get(), "persistentData"), entry);
    host.configurations[id] = std::move(configuration);
    EXPECT_EQ(run(host, kDelete, id).message, "Could not remove the container's volumes.");
    EXPECT_TRUE(host.find(id));
    EXPECT_TRUE(host.configurations.count(id));
}

// An attached container belongs to someone else, so the runtime is left alone: no command runs,
// the container keeps running and no image is removed. Just the record and the stored state go.
TEST(ContainerOperations, DeleteOfAnAttachedContainerOnlyForgetsIt) {
    OperationsFakeHost host;
    std::string id = host.add_attached("Other", "other");
    fake_ops::state_set(&host, id.c_str(), "cachedApps", value_new_array());
    Reply reply = run(host, kDelete, id);
    ASSERT_FALSE(reply.failed) << reply.message;
    EXPECT_TRUE(host.commands.empty());
    EXPECT_EQ(host.containers["other"], "running");
    EXPECT_FALSE(host.find(id));
    EXPECT_FALSE(host.states.count(id));
    EXPECT_TRUE(host.images_removed.empty());
}

// The new limits are saved in the record in every case, and the operation succeeds even where the
// runtime refuses them. Whether they took effect is told in the result by resourcesApplied, with
// the runtime's trimmed output as detail when the command failed.
TEST(ContainerOperations, UpdateResourcesSavesTheRecordAndAppliesWhereItCan) {
    struct Case {
        const char* what;
        const char* runtime_state; // null: absent
        bool in_place;
        const char* failure; // output of a failing "update"
        bool applied;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"running", "running", true, nullptr, true, nullptr},
        {"stopped", "stopped", true, nullptr, true, nullptr},
        {"absent", nullptr, true, nullptr, false, nullptr},
        {"not in place", "running", false, nullptr, false, nullptr},
        {"refused", "running", true, "\n  Error: cgroup limits are not available\n", false,
         "Error: cgroup limits are not available"},
    };
    for (const Case& c : cases) {
        OperationsFakeHost host;
        std::string id = host.add_managed("Demo", c.runtime_state);
        host.updates_resources = c.in_place;
        if (c.failure) host.failing["update"] = c.failure;
        // The realized part starts with 2 CPUs, the same as the record. It moves to 3 where the
        // runtime applied the change and otherwise stays at 2, so the stored configuration keeps
        // showing what the container really runs with.
        ValuePtr configuration(container_configuration_empty());
        ValueNode* realized = value_new_object();
        value_object_set_int(realized, "cpus", 2);
        value_object_set(configuration.get(), "realized", realized);
        host.configurations[id] = std::move(configuration);

        Reply reply =
            run(host, kUpdateResources, id, {{"cpus", number(3)}, {"memoryInMB", number(2048)}});
        ASSERT_FALSE(reply.failed) << c.what << ": " << reply.message;
        EXPECT_EQ(host.find(id)->cpus, 3u) << c.what;
        EXPECT_EQ(host.find(id)->memory_mb, 2048u) << c.what;
        ASSERT_NE(reply.result, nullptr) << c.what;
        const ValueNode* applied = value_object_get(reply.result.get(), "resourcesApplied");
        ASSERT_NE(applied, nullptr) << c.what;
        EXPECT_EQ(applied->flag != 0, c.applied) << c.what;
        EXPECT_EQ(member_text(reply.result.get(), "resourcesDetail"),
                  c.detail ? c.detail : "<none>")
            << c.what;
        // The command is sent if the container exists and the host can update in place. The
        // refused case therefore expects the command too, although its change is not applied.
        bool ran = c.runtime_state && c.in_place;
        // The swap limit is twice the memory limit, 2 x 2048 = 4096. Docker counts memory and swap
        // together in this option, which leaves as much swap as memory.
        std::string update =
            "update --cpus 3 --memory 2048m --memory-swap 4096m " + fake_ops::default_name(id);
        EXPECT_EQ(host.commands,
                  ran ? std::vector<std::string>{update} : std::vector<std::string>{})
            << c.what;
        const ValueNode* stored = value_object_get(host.configurations[id].get(), "realized");
        EXPECT_EQ(value_object_get_u32(stored, "cpus"), c.applied ? 3u : 2u) << c.what;
    }
}

// The output is 399 letters followed by a character of two bytes, C3 and A9, so C3 is byte 400.
// The replacement character takes three bytes, which makes the detail 399 + 3 = 402 bytes long:
// the limit applies to the cut, not to the repaired text. Leaving out memoryInMB is allowed.
TEST(ContainerOperations, ResourcesDetailIsCutTo400Bytes) {
    OperationsFakeHost host;
    std::string id = host.add_managed("Demo");
    host.failing["update"] = std::string(399, 'x') + "\xC3\xA9 and more";
    Reply reply = run(host, kUpdateResources, id, {{"cpus", number(1)}});
    ASSERT_FALSE(reply.failed) << reply.message;
    // The cut falls inside the two-byte character: its first byte is replaced.
    EXPECT_EQ(member_text(reply.result.get(), "resourcesDetail"),
              std::string(399, 'x') + "\xEF\xBF\xBD");
}

// The second request finds the image from the first and answers built as false, and the notice
// about images goes out once. The provider has to be named: an empty, another or an absent name is
// refused. The lock must be free again after all five requests.
TEST(ContainerOperations, SupportImageIsBuiltOnceUnderTheLock) {
    OperationsFakeHost host;
    Reply first = run(host, kSupportImage, "", {{"runtimeProviderID", text("docker")}});
    ASSERT_FALSE(first.failed) << first.message;
    EXPECT_EQ(first.snapshot, nullptr); // this row sends no snapshot
    EXPECT_TRUE(value_object_get(first.result.get(), "built")->flag);
    Reply second = run(host, kSupportImage, "", {{"runtimeProviderID", text("docker")}});
    ASSERT_FALSE(second.failed) << second.message;
    EXPECT_FALSE(value_object_get(second.result.get(), "built")->flag);
    EXPECT_EQ(host.notices, (std::vector<std::string>{"images docker"}));
    for (const char* other : {"", "podman"})
        EXPECT_EQ(run(host, kSupportImage, "", {{"runtimeProviderID", text(other)}}).message,
                  "Only Docker is available on this server.");
    EXPECT_EQ(run(host, kSupportImage, "").message, "Only Docker is available on this server.");
    EXPECT_EQ(host.lock_depth, 0);
}

TEST(ContainerOperations, CheckRuntimesAsksEveryProviderAgain) {
    OperationsFakeHost host;
    // The hook below captures nothing, so it can reach this vector only because it is static.
    // Being static it also outlives the test, hence the clear before use when tests are repeated
    // in one process.
    static std::vector<int> refreshes;
    refreshes.clear();
    host.table.ctrhost_provider_available = [](void*, const char*, int refresh, ByteBuffer*) {
        refreshes.push_back(refresh);
        return false;
    };
    Reply reply = run(host, kCheck, "");
    ASSERT_FALSE(reply.failed) << reply.message;
    ASSERT_FALSE(refreshes.empty());
    // The first question has to ask for a refresh, so that an earlier answer is not reused. Later
    // questions in the same operation may do without.
    EXPECT_EQ(refreshes[0], 1);
    const ValueNode* providers = value_object_get(reply.snapshot.get(), "providers");
    // An unavailable provider is a finding of the check and not a failure of it: the operation
    // succeeds and the provider's status says failed.
    EXPECT_EQ(member_text(value_array_at(providers, 0), "status"), "failed");
}

// Codes 2, 3 and 4 share one hook, which tells them apart by the operation name from the
// dispatcher's table. Comparing with the row's name keeps the test valid if a name changes. What
// the hook puts into the result must arrive in the answer.
TEST(ContainerOperations, StorageOperationsAreHandedOverWithTheirName) {
    OperationsFakeHost host;
    static std::string seen;
    host.jobs.storage_request = [](const ContainerHost&, const ValueNode*, ValueNode* result,
                                   const char* operation, ByteBuffer*) {
        seen = operation;
        return value_object_set_int(result, "reclaimedBytes", 42);
    };
    for (uint16_t code : {uint16_t(2), uint16_t(3), uint16_t(4)}) {
        Reply reply = run(host, code, "");
        ASSERT_FALSE(reply.failed) << reply.message;
        EXPECT_EQ(seen, container_operation_row(code).name);
        EXPECT_EQ(value_object_get_u32(reply.result.get(), "reclaimedBytes"), 42u);
    }
}

// A stored transient state with no build behind it is what an interrupted process leaves. It would
// block every later rebuild, as the first request shows. Recovery turns it into a failed build
// with an error text, after which a rebuild is accepted; the one build counted at the end is that
// one.
TEST(ContainerOperations, InterruptedBuildsAreClearedAtStart) {
    OperationsFakeHost host;
    std::string stale = host.add_managed("Stale");
    std::string quiet = host.add_managed("Quiet");
    fake_ops::state_set(&host, stale.c_str(), "transientState", text("creating"));
    // This container has a stored state but no transient one, so recovery must pass it by. An
    // error text written to every container would replace the empty string here.
    fake_ops::state_set(&host, quiet.c_str(), "lastError", text(""));
    EXPECT_EQ(run(host, kRebuild, stale).message, "The container is already rebuilding.");
    container_build_recover(host.table);
    EXPECT_EQ(host.state_text(stale, "transientState"), "<none>");
    EXPECT_EQ(host.state_text(stale, "lastError"), "The container build failed.");
    EXPECT_EQ(member_text(value_object_get(host.states[stale].get(), "buildProgress"), "phase"),
              "failed");
    EXPECT_EQ(host.state_text(quiet, "lastError"), ""); // untouched
    EXPECT_EQ(value_object_get(host.states[quiet].get(), "buildProgress"), nullptr);
    Reply rebuilt = run(host, kRebuild, stale);
    EXPECT_FALSE(rebuilt.failed) << rebuilt.message;
    EXPECT_EQ(host.builds.size(), 1u);
}

// The source gets a folder and a configuration beforehand, so a rollback that removes too much is
// caught as well as one that leaves parts of the copy. The empty states also show that no
// transient state stays behind on either container.
TEST(ContainerOperations, DuplicateWhoseRecordCannotBeSavedLeavesOnlyTheSource) {
    OperationsFakeHost host;
    std::string source = host.add_managed("Demo");
    host.folders.insert("/home/u/containers/" + source);
    host.configurations[source].reset(container_configuration_empty());
    host.save_fails = true;
    Reply reply = run(host, kDuplicate, source, {{"runtimeProviderID", text("docker")}});
    EXPECT_EQ(reply.message, "The registry could not be committed.");
    EXPECT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.folders, (std::set<std::string>{"/home/u/containers/" + source}));
    EXPECT_EQ(host.configurations.size(), 1u);
    EXPECT_TRUE(host.states.empty());
    EXPECT_TRUE(host.builds.empty());
}

} // namespace
