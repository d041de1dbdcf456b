// The documents clients render, checked as whole documents in member order against a fixture
// host whose files live in a map.
#include "common/hash.h"
#include "common/value_tree.h"
#include "containers/container_host.h"
#include "containers/container_record.h"
#include "containers/container_view.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// State behind the host callbacks for one test. After fixture_init the table's context points back
// at this very object, so it has to stay where it is and outlive the table: a copy would still
// read and write the files of the first one.
struct FixtureHost {
    // The fallback stands for limits that are not known: with it the provider object has no
    // resources member. Tests that need numbers assign other limits before they call the view.
    HostLimits limits = host_limits_fallback();
    std::map<std::string, std::string> files;
    // Each attempted rename as "from -> to", failed ones included, because fixture_move notes the
    // attempt before it looks at move_fails.
    std::vector<std::string> moves;
    bool move_fails = false;
    ContainerHost table{};
};

// The cast is unchecked, so it holds just for a table whose context was set by fixture_init.
FixtureHost* fixture_of(void* context) {
    return static_cast<FixtureHost*>(context);
}

// An id other than "docker" yields null, which marks an unknown provider.
const char* fixture_display_name(void*, const char* id) {
    return std::strcmp(id, "docker") == 0 ? "Docker" : nullptr;
}

// Reads the limits at the time of the call, so a test may change host.limits between two documents
// without another fixture_init.
HostLimits fixture_limits(void* context, const char*) {
    return fixture_of(context)->limits;
}

// The precision .8 keeps the first eight characters of the id: test_id gives
// "quernhaven-0123abcd", the name the managed summary expects. snprintf also bounds and terminates
// the text within the caller's buffer.
void fixture_runtime_name(void*, const char* id, char out[container_runtime_name_size]) {
    std::snprintf(out, container_runtime_name_size, "quernhaven-%.8s", id);
}

char* fixture_build_context(void*, const ContainerRecord* record, int create) {
    // EXPECT does not leave the function, so a wrong create flag marks the running test as failed
    // while the summary still gets its path.
    EXPECT_EQ(create, 0); // a summary never makes folders
    // The path is built in a temporary string that dies with this statement, hence the heap copy.
    return container_text_dup(
        (std::string("/home/u/containers/") + record->id + "/BuildContext").c_str());
}

// A missing file gives -1 and an empty one 0. The web form test depends on this difference: the
// second use of an icon has to see that the file is already stored.
int64_t fixture_file_size(void* context, const char* path) {
    auto& files = fixture_of(context)->files;
    auto found = files.find(path);
    return found == files.end() ? -1 : static_cast<int64_t>(found->second.size());
}

// Writes through the map, so a path that is not there yet becomes a new file. new_size is stored
// without a check and must not be null.
bool fixture_write_at(void* context, const char* path, uint64_t offset, const uint8_t* data,
                      uint64_t length, uint64_t* new_size) {
    std::string& file = fixture_of(context)->files[path];
    // Cuts the file at the offset, or pads it with zero bytes up to it, before the data goes on
    // the end. Ten bytes written at offset 4 with 3 new bytes become 7; offset 0 replaces the
    // whole file.
    file.resize(offset);
    file.append(reinterpret_cast<const char*>(data), length);
    *new_size = file.size();
    return true;
}

bool fixture_move(void* context, const char* from, const char* to) {
    FixtureHost* host = fixture_of(context);
    // Noted before the failure check, so that a test can count the attempts that stored nothing.
    host->moves.push_back(std::string(from) + " -> " + to);
    // A failed move leaves the source in place. Cleaning up the temporary file is then up to the
    // code under test, through fixture_remove.
    if (host->move_fails) return false;
    // Both lookups may insert, which is fine with std::map, as its references stay valid when
    // entries are added.
    host->files[to] = host->files[from];
    host->files.erase(from);
    return true;
}

// Removes exactly the given path and succeeds for an absent one too. Nothing below a folder is
// touched, which is enough here since the view has single files to clean up.
bool fixture_remove(void* context, const char* path) {
    fixture_of(context)->files.erase(path);
    return true;
}

