// Definition, folder and app operations through the dispatcher against the in-memory host:
// each request goes in as message 35 and the host's configuration shows what it left.
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_configuration.h"
#include "containers/container_create_arguments.h"
#include "containers/container_operations.h"
#include "containers/container_state.h"
#include "tests/containers/operations_fake_host.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Args = std::vector<std::pair<std::string, ValueNode*>>;

// The operation codes that run() puts in the request. They are part of the message format, so
// their values must match the dispatcher's.
enum : uint16_t {
    kMount = 13,
    kUnmount = 14,
    kChoose = 15,
    kDockerfile = 16,
    kReplace = 17,
    kStartApp = 20,
    kStopApp = 21,
    kRestartApp = 22,
    kAppLogs = 23,
    kPublish = 24,
    kConfigure = 30,
};

// Returns a bare node that nothing in this file frees: it is handed over to the object or list it
// is put into. The explicit size lets the text hold any byte.
ValueNode* text(const std::string& s) {
    return value_new_data(ValueKind::String, s.data(), s.size());
}

ValueNode* flag(bool b) {
    ValueNode* node = value_new(ValueKind::Bool);
    node->flag = b ? 1 : 0;
    return node;
}

// The defaults describe a failure without a message, which is what a test sees when the answer is
// too short to read.
struct Outcome {
    bool ok = false;
    std::string message;
    ValuePtr result;
};

// A reference is two 32-bit numbers, an offset from the start of the buffer and then a length. The
// sum is taken in 64 bits because in 32 it could wrap round and pass the check. A range ending
// exactly at the buffer's end is accepted.
std::string ref_text(const ByteBuffer& b, size_t at) {
    uint32_t offset = bytebuf_load_u32(b.data + at), length = bytebuf_load_u32(b.data + at + 4);
    if (uint64_t(offset) + length > b.length) return "<outside>";
    return std::string(reinterpret_cast<const char*>(b.data) + offset, length);
}

// Packs the arguments into an object, encodes it, wraps it in a request and sends that through the
// dispatcher as a client's message would go. The argument nodes are used up, so one Args serves
// one call. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
Outcome run(OperationsFakeHost& host, uint16_t code, const std::string& id, Args args = {}) {
    ValuePtr object(value_new_object());
    for (auto& [key, value] : args)
        value_object_set(object.get(), key.c_str(), value);
    ByteBuffer encoded, message, answer;
    EXPECT_TRUE(qrwv_encode(object.get(), encoded));
    EXPECT_TRUE(api_container_request_encode(
        message, {code, 0, id, std::string(encoded.c_str(), encoded.length)}));
    EXPECT_TRUE(container_operation_run(host.operations, message.data, message.length, answer));
    Outcome out;
    // Guards the fixed reads below, the last of which ends at byte 22.
    if (answer.length < 30) return out;
    // The answer holds a status at 2, where zero is success, a reference to the message at 6 and
    // one to the encoded result at 14. An empty result leaves result null.
    out.ok = bytebuf_load_u32(answer.data + 2) == 0;
    out.message = ref_text(answer, 6);
    std::string result = ref_text(answer, 14);
    if (!result.empty())
        out.result.reset(
            qrwv_decode(reinterpret_cast<const uint8_t*>(result.data()), result.size()));
    return out;
}

// Null means that no configuration is stored for the container. The pointer is borrowed from the
// host's map, so the tests fetch it again after a request instead of keeping it.
const ValueNode* configuration(OperationsFakeHost& host, const std::string& id) {
    auto found = host.configurations.find(id);
    return found == host.configurations.end() ? nullptr : found->second.get();
}

// The marker lets a missing text fail a comparison with a readable value, where building a string
// from null would be undefined.
std::string member(const ValueNode* object, const char* key) {
    ValueText t(value_object_get_string(object, key));
    return t ? t.get() : "<none>";
}

const ValueNode* mount_at(OperationsFakeHost& host, const std::string& id, uint64_t i) {
    return value_array_at(value_object_get(configuration(host, id), "mounts"), i);
}

