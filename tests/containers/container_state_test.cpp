// State members set only when changed, the build marker, the listed-command lines and the
// detail record against the in-memory host.
#include "builds_fake_host.h"
#include "containers/container_state.h"
#include "containers/container_view.h"

#include <gtest/gtest.h>

namespace {

using namespace builds_fake;

const char* const kId = "0123abcd-4567-49ef-8123-456789abcdef";
const char* const kData = "11111111-2222-4333-8444-555555555555";
const std::string kName = std::string("quernhaven-container-") + kId;

ValueNode* text(const char* t) {
    return value_new_data(ValueKind::String, t, std::strlen(t));
}

// A global, because the host table holds plain function pointers that cannot carry a counter of
// their own.
int g_sets = 0;
// Counts the write and then performs it. Without the forwarding, the next comparison would find no
// stored value and every call would look like a change.
void counting_set(void* context, const char* id, const char* member, ValueNode* value) {
    g_sets++;
    fake_state_set(context, id, member, value);
}

// The sequence "x", "x", "y" must cost two writes: the repeated "x" matches what is stored and is
// dropped.
TEST(ContainerState, SetIfChangedWritesOnlyChanges) {
    Host host;
    ContainerHost t = table(host);
    // This replaces the entry after table() has filled the table, so the remaining entries still
    // lead to the in-memory host.
    t.ctrhost_state_set = counting_set;
    add_container(host, kId, "docker", "FROM a\n");
    g_sets = 0;
    container_state_set_if_changed(t, host.records[0], nullptr, "lastError", text("x"));
    container_state_set_if_changed(t, host.records[0], nullptr, "lastError", text("x"));
    EXPECT_EQ(g_sets, 1);
    container_state_set_if_changed(t, host.records[0], nullptr, "lastError", text("y"));
    EXPECT_EQ(g_sets, 2);
    EXPECT_FALSE(container_is_transient(t, host.records[0]));
    // The claim is exclusive whatever its name: once "creating" is held, claiming "rebuilding"
    // fails and the record stays transient.
    EXPECT_TRUE(container_state_claim_transient(t, kId, "creating"));
    EXPECT_FALSE(container_state_claim_transient(t, kId, "rebuilding"));
    EXPECT_TRUE(container_is_transient(t, host.records[0]));
    free_records(host);
}

// A line is split at tabs into six leading fields and then the command words, so at least seven
// fields are needed. Percent escapes are decoded after the split, which is why "sh%09-c" stays one
// word with a tab inside it. A trailing carriage return is dropped and an empty sixth field is
// allowed. Malformed escapes such as "%zz" or a cut-off "%4" are kept as written, but "%00"
// refuses the whole line.
TEST(ContainerState, ListedCommandLines) {
    struct Case {
        std::string line;
        bool command;
        std::string id, folder;
        std::vector<std::string> words;
    } cases[] = {
        {"1\ted\tEditor\t/work%20dir\troot\t/i.png\tvim\t-p",
         true,
         "ed",
         "/work dir",
         {"vim", "-p"}},
        {"1\ta\tA\t/\tu\t\tsh%09-c\r", true, "a", "/", {"sh\t-c"}},
        {"1\ta\tA\t/\tu\t/i", false, "", "", {}},         // six fields: no command words
        {"2\ta\tA\t/\tu\t/i\tsh", false, "", "", {}},     // another kind of line
        {"1\ta%00b\tA\t/\tu\t/i\tsh", false, "", "", {}}, // a NUL inside a field
        {"1\ta\tA\t/\tu\t/i\tsh%00", false, "", "", {}},
        {"1\ta\tA\t/\tu\t/i\tbad%zz%4", true, "a", "/", {"bad%zz%4"}},
    };
    for (const Case& c : cases) {
        ContainerListedCommand command;
        ASSERT_EQ(container_command_line_parse(c.line.data(), c.line.size(), command), c.command)
            << c.line;
        // For a refused line only the return value is checked; nothing is expected of the output
        // fields.
        if (!c.command) continue;
        EXPECT_EQ(command.id, c.id);
        EXPECT_EQ(command.folder, c.folder);
        EXPECT_EQ(command.words, c.words);
    }
}

// Puts the chosen shell into the text, so a test can tell from "open /bin/ash" which shell the
// detail record settled on.
char* shell_command(void*, const ContainerRecord&, const char* shell) {
    return container_text_dup((std::string("open ") + shell).c_str());
}

// Prepares one running container with a saved Dockerfile, one persistent data entry, one cached
// app and a remembered shell. Tests then change the scripted exec answers, the files or the
// running flag and build the record again.
class Detail : public ::testing::Test {
  protected:
    void SetUp() override {
        t = table(host);
        add_container(host, kId, "docker", "FROM alpine:3.22\nRUN true\n");
        ValueNode* data = value_new_array();
        ValueNode* entry = value_new_object();
        value_object_set(entry, "id", text(kData));
        value_object_set(entry, "guestPath", text("/data"));
        value_array_push(data, entry);
        // The entry belongs to the array and the array to the configuration from here on, so the
        // fixture does not free them itself.
        value_object_set(host.configuration[kId].get(), "persistentData", data);
        // The key is built from the container identifier, and a test later uses the same key to
        // stop the container.
        host.runtimes["docker"].containers[kName] = {"c1", "img", true};
        ValueNode* apps = value_new_array();
        ValueNode* app = value_new_object();
        value_object_set(app, "id", text("cached"));
        value_array_push(apps, app);
        fake_state_set(&host, kId, "cachedApps", apps);
        // Differs on purpose from the shell that the exec answer reports, so a test can see the
        // stored value being replaced.
        fake_state_set(&host, kId, "terminalShell", text("bash"));
        // The source keeps a pointer to the table, so both are fixture members and live equally
        // long.
        source.summary.host = &t;
        source.summary.provider = {"docker", "Docker", "docker", "x86_64", 0};
        source.summary.shell_command = shell_command;
    }
    void TearDown() override { free_records(host); }
    ValuePtr detail() { return ValuePtr(container_detail(source, host.records[0])); }
    std::string support(const ValueNode* d) {
        ValueText status(
            value_object_get_string(value_object_get(d, "quernHavenSupport"), "status"));
        return status ? status.get() : "<none>";
    }
    Host host;
    ContainerHost t;
    ContainerDetailSource source{};
};

// The support probe answers "missing", so the app list comes from the state stored in SetUp. The
// shell is looked up in the container even so: the answer "/bin/ash\n" loses its newline, goes
// into the shell command and replaces the stored "bash".
TEST_F(Detail, ImageWithoutSupportShowsCachedAppsAndDetectsTheShell) {
    host.runtimes["docker"].exec_answers = {{"quernhavend-api", "missing"},
                                            {"/etc/passwd", "/bin/ash\n"}};
    ValuePtr d = detail();
    ASSERT_TRUE(d);
    EXPECT_EQ(support(d.get()), "missing");
    ValueText state(value_object_get_string(d.get(), "state"));
    EXPECT_STREQ(state.get(), "running");
    const ValueNode* apps = value_object_get(d.get(), "apps");
    ASSERT_EQ(value_count(apps), 1u);
    ValueText shell(value_object_get_string(d.get(), "shellCommand"));
    EXPECT_STREQ(shell.get(), "open /bin/ash");
    ValuePtr stored(fake_state_load(&host, kId));
    ValueText terminal(value_object_get_string(stored.get(), "terminalShell"));
    EXPECT_STREQ(terminal.get(), "/bin/ash");
    const ValueNode* data = value_object_get(d.get(), "persistentData");
    ASSERT_EQ(value_count(data), 1u);
    ValueText host_path(value_object_get_string(value_array_at(data, 0), "hostPath"));
    // This is a name and not a path: it joins the container identifier and the entry's own
    // identifier, which keeps it distinct for each entry of each container.
    EXPECT_EQ(std::string(host_path.get()), std::string("quernhaven-") + kId + "-" + kData);
    const ValueNode* definition = value_object_get(d.get(), "definition");
    ValueText base(value_object_get_string(definition, "baseImage"));
    EXPECT_STREQ(base.get(), "alpine:3.22");
    EXPECT_TRUE(value_object_get(definition, "needsRebuild")->flag);
}

// An answer other than the two known words, here "other", is reported as "missing".
TEST_F(Detail, SupportStatusTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"available", "available"}, {"inactive", "inactive"}, {"other", "missing"}};
    for (const auto& [answer, status] : cases) {
        host.runtimes["docker"].exec_answers = {{"quernhavend-api", answer},
                                                {"list-commands", "1\tx\tX\t/\troot\t\tsh\n"}};
        ValuePtr d = detail();
        EXPECT_EQ(support(d.get()), status) << answer;
    }
    // The last one was available: its commands were listed and cached.
    host.runtimes["docker"].exec_answers = {{"quernhavend-api", "available"},
                                            {"list-commands", "1\tx\tX\t/\troot\t\tsh\n"}};
    ValuePtr d = detail();
    ASSERT_EQ(value_count(value_object_get(d.get(), "commands")), 1u);
    ValuePtr stored(fake_state_load(&host, kId));
    EXPECT_EQ(value_count(value_object_get(stored.get(), "cachedCommands")), 1u);
    // The scripted answer still says "available", so the "unknown" below comes from the container
    // being stopped and not from the probe.
    host.runtimes["docker"].containers[kName].running = false;
    ValuePtr stopped = detail();
    EXPECT_EQ(support(stopped.get()), "unknown");
}