char* fixture_shell(void*, const ContainerRecord& record, const char* shell) {
    return container_text_dup((std::string("docker exec -it ") + record.id + " " + shell).c_str());
}

// Call this before the table is handed to any view function, and once for each FixtureHost, since
// it stores the address of that object. Callbacks not assigned here keep what the empty braces
// gave them.
void fixture_init(FixtureHost& host) {
    host.table.context = &host;
    host.table.ctrhost_provider_display_name = fixture_display_name;
    host.table.ctrhost_host_limits = fixture_limits;
    host.table.ctrhost_runtime_name = fixture_runtime_name;
    host.table.ctrhost_build_context_folder = fixture_build_context;
    host.table.ctrhost_file_size = fixture_file_size;
    host.table.ctrhost_file_write_at = fixture_write_at;
    host.table.ctrhost_path_move = fixture_move;
    host.table.ctrhost_tree_remove = fixture_remove;
}

// A compact rendering in member order, so a golden text pins keys, order and kinds.
void render(const ValueNode* node, std::string& out) {
    // Lets a test pass the result of value_object_get straight in: a missing member shows up as a
    // readable mismatch and not as a crash.
    if (!node) {
        out += "<null>";
        return;
    }
    switch (node->kind) {
    case ValueKind::Bool:
        out += node->flag ? "true" : "false";
        break;
    case ValueKind::Int:
        out += std::to_string(node->integer);
        break;
    // Goes by the stored length, so a zero byte inside the text would not cut it short. Quotes and
    // backslashes are not escaped; the result is meant for comparison and not for parsing.
    case ValueKind::String:
        out += "\"" + std::string(node->data.bytes, node->data.length) + "\"";
        break;
    // Shows the size alone, as raw bytes would make a failed comparison hard to read.
    case ValueKind::Bytes:
        out += "<" + std::to_string(node->data.length) + " bytes>";
        break;
    case ValueKind::Array:
        out += "[";
        // Members and items come out in stored order and nothing is sorted, so a change of order
        // in the view breaks the golden texts.
        for (uint64_t i = 0; i < node->array.count; i++) {
            if (i) out += ",";
            render(node->array.items[i], out);
        }
        out += "]";
        break;
    case ValueKind::Object:
        out += "{";
        for (uint64_t i = 0; i < node->object.count; i++) {
            const ValueMember& m = node->object.members[i];
            if (i) out += ",";
            // Keys stand without quotes, which keeps the expected texts short: {id:"a"}.
            out += std::string(m.key, m.key_length) + ":";
            render(m.value, out);
        }
        out += "}";
        break;
    // A kind without a case of its own shows as a question mark, so it can't pass for an expected
    // value.
    default:
        out += "?";
        break;
    }
}

std::string rendered(const ValueNode* node) {
    std::string out;
    render(node, out);
    return out;
}

// A full 36 character id. Its first part "0123abcd" is what fixture_runtime_name puts into the
// default name, so the expected summaries change with it.
const char* test_id = "0123abcd-0000-4000-8000-00000000beef";

// The four texts are heap copies owned by the record, so each test ends with
// container_record_clear. A test that swaps one of them has to free the old text first.
ContainerRecord record_of(uint32_t flags, const char* build_context, uint32_t cpus,
                          uint32_t memory) {
    ContainerRecord record{};
    std::snprintf(record.id, sizeof record.id, "%s", test_id);
    record.provider = container_text_dup("docker");
    record.display_name = container_text_dup("Work");
    // An empty name leaves the choice to the host: the managed summary then shows the name made by
    // fixture_runtime_name.
    record.runtime_name = container_text_dup("");
    record.build_context_path = container_text_dup(build_context);
    record.cpus = cpus;
    record.memory_mb = memory;
    record.flags = flags;
    return record;
}