// Without an id the key is left out altogether, not sent empty.
ValueNode* mount_arg(const std::string& host_path, const std::string& guest_path,
                     const char* id = nullptr) {
    ValueNode* m = value_new_object();
    value_object_set(m, "hostPath", text(host_path));
    value_object_set(m, "guestPath", text(guest_path));
    if (id) value_object_set(m, "id", text(id));
    return m;
}

ValueNode* list_of(std::vector<ValueNode*> items) {
    ValueNode* list = value_new_array();
    for (ValueNode* item : items)
        value_array_push(list, item);
    return list;
}

ValueNode* environment(const std::string& name, const std::string& value) {
    ValueNode* entry = value_new_object();
    value_object_set(entry, "name", text(name));
    value_object_set(entry, "value", text(value));
    return list_of({entry});
}

// Each test gets a new host with one managed container, so no mounts or files carry over between
// tests.
struct Definitions : ::testing::Test {
    OperationsFakeHost host;
    std::string id;
    void SetUp() override {
        id = host.add_managed("Demo");
        // These folders count as existing. /srv/b is listed with and without its slash because a
        // test sends both forms' spelling, and the one under /home/u/containers exists so that its
        // refusal comes from its place and not from being missing.
        for (const char* folder : {"/tmp/u/My Project", "/tmp/v/My Project", "/tmp/p", "/srv/a",
                                   "/srv/b", "/srv/b/", "/srv/c", "/home/u/containers/x"})
            host.host_folders.insert(folder);
    }
};

} // namespace

// The guest folder comes from the display name in lower case with hyphens, or from the host
// folder's last part when no name is given. "My Project" gives my-project, a second one gets -2,
// and "--!!--" has no usable character left and becomes folder.
TEST_F(Definitions, MountFolderNamesItsGuestFolderUniquely) {
    struct Case {
        const char* host_path;
        const char* name;
        const char* message; // null: success
        const char* display;
        const char* guest;
    };
    const std::vector<Case> cases = {
        {"/tmp/u/My Project/", "", nullptr, "My Project", "/workspaces/mounts/my-project"},
        {"/tmp/v/My Project", "", nullptr, "My Project", "/workspaces/mounts/my-project-2"},
        {"/tmp/p", " --!!-- ", nullptr, "--!!--", "/workspaces/mounts/folder"},
        {"tmp/u", "", "Choose a folder with an absolute path.", nullptr, nullptr},
        {"/tmp/missing", "",
         "Each mounted folder needs an existing local folder and a unique "
         "absolute container path.",
         nullptr, nullptr},
        {"/home/u/containers/x", "",
         "A writable folder mount cannot include or be inside Quern Haven's own folders.", nullptr,
         nullptr},
    };
    // Counts the accepted mounts, and so is also the index at which the next accepted one must
    // appear.
    uint64_t expected_count = 0;
    for (const Case& c : cases) {
        Outcome out =
            run(host, kMount, id, {{"hostPath", text(c.host_path)}, {"name", text(c.name)}});
        // A refused case has null display and guest fields, so it must leave the loop before they
        // are compared.
        if (c.message) {
            EXPECT_FALSE(out.ok) << c.host_path;
            EXPECT_EQ(out.message, c.message);
            continue;
        }
        ASSERT_TRUE(out.ok) << c.host_path << ": " << out.message;
        const ValueNode* mount = mount_at(host, id, expected_count++);
        EXPECT_EQ(member(mount, "name"), c.display);
        EXPECT_EQ(member(mount, "guestPath"), c.guest);
        // The stored host path has lost its trailing slash: "/tmp/u/My Project/" is kept as
        // "/tmp/u/My Project".
        std::string trimmed = c.host_path;
        if (trimmed.back() == '/') trimmed.pop_back();
        EXPECT_EQ(member(mount, "hostPath"), trimmed);
        // 36 is the length of a UUID in text, 32 digits and four hyphens. A mount added without a
        // read-only choice is writable.
        EXPECT_EQ(member(mount, "id").size(), 36u);
        EXPECT_EQ(value_object_get(mount, "isReadOnly")->flag, 0);
    }
    EXPECT_EQ(value_count(value_object_get(configuration(host, id), "mounts")), expected_count);

    std::string first = member(mount_at(host, id, 0), "id");
    // Removing a well-formed id that no mount has succeeds and changes nothing, so repeating a
    // removal does no harm. Text that is not an identifier at all is refused.
    Outcome unknown =
        run(host, kUnmount, id, {{"mountID", text("11111111-2222-4333-8444-555555555555")}});
    EXPECT_TRUE(unknown.ok) << unknown.message;
    EXPECT_EQ(value_count(value_object_get(configuration(host, id), "mounts")), expected_count);
    Outcome invalid = run(host, kUnmount, id, {{"mountID", text("../x")}});
    EXPECT_EQ(invalid.message, "The mount identifier is invalid.");
    // Identifiers match whatever their letter case. The cast is needed because toupper is
    // undefined for a negative char.
    std::string upper = first;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(run(host, kUnmount, id, {{"mountID", text(upper)}}).ok);
    EXPECT_EQ(value_count(value_object_get(configuration(host, id), "mounts")), expected_count - 1);
    // The later mount moves up to index 0 and keeps its -2 suffix; guest folders are not renamed
    // when a clash goes away.
    EXPECT_EQ(member(mount_at(host, id, 0), "guestPath"), "/workspaces/mounts/my-project-2");
}