// The container is still running in the fake runtime, but without a readable definition it is
// shown as absent. A record is still returned, and its support detail joins a fixed introduction
// with the specific reason.
TEST_F(Detail, UnreadableDockerfileShowsAbsent) {
    host.files.clear();
    ValuePtr d = detail();
    ValueText state(value_object_get_string(d.get(), "state"));
    EXPECT_STREQ(state.get(), "absent");
    ValueText message(
        value_object_get_string(value_object_get(d.get(), "quernHavenSupport"), "detail"));
    EXPECT_STREQ(message.get(), "This container's saved definition could not be read: The "
                                "Dockerfile could not be read.");
}

} // namespace

namespace {

// Returns an app with 200000 bytes of icon data beside its key, so the caching test can tell the
// bulky member from the small one. The caller receives the array and has to release it.
ValueNode* apps_with_icon(void*, const ContainerRecord&) {
    ValueNode* apps = value_new_array();
    ValueNode* app = value_new_object();
    value_object_set(app, "id", text("live"));
    value_object_set(app, "iconKey", text("/c/Runtime/Icons/abc"));
    std::string bytes(200000, 'i');
    value_object_set(app, "iconData", value_new_data(ValueKind::Bytes, bytes.data(), bytes.size()));
    value_array_push(apps, app);
    return apps;
}

// With a live reader set, its list replaces the cached one: the stored id changes from "cached" to
// "live". The stored copy drops iconData but keeps iconKey, so the state does not grow by the
// icon's size.
TEST_F(Detail, WatchedAppsAreCachedWithoutIconBytes) {
    source.apps_read = apps_with_icon;
    host.runtimes["docker"].exec_answers = {{"quernhavend-api", "available"},
                                            {"list-commands", ""}};
    ValuePtr d = detail();
    const ValueNode* apps = value_object_get(d.get(), "apps");
    ASSERT_EQ(value_count(apps), 1u);
    ValuePtr stored(fake_state_load(&host, kId));
    const ValueNode* cached = value_object_get(stored.get(), "cachedApps");
    ASSERT_EQ(value_count(cached), 1u);
    ValueText id(value_object_get_string(value_array_at(cached, 0), "id"));
    EXPECT_STREQ(id.get(), "live");
    EXPECT_EQ(value_object_get(value_array_at(cached, 0), "iconData"), nullptr);
    EXPECT_NE(value_object_get(value_array_at(cached, 0), "iconKey"), nullptr);
}

} // namespace