// The source keeps a pointer to host.table, so the host must live at least as long. The empty
// fourth text of the provider is its architecture, which is why linux_runtime ends in
// architecture:"".
ContainerSummarySource source_of(FixtureHost& host) {
    return ContainerSummarySource{
        &host.table, {"docker", "Docker", "docker", "", 0}, fixture_shell, nullptr};
}

// Expected for a managed container with live mounts. The provider test reuses this text without
// its closing brace, so the brace has to stay the last character.
const std::string managed_capabilities =
    "{supportsApps:true,supportsShell:true,supportsLiveMounts:true,supportsMounts:true,"
    "supportsDefinitions:true,canChangeRuntime:false,canShare:true,canDeleteRuntime:true}";
const std::string attached_capabilities =
    "{supportsApps:true,supportsShell:true,supportsLiveMounts:false,supportsMounts:false,"
    "supportsDefinitions:false,canChangeRuntime:false,canShare:false,canDeleteRuntime:false}";
// The runtime part that both full summaries share. Neither test gives a base image, so the system
// is plain "Linux" with an empty version and not a distribution.
const std::string linux_runtime =
    "{providerID:\"docker\",providerName:\"Docker\",isolationKind:\"container\","
    "isolationName:\"\",operatingSystemName:\"Linux\",operatingSystemVersion:\"\","
    "architecture:\"\"}";

// Live mounts need both arguments to be true: the attached case turns them off although the second
// argument is true. For a managed container a false second argument takes away live mounts but
// leaves ordinary mounts.
TEST(ContainerView, CapabilitiesManagedAttachedAndLimited) {
    ValuePtr managed(container_capabilities(true, true));
    ValuePtr attached(container_capabilities(false, true));
    ValuePtr limited(container_capabilities(true, false));
    EXPECT_EQ(rendered(managed.get()), managed_capabilities);
    EXPECT_EQ(rendered(attached.get()), attached_capabilities);
    EXPECT_EQ(rendered(value_object_get(limited.get(), "supportsLiveMounts")), "false");
    EXPECT_EQ(rendered(value_object_get(limited.get(), "supportsMounts")), "true");
}

TEST(ContainerView, ManagedSummaryInMemberOrderWithDefaults) {
    FixtureHost host;
    fixture_init(host);
    host.limits = HostLimits{1, 2, 16, 2048, 65536}; // defaults of the host do not apply
    // Zero cpus and memory mean not set, and the summary fills in 4 and 8192. The host limits
    // above hold 2 and 2048 as defaults, so a mix-up between the two sources would show in the
    // text.
    ContainerRecord record = record_of(container_record_new_flags, "", 0, 0);
    ValuePtr state(value_new_object());
    value_object_set_text(state.get(), "terminalShell", "/bin/bash");
    ValuePtr apps(value_new_array());
    ValueNode* app = value_new_object();
    value_object_set_text(app, "serviceID", "web");
    value_array_push(apps.get(), app);
    // release gives the array to the state object. If the smart pointer kept it as well, the same
    // nodes would be freed twice.
    value_object_set(state.get(), "cachedApps", apps.release());
    ValuePtr summary(container_workspace_summary(source_of(host), record, state.get(), "running",
                                                 "Not checked yet."));
    EXPECT_EQ(rendered(summary.get()),
              std::string("{id:\"") + test_id +
                  "\",name:\"Work\",state:\"running\",cpus:4,memoryInMB:8192,"
                  "runtimeKind:\"docker\",managementKind:\"managed\",ownsContainer:true,"
                  "ownsBuildContext:true,selfModifying:true,buildContextPath:\"/home/u/"
                  "containers/" +
                  test_id +
                  "/BuildContext\",runtimeName:\"quernhaven-0123abcd\","
                  "supportsLiveMounts:true,capabilities:" +
                  managed_capabilities + ",runtime:" + linux_runtime +
                  ",shellCommand:\"docker exec -it " + test_id +
                  " /bin/bash\",apps:[{serviceID:\"web\"}],commands:[],mounts:[],"
                  "persistentData:[],quernHavenSupport:{status:\"unknown\",detail:\"Not "
                  "checked yet.\"}}");
    // Failed EXPECT checks do not return early, so this line is reached and the texts of the
    // record are freed in either case.
    container_record_clear(record);
}