// Configure changes just the members it is given, but a given list replaces the stored list whole.
// Its entries are then matched with the old ones to carry ids and names over.
TEST_F(Definitions, ConfigureMergesAndUpdateReplaces) {
    ASSERT_TRUE(run(host, kMount, id, {{"hostPath", text("/srv/a")}, {"name", text("Alpha")}}).ok);
    std::string kept_id = member(mount_at(host, id, 0), "id");
    // Sends no mounts, so the mount made above must survive for the id comparison that follows to
    // hold.
    Outcome env = run(host, kConfigure, id, {{"environment", environment("MODE", "on")}});
    ASSERT_TRUE(env.ok) << env.message;

    // Same guestPath: the id stays; same hostPath: the name stays; ids in the argument are not
    // used.
    Outcome same = run(host, kConfigure, id,
                       {{"mounts", list_of({mount_arg("/srv/a", "/workspaces/mounts/alpha",
                                                      "00000000-0000-4000-8000-999999999999")})}});
    ASSERT_TRUE(same.ok) << same.message;
    EXPECT_EQ(member(mount_at(host, id, 0), "id"), kept_id);
    EXPECT_EQ(member(mount_at(host, id, 0), "name"), "Alpha");
    // A changed hostPath drops the old name for the folder's own.
    ASSERT_TRUE(run(host, kConfigure, id,
                    {{"mounts", list_of({mount_arg("/srv/b/", "/workspaces/mounts/alpha"),
                                         mount_arg("/srv/c", "/data/c")})}})
                    .ok);
    EXPECT_EQ(member(mount_at(host, id, 0), "id"), kept_id);
    EXPECT_EQ(member(mount_at(host, id, 0), "name"), "b");
    // /data/c matches no earlier guest path, so this entry gets an id of its own, and its name
    // comes from the last part of /srv/c.
    EXPECT_NE(member(mount_at(host, id, 1), "id"), kept_id);
    EXPECT_EQ(member(mount_at(host, id, 1), "name"), "c");
    // configure without environment kept it.
    EXPECT_EQ(value_count(value_object_get(configuration(host, id), "environment")), 1u);

    // A mounts value that is not a list is refused with the same message as a bad entry, instead
    // of being taken as an empty list that would drop every mount.
    Outcome refused = run(host, kConfigure, id, {{"mounts", text("no")}});
    EXPECT_EQ(refused.message, "Each mounted folder needs an existing local folder and a unique "
                               "absolute container path.");
    // 1X starts with a digit, which a shell identifier may not.
    Outcome bad_env = run(host, kConfigure, id, {{"environment", environment("1X", "")}});
    EXPECT_EQ(bad_env.message, "Environment variable names must be unique shell identifiers.");
    // Neither refused request touched the two mounts stored before.
    EXPECT_EQ(value_count(value_object_get(configuration(host, id), "mounts")), 2u);

    // The replacing form clears what it is not given.
    Outcome replaced = run(host, kReplace, id, {{"networkMode", text("host")}});
    ASSERT_TRUE(replaced.ok) << replaced.message;
    const ValueNode* now = configuration(host, id);
    EXPECT_EQ(value_count(value_object_get(now, "environment")), 0u);
    EXPECT_EQ(value_count(value_object_get(now, "mounts")), 0u);
    EXPECT_EQ(member(now, "networkMode"), "host");
}