// With flags of 0 the buildContextPath member is left out altogether, not written as empty text.
// The stored 3 cpus and 1024 MB are kept, transientState "building" wins over the "stopped" passed
// in, and without a terminalShell the command falls back to /bin/sh.
TEST(ContainerView, AttachedSummaryHasNoBuildContextAndFewCapabilities) {
    FixtureHost host;
    fixture_init(host);
    ContainerRecord record = record_of(0, "", 3, 1024);
    // The record owns its empty name from record_of, so that one is freed before the pointer is
    // replaced.
    std::free(record.runtime_name);
    record.runtime_name = container_text_dup("their-box");
    ValuePtr state(value_new_object());
    value_object_set_text(state.get(), "transientState", "building");
    ValuePtr summary(
        container_workspace_summary(source_of(host), record, state.get(), "stopped", ""));
    EXPECT_EQ(rendered(summary.get()),
              std::string("{id:\"") + test_id +
                  "\",name:\"Work\",state:\"building\",cpus:3,memoryInMB:1024,"
                  "runtimeKind:\"docker\",managementKind:\"attached\",ownsContainer:false,"
                  "ownsBuildContext:false,selfModifying:false,runtimeName:\"their-box\","
                  "supportsLiveMounts:false,capabilities:" +
                  attached_capabilities + ",runtime:" + linux_runtime +
                  ",shellCommand:\"docker exec -it " + test_id +
                  " /bin/sh\",apps:[],commands:[],mounts:[],persistentData:[],"
                  "quernHavenSupport:{status:\"unknown\",detail:\"\"}}");
    container_record_clear(record);
}

// The managed flag alone does not bring the two further rights that container_record_new_flags
// shows, so both members are false. The path set in the record wins over the folder that
// fixture_build_context would give.
TEST(ContainerView, ManagedSummaryWithItsOwnBuildContextPath) {
    FixtureHost host;
    fixture_init(host);
    ContainerRecord record = record_of(container_record_managed, "/src/app", 1, 512);
    // The state document may be null; the runtime state passed in then goes through unchanged.
    ValuePtr summary(container_workspace_summary(source_of(host), record, nullptr, "absent", ""));
    EXPECT_EQ(rendered(value_object_get(summary.get(), "ownsBuildContext")), "false");
    EXPECT_EQ(rendered(value_object_get(summary.get(), "selfModifying")), "false");
    EXPECT_EQ(rendered(value_object_get(summary.get(), "buildContextPath")), "\"/src/app\"");
    EXPECT_EQ(rendered(value_object_get(summary.get(), "state")), "\"absent\"");
    container_record_clear(record);
}

TEST(ContainerView, RuntimeDescriptorsFromBaseImages) {
    ContainerProviderView provider{"docker", "Docker", "docker", "x86_64", 0};
    // The rows cover how a tag is read: "12-slim" loses its suffix and gains a code name,
    // "bullseye" stays as written, and capital letters make no difference. A missing tag means 13
    // for Debian but an empty version for Ubuntu. An image of no known family keeps its whole text
    // as the name.
    struct {
        const char* image;
        const char* name;
        const char* version;
    } cases[] = {
        {"debian", "Debian GNU/Linux", "13 (trixie)"},
        {"debian:12-slim", "Debian GNU/Linux", "12 (bookworm)"},
        {"debian:bullseye", "Debian GNU/Linux", "bullseye"},
        {"Debian:Stable-Slim", "Debian GNU/Linux", "13 (trixie)"},
        {"ubuntu:24.04", "Ubuntu", "24.04"},
        {"ubuntu", "Ubuntu", ""},
        {"alpine:3.22", "Alpine Linux", "3.22"},
        {"fedora:40", "fedora:40", ""},
        {nullptr, "Debian GNU/Linux", "13 (trixie)"}, // the default base image
    };
    for (const auto& c : cases) {
        ValuePtr descriptor(container_runtime_descriptor_linux(provider, c.image));
        EXPECT_EQ(rendered(descriptor.get()),
                  std::string("{providerID:\"docker\",providerName:\"Docker\",isolationKind:"
                              "\"container\",isolationName:\"\",operatingSystemName:\"") +
                      c.name + "\",operatingSystemVersion:\"" + c.version +
                      "\",architecture:\"x86_64\"}")
            << (c.image ? c.image : "(none)");
    }
}