// Blank text and text of 1000001 bytes are refused with one message, and no file may be written
// for either.
TEST_F(Definitions, UpdateDockerfileWritesTheBuildContext) {
    Outcome empty = run(host, kDockerfile, id, {{"dockerfile", text(" \n\t")}});
    EXPECT_EQ(empty.message, "The Dockerfile cannot be empty.");
    Outcome large = run(host, kDockerfile, id, {{"dockerfile", text(std::string(1000001, 'x'))}});
    EXPECT_EQ(large.message, "The Dockerfile cannot be empty.");
    EXPECT_TRUE(host.files.empty());
    ASSERT_TRUE(run(host, kDockerfile, id, {{"dockerfile", text("FROM alpine:3.22\n")}}).ok);
    // Indexing the map adds an empty entry when the key is absent, so a file written elsewhere
    // shows up as a mismatch with "" and not as a crash.
    EXPECT_EQ(host.files["/home/u/containers/" + id + "/BuildContext/Dockerfile"],
              "FROM alpine:3.22\n");
    // The text sent here is acceptable; the refusal comes from the container being attached.
    std::string attached = host.add_attached("Web", "web");
    EXPECT_EQ(run(host, kDockerfile, attached, {{"dockerfile", text("FROM x\n")}}).message,
              "This container is managed outside Quern Haven. Its Dockerfile and runtime "
              "cannot be changed here.");
}

// A null from the picker means that no folder was chosen. That is a success with an empty path,
// not an error.
TEST_F(Definitions, ChooseFolderAnswersThePickersFolder) {
    host.table.ctrhost_choose_folder = [](void*) -> char* { return nullptr; };
    Outcome none = run(host, kChoose, "");
    ASSERT_TRUE(none.ok) << none.message;
    EXPECT_EQ(member(none.result.get(), "selectedFolderPath"), "");
    // mountFolder without a path asks the picker; no folder chosen changes nothing.
    ASSERT_TRUE(run(host, kMount, id).ok);
    // Still null, so the request did not even save an empty configuration.
    EXPECT_EQ(configuration(host, id), nullptr);
}

// Two edits at once: each save waits, so an edit that loaded before the other saved would
// write the older document back and drop the other's change.
TEST_F(Definitions, ConcurrentEditsKeepEveryChange) {
    // With both callbacks cleared, neither is called from the two request threads at once.
    host.table.ctrhost_containers_changed = nullptr;
    host.operations.publish_endpoints = nullptr;
    // The pause widens the gap between load and save. When edits take turns both mounts survive
    // whatever the timing, so a slow machine cannot make this fail falsely.
    host.on_configuration_save = [](OperationsFakeHost&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    // The two folders give different guest names, a and b, so neither request can be refused as a
    // duplicate of the other.
    std::thread one([&] { EXPECT_TRUE(run(host, kMount, id, {{"hostPath", text("/srv/a")}}).ok); });
    std::thread two([&] { EXPECT_TRUE(run(host, kMount, id, {{"hostPath", text("/srv/b")}}).ok); });
    one.join();
    two.join();
    EXPECT_EQ(value_count(value_object_get(configuration(host, id), "mounts")), 2u);

    // A build recording what it used, while a configure changes the environment.
    RuntimeProvider provider{};
    ASSERT_TRUE(host.table.ctrhost_provider_open(&host, "docker", id.c_str(), 0, &provider));
    ContainerRealizedInputs inputs;
    inputs.dockerfile = "FROM alpine:3.22\n";
    // Captures nothing, so that it can be passed as a plain function pointer; the inputs travel
    // through the untyped argument instead. It returns false when no value could be made, so
    // nothing is set.
    auto record_realized = [](ValueNode* c, void* argument) {
        ValueNode* realized =
            container_realized_make(c, *static_cast<ContainerRealizedInputs*>(argument));
        return realized && value_object_set(c, "realized", realized);
    };
    std::thread build([&] {
        EXPECT_TRUE(container_configuration_update(provider, id.c_str(), record_realized, &inputs));
    });
    std::thread edit([&] {
        EXPECT_TRUE(run(host, kConfigure, id, {{"environment", environment("MODE", "on")}}).ok);
    });
    // Both threads use locals of this test by reference, so they must end before the test does and
    // before the result is read.
    build.join();
    edit.join();
    // The final document must hold all three changes: the edit's environment, the build's realized
    // and the two mounts from before. A save from a stale copy would lose one of them.
    const ValueNode* now = configuration(host, id);
    EXPECT_EQ(value_count(value_object_get(now, "environment")), 1u);
    EXPECT_NE(value_object_get(now, "realized"), nullptr);
    EXPECT_EQ(value_count(value_object_get(now, "mounts")), 2u);
}

namespace {

// The daemon inside the container, as route answers.
struct InnerDaemon {
    std::vector<std::string> calls; // route, query and body of each call
    uint32_t control_status = 200;
    std::string control_answer;
    std::vector<std::string> starting;
};

// The host's hooks are plain functions, so the daemon is reached through this pointer. A test must
// set it before its first request and clear it before its local daemon goes away.
InnerDaemon* inner = nullptr;

// Builds the 12-byte head, flags then offset then length, followed by the message. "The app is not
// installed." gives offset 12, length 25 and 37 bytes in all; an empty message has offset 0.
std::string control_answer(uint32_t flags, const std::string& message) {
    std::string a(12, '\0');
    auto* b = reinterpret_cast<uint8_t*>(a.data());
    bytebuf_store_u32(b, flags);
    bytebuf_store_u32(b + 4, message.empty() ? 0 : 12);
    bytebuf_store_u32(b + 8, static_cast<uint32_t>(message.size()));
    return a + message;
}

bool service_request(void*, const ContainerRecord*, uint16_t route, const char* query,
                     const uint8_t* body, uint64_t length, uint32_t* status, ByteBuffer* answer,
                     ByteBuffer*) {
    inner->calls.push_back(std::to_string(route) + " " + query + " " +
                           std::string(reinterpret_cast<const char*>(body), length));
    *status = route == 3 ? inner->control_status : 200;
    // Route 1 gives the overview, 2 the log and anything else the control answer. The overview
    // needs its explicit length of 14, since the zero byte inside would otherwise end it after 8.
    std::string bytes = route == 1   ? std::string("OVERVIEW\0bytes", 14)
                        : route == 2 ? "log line\n"
                                     : inner->control_answer;
    return bytebuf_append(*answer, bytes.data(), bytes.size());
}

} // namespace

TEST_F(Definitions, AppControlsPostTheFormAndReadTheControlAnswer) {
    InnerDaemon daemon;
    inner = &daemon;
    host.table.ctrhost_service_request = service_request;
    // Notes which services are announced as starting, separately from the calls themselves.
    host.table.ctrhost_app_starting = [](void*, const ContainerRecord*, const char* service) {
        inner->starting.push_back(service);
    };
    struct Case {
        uint16_t code;
        const char* service;
        uint32_t status;
        std::string answer;
        const char* message; // null: success
    };
    // The first three entries are checked by position below, so their order matters. A status of
    // 500 fails although its flags say success, and "short" fails because its 5 bytes cannot hold
    // the 12-byte head. A zero flag passes the daemon's own message on.
    const std::vector<Case> cases = {
        {kStartApp, "web.app", 200, control_answer(1, ""), nullptr},
        {kStopApp, "web.app", 200, control_answer(1, ""), nullptr},
        {kRestartApp, "web-app_2", 200, control_answer(1, ""), nullptr},
        {kStopApp, "web", 200, control_answer(0, "The app is not installed."),
         "The app is not installed."},
        {kStopApp, "web", 500, control_answer(1, ""), "Could not stop the container app."},
        {kStartApp, "web", 200, "short", "The container app control response was invalid."},
        {kStartApp, "-web", 200, control_answer(1, ""), "Invalid app identifier."},
        {kStartApp, "we b", 200, control_answer(1, ""), "Invalid app identifier."},
    };
    for (const Case& c : cases) {
        daemon.control_status = c.status;
        daemon.control_answer = c.answer;
        Outcome out = run(host, c.code, id, {{"serviceID", text(c.service)}});
        EXPECT_EQ(out.ok, c.message == nullptr) << c.service << ": " << out.message;
        if (c.message) EXPECT_EQ(out.message, c.message);
    }
    // Stops before the indexing below if fewer calls were recorded.
    ASSERT_GE(daemon.calls.size(), 3u);
    // The two spaces show an empty query: the form travels in the body.
    EXPECT_EQ(daemon.calls[0], "3  serviceID=web.app&operation=start&scope=user");
    EXPECT_EQ(daemon.calls[1], "3  serviceID=web.app&operation=stop&scope=user");
    EXPECT_EQ(daemon.calls[2], "3  serviceID=web-app_2&operation=restart&scope=user");
    // stopApp never announces a start; the two refused identifiers reach nothing.
    EXPECT_EQ(daemon.starting, (std::vector<std::string>{"web.app", "web-app_2", "web"}));
    // Six of the eight cases get through, including the three that fail on the daemon's reply. The
    // last "web" was announced even though its reply proved unreadable.
    EXPECT_EQ(daemon.calls.size(), 6u);
    inner = nullptr;
}

// One request makes two calls, first for the overview and then for the log. Base64 lets the zero
// byte in the overview pass as text: its 14 bytes become 20 characters with one padding sign, and
// the log's 9 become 12 with none.
TEST_F(Definitions, AppLogsCarryBothAnswersInBase64) {
    InnerDaemon daemon;
    inner = &daemon;
    host.table.ctrhost_service_request = service_request;
    Outcome out =
        run(host, kAppLogs, id, {{"serviceID", text("web")}, {"logIndex", value_new_int(2)}});
    ASSERT_TRUE(out.ok) << out.message;
    const ValueNode* log = value_object_get(out.result.get(), "appLog");
    EXPECT_EQ(member(log, "backendsPayload"), "T1ZFUlZJRVcAYnl0ZXM=");
    EXPECT_EQ(member(log, "logPayload"), "bG9nIGxpbmUK");
    ASSERT_EQ(daemon.calls.size(), 2u);
    // The log route takes its values in the query and has an empty body, hence the space at the
    // end. The request asks for at most 524288 bytes, 512 KiB.
    EXPECT_EQ(daemon.calls[1], "2 serviceID=web&logIndex=2&bytes=524288 ");

    // A fraction must be refused, not cut down to 1.
    ValueNode* fraction = value_new(ValueKind::Double);
    fraction->number = 1.5;
    struct Case {
        Args args;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({{{"serviceID", text("web")}, {"logIndex", value_new_int(-1)}},
                     "Log index must be a nonnegative integer."});
    cases.push_back({{{"serviceID", text("web")}, {"logIndex", fraction}},
                     "Log index must be a nonnegative integer."});
    cases.push_back({{{"serviceID", text("")}}, "A service ID is required."});
    // The arguments are moved because the nodes belong to the request once run() has them.
    for (Case& c : cases)
        EXPECT_EQ(run(host, kAppLogs, id, std::move(c.args)).message, c.message);
    // Still the two calls from the good request: bad arguments are refused before the daemon is
    // asked.
    EXPECT_EQ(daemon.calls.size(), 2u);
    inner = nullptr;
}

TEST_F(Definitions, PublishSocketRefusesPathsThatCouldMeanAnotherFile) {
    // Static, so that the lambda below can reach it without a capture and stay a plain function
    // pointer. It outlives a run of the test, so it is cleared for repeated runs.
    static std::vector<std::string> asked;
    asked.clear();
    host.operations.socket_publish = [](void*, const ContainerRecord&, const char* path,
                                        ByteBuffer*) -> char* {
        asked.push_back(path);
        return container_text_dup("/run/user/1000/quernhaven/relay/app.sock");
    };
    const char* const invalid = "The container returned an invalid socket path.";
    // A path must lie under /run/user/0/ with no newline, # or dot components. That prefix is 12
    // characters, so 95 more give 107 and pass while 96 give 108 and fail: a Linux socket address
    // has 108 bytes, one of them for the terminator.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"/run/user/0/app.sock", nullptr},
        {"/tmp/app.sock", invalid},
        {"/run/user/0/a\nb.sock", invalid},
        {"/run/user/0/a#b.sock", invalid},
        {"/run/user/0/./app.sock", invalid},
        {"/run/user/0/../../etc/x", invalid},
        {"/run/user/0/" + std::string(96, 'a'), invalid},
        {"/run/user/0/" + std::string(95, 'a'), nullptr},
    };
    for (const auto& [path, message] : cases) {
        Outcome out = run(host, kPublish, id, {{"socketPath", text(path)}});
        EXPECT_EQ(out.ok, message == nullptr) << path << ": " << out.message;
        if (message) EXPECT_EQ(out.message, message) << path;
        if (!message)
            EXPECT_EQ(member(out.result.get(), "publishedSocketPath"),
                      "/run/user/1000/quernhaven/relay/app.sock");
    }
    // Just the two valid paths came through to the hook; the rest were refused before it.
    EXPECT_EQ(asked.size(), 2u);
    // The path is acceptable here, so the refusal is about the empty identifier.
    EXPECT_EQ(run(host, kPublish, "", {{"socketPath", text("/run/user/0/a")}}).message,
              "The container identifier is invalid.");
}

// Follows a port from the request through the stored configuration into the create list, so it
// also fails if the two sides disagree on the member names.
TEST_F(Definitions, PublishedPortsOfAConfigureAreBoundToLoopbackWhenCreated) {
    ValueNode* port = value_new_object();
    value_object_set_int(port, "hostPort", 8080);
    value_object_set_int(port, "containerPort", 80);
    Outcome out = run(host, kConfigure, id, {{"publishedPorts", list_of({port})}});
    ASSERT_TRUE(out.ok) << out.message;
    // What the next build creates the container with.
    RuntimeProvider provider{};
    // The stored configuration is turned into arguments with a provider from the host, not with a
    // hand-made one.
    ASSERT_TRUE(host.table.ctrhost_provider_open(&host, "docker", id.c_str(), 0, &provider));
    ContainerCreateInputs inputs;
    inputs.id = id.c_str();
    inputs.container_folder = "/home/u/containers/x";
    inputs.image_tag = "quernhaven/container-x:latest";
    std::vector<std::string> arguments;
    ByteBuffer error;
    ASSERT_TRUE(container_create_arguments(provider, inputs, "web", configuration(host, id),
                                           arguments, &error))
        << error.c_str();
    auto publish = std::find(arguments.begin(), arguments.end(), "--publish");
    // Both checks must come before publish[1]: the flag has to exist and a value has to follow it.
    ASSERT_NE(publish, arguments.end());
    ASSERT_NE(publish + 1, arguments.end());
    EXPECT_EQ(publish[1], "127.0.0.1:8080:80");
    // A second --publish could open the same port on every address and the check above would not
    // see it.
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--publish"), 1);
}