// Each byte that is not valid UTF-8 turns into one replacement character, EF BF BD. The cut
// sequence E2 82 therefore gives two of them, while the complete pair C3 A9 passes unchanged.
TEST(ContainerView, LossyTextReplacesEachBadByte) {
    ValuePtr object(value_new_object());
    // The literal is split because a hex escape takes in every hex digit after it, and the letter
    // b is one.
    ASSERT_TRUE(value_object_set_text(object.get(), "t",
                                      "a\xFF"
                                      "b"));
    ASSERT_TRUE(value_object_set_text(object.get(), "cut", "x\xE2\x82"));
    ASSERT_TRUE(value_object_set_text(object.get(), "fine", "caf\xC3\xA9"));
    EXPECT_EQ(rendered(object.get()), "{t:\"a\xEF\xBF\xBD"
                                      "b\",cut:\"x\xEF\xBF\xBD\xEF\xBF\xBD\","
                                      "fine:\"caf\xC3\xA9\"}");
}

TEST(ContainerView, ProviderObjectCarriesLimitsOnlyWhenKnown) {
    FixtureHost host;
    fixture_init(host);
    ContainerProviderView provider{"docker", "Docker", "docker", "", 0};
    ValuePtr unknown(
        container_provider_object(host.table, provider, "stopped", "Not running.", "https://x"));
    // No resources member may appear here, since the host still has the fallback limits. substr
    // drops the closing brace of the shared text so that the two provider capabilities can follow
    // inside the same object.
    EXPECT_EQ(rendered(unknown.get()),
              "{id:\"docker\",name:\"Docker\",detail:\"Not running.\",defaultBaseImage:\"debian:"
              "trixie\",isolationName:\"\",isAvailable:false,status:\"stopped\",setupURL:\"https:"
              "//x\",capabilities:" +
                  managed_capabilities.substr(0, managed_capabilities.size() - 1) +
                  ",supportsStorageCleanup:true,supportsResourceUpdates:true}}");
    // Of the five numbers, 2 and 8 come back as default and maximum cpus, 2048 and 16384 as
    // default and maximum memory. The leading 1 is not part of the object.
    host.limits = HostLimits{1, 2, 8, 2048, 16384};
    ValuePtr known(container_provider_object(host.table, provider, "ready", "", ""));
    EXPECT_EQ(rendered(value_object_get(known.get(), "resources")),
              "{maxCPUs:8,maxMemoryInMB:16384,defaultCPUs:2,defaultMemoryInMB:2048}");
    EXPECT_EQ(rendered(value_object_get(known.get(), "isAvailable")), "true");
}

// Returns a node without an owner, which the caller has to put into a parent. A null icon stores
// text under iconData, to check that the web form drops the member without making an address from
// it.
ValueNode* icon_element(const char* id, const std::string* icon) {
    ValueNode* element = value_new_object();
    value_object_set_text(element, "id", id);
    if (icon)
        value_object_set(element, "iconData",
                         value_new_data(ValueKind::Bytes, icon->data(), icon->size()));
    else
        value_object_set_text(element, "iconData", "not bytes");
    return element;
}

// One workspace in which app "a" and command "c" carry the same bytes, so both lead to one file
// name. The definition, mounts and persistentData are there to be dropped: the web form keeps id,
// apps and commands.
ValuePtr web_workspaces(const std::string& icon) {
    ValuePtr workspaces(value_new_array());
    ValueNode* workspace = value_new_object();
    value_object_set_text(workspace, "id", test_id);
    value_object_set(workspace, "definition", value_new_object());
    value_object_set(workspace, "mounts", value_new_array());
    value_object_set(workspace, "persistentData", value_new_array());
    ValueNode* apps = value_new_array();
    value_array_push(apps, icon_element("a", &icon));
    value_array_push(apps, icon_element("b", nullptr));
    value_object_set(workspace, "apps", apps);
    ValueNode* commands = value_new_array();
    value_array_push(commands, icon_element("c", &icon));
    value_object_set(workspace, "commands", commands);
    value_array_push(workspaces.get(), workspace);
    return workspaces;
}

TEST(ContainerView, WebFormWritesEachIconOnceThroughATemporaryName) {
    FixtureHost host;
    fixture_init(host);
    // The length is given explicitly: 8 bytes of PNG signature and 5 of "-icon".
    std::string icon("\x89PNG\r\n\x1a\n-icon", 13);
    // A SHA-256 in hex takes 64 digits, plus one place for the terminator.
    char hash[65];
    ASSERT_TRUE(sha256_hex(icon.data(), icon.size(), hash));
    ValuePtr workspaces = web_workspaces(icon);
    // The document is changed in place, so the expected text below is compared with the same tree.
    ASSERT_TRUE(container_snapshot_web_form(host.table, "/state/web-icons", workspaces.get()));
    std::string url = std::string("\"/api/icon?key=") + hash + "\"";
    EXPECT_EQ(rendered(workspaces.get()),
              std::string("[{id:\"") + test_id + "\",apps:[{id:\"a\",iconURL:" + url +
                  "},{id:\"b\"}],commands:[{id:\"c\",iconURL:" + url + "}]}]");
    std::string final_path = std::string("/state/web-icons/") + hash + ".png";
    // Must come before the lookup below, because operator[] would add an empty entry for a missing
    // path. One file also proves that no temporary one was left.
    ASSERT_EQ(host.files.size(), 1u);
    EXPECT_EQ(host.files[final_path], icon);
    // One rename from a hidden name in the same folder; the second use found the file there.
    ASSERT_EQ(host.moves.size(), 1u);
    std::string prefix = std::string("/state/web-icons/.") + hash + ".png.";
    // Just the fixed start and end of the temporary name are checked; the part between ".png." and
    // ".tmp" may be anything.
    EXPECT_EQ(host.moves[0].compare(0, prefix.size(), prefix), 0) << host.moves[0];
    EXPECT_NE(host.moves[0].find(".tmp -> " + final_path), std::string::npos) << host.moves[0];
}

// The rename is refused after the bytes were written, so an empty map means that the temporary
// files were removed again. A failed store does not make the call itself fail.
TEST(ContainerView, WebFormLeavesNoFileBehindWhenTheRenameFails) {
    FixtureHost host;
    fixture_init(host);
    host.move_fails = true;
    ValuePtr workspaces = web_workspaces("icon");
    ASSERT_TRUE(container_snapshot_web_form(host.table, "/state/web-icons", workspaces.get()));
    EXPECT_TRUE(host.files.empty());
    EXPECT_EQ(host.moves.size(), 2u); // tried again for the second use, as nothing was stored
}

// A null folder turns off storing but not the addresses, as the key comes from the icon's bytes
// and not from a file.
TEST(ContainerView, WebFormWithoutFolderStillGivesAddresses) {
    FixtureHost host;
    fixture_init(host);
    ValuePtr workspaces = web_workspaces("icon");
    ASSERT_TRUE(container_snapshot_web_form(host.table, nullptr, workspaces.get()));
    EXPECT_TRUE(host.files.empty());
    const ValueNode* apps = value_object_get(value_array_at(workspaces.get(), 0), "apps");
    ValueText url(value_object_get_string(value_array_at(apps, 0), "iconURL"));
    ASSERT_TRUE(url);
    // Checks the length alone: the fixed start and 64 hex digits. The exact key is compared in the
    // first web form test.
    EXPECT_EQ(std::strlen(url.get()), std::strlen("/api/icon?key=") + 64);
}

} // namespace
