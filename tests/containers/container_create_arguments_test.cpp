// The create list in its order, and the volumes it settles through the provider's run slot.
#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_create_arguments.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kId = "0123abcd-4567-89ef-0123-456789abcdef";
const char* const kData = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const kLegacy = "bbbbbbbb-0000-4000-8000-000000000002";
// A volume's name joins the fixed prefix, the container id and the data id with hyphens. The tests
// need the exact text because the fake looks volumes up by it and the expected runs quote it.
const std::string kVolume = std::string("quernhaven-") + kId + "-" + kData;

// Stands in for the container runtime and its disk. A test fills volumes, paths and import_ok
// before the call, the provider functions reach them through the context pointer, and runs and
// removed tell afterwards what was asked, in order.
struct Runtime {
    std::set<std::string> volumes; // what "volume inspect" finds
    std::set<std::string> paths;   // existing files and folders
    bool import_ok = true;
    std::vector<std::string> runs; // each run, its arguments joined by " "
    std::vector<std::string> removed;
};

Runtime* runtime(void* context) {
    return static_cast<Runtime*>(context);
}

// The argument list ends at a null pointer. Creating a volume is recorded but does not add it to
// volumes, so "volume inspect" keeps answering from what the test set up.
bool run(void* context, const char* const* arguments, ByteBuffer*) {
    std::string line;
    std::vector<std::string> words;
    for (size_t i = 0; arguments[i]; i++) {
        words.push_back(arguments[i]);
        line += (i ? " " : "") + words.back();
    }
    runtime(context)->runs.push_back(line);
    // A false result from inspect means that there is no such volume, not that the runtime broke.
    // Of the other commands, "run" can be made to fail through import_ok and the rest succeed.
    if (words[0] == "volume" && words[1] == "inspect")
        return runtime(context)->volumes.count(words[2]) > 0;
    if (words[0] == "run") return runtime(context)->import_ok;
    return true;
}

// Serves as both the existence and the is-directory test, so an entry in paths passes as a file
// and as a folder alike.
bool exists(void* context, const char* path) {
    return runtime(context)->paths.count(path) > 0;
}

// Returns a new malloc block of path.size() + 1 bytes, terminator included, and keeps no pointer
// to it.
char* join(void*, const char* folder, const char* name) {
    std::string path = std::string(folder) + "/" + name;
    char* text = static_cast<char*>(std::malloc(path.size() + 1));
    std::memcpy(text, path.c_str(), path.size() + 1);
    return text;
}

bool make_directory(void*, const char*) {
    return true;
}

// The path is logged before the erase, so removed also shows an attempt on a path that does not
// exist. Such an attempt returns false.
bool remove_file(void* context, const char* path) {
    runtime(context)->removed.push_back(path);
    return runtime(context)->paths.erase(path) > 0;
}

// Slots not set below stay null after the memset. The provider holds the address of state, so
// state must outlive it.
RuntimeProvider provider_of(Runtime& state) {
    RuntimeProvider provider;
    std::memset(&provider, 0, sizeof provider);
    provider.context = &state;
    provider.remove_verb = "rm";
    provider.supports_init = 1;
    provider.supports_stop_timeout = 1;
    provider.supports_restart_policies = 1;
    provider.supports_host_networking = 1;
    provider.data_copy_without_network = 1;
    provider.publish_with_protocol_suffix = 1;
    provider.provider_run = run;
    provider.provider_path_exists = exists;
    provider.provider_is_directory = exists;
    provider.provider_path_join = join;
    provider.provider_make_directory = make_directory;
    provider.provider_remove_file = remove_file;
    return provider;
}

// With self_modifying true the build context folder is mounted into the container, and with false
// that mount is absent. The sizes show up as "--cpus 4" and "--memory 8192M".
ContainerCreateInputs inputs_of(bool self_modifying) {
    ContainerCreateInputs inputs;
    inputs.id = kId;
    inputs.container_folder = "/c";
    inputs.build_context_folder = "/c/BuildContext";
    inputs.self_modifying = self_modifying;
    inputs.cpus = 4;
    inputs.memory_mb = 8192;
    inputs.image_tag = "quernhaven/container-x:latest";
    return inputs;
}

ValuePtr parse(const std::string& json) {
    return ValuePtr(json_parse_object(json.data(), json.size()));
}

// The declared argument is raw JSON placed before the closing brace, so it must bring its own
// leading comma, as in ,"isDeclared":false.
std::string data_entry(const char* id, const char* guest, const char* declared = "") {
    return std::string("{\"id\":\"") + id + "\",\"guestPath\":\"" + guest + "\"" + declared + "}";
}

} // namespace

// The four data entries take four ways: /data has a volume, /legacy has a folder on disk, /gone is
// undeclared with nothing stored, and /a is already taken by a mount. The last two leave no
// argument.
TEST(ContainerCreateArguments, EveryPartInItsOrder) {
    Runtime state;
    state.volumes = {kVolume};
    // A folder named by the data id under "Persistent Data" makes that entry a bind mount of the
    // folder instead of a volume.
    state.paths = {std::string("/c/Persistent Data/") + kLegacy};
    ValuePtr configuration =
        parse("{\"mounts\":[{\"hostPath\":\"/srv/a\",\"guestPath\":\"/a\",\"isReadOnly\":true},"
              "{\"hostPath\":\"/srv/b\",\"guestPath\":\"/b\",\"isReadOnly\":false}],"
              "\"environment\":[{\"name\":\"A\",\"value\":\"1\"},{\"name\":\"B\"}],"
              "\"publishedPorts\":[{\"hostPort\":8080,\"containerPort\":80.0}],"
              "\"persistentData\":[" +
              data_entry(kData, "/data") + "," + data_entry(kLegacy, "/legacy") + "," +
              data_entry("cccccccc-0000-4000-8000-000000000003", "/gone", ",\"isDeclared\":false") +
              "," + data_entry("dddddddd-0000-4000-8000-000000000004", "/a") +
              "],\"restartPolicy\":\"unless-stopped\"}");
    std::vector<std::string> out;
    ByteBuffer error;
    ASSERT_TRUE(container_create_arguments(provider_of(state), inputs_of(true), "rt",
                                           configuration.get(), out, &error))
        << error.c_str();
    // Order matters, since the image must follow the options. Variable B has no value and yields
    // no --env, and the container port 80.0 is written as 80 and bound to 127.0.0.1.
    std::vector<std::string> want = {
        "create",
        "--name",
        "rt",
        "--label",
        std::string("org.quernhaven.container-id=") + kId,
        "--init",
        "--stop-timeout",
        "30",
        "--restart",
        "unless-stopped",
        "--cpus",
        "4",
        "--memory",
        "8192M",
        "--mount",
        "type=bind,source=/c/BuildContext,target=/var/lib/quernhaven/project",
        "--mount",
        "type=bind,source=/srv/a,target=/a,readonly",
        "--mount",
        "type=bind,source=/srv/b,target=/b",
        "--mount",
        "type=volume,source=" + kVolume + ",target=/data",
        "--mount",
        std::string("type=bind,source=/c/Persistent Data/") + kLegacy + ",target=/legacy",
        "--env",
        "A=1",
        "--publish",
        "127.0.0.1:8080:80/tcp",
        "quernhaven/container-x:latest"};
    EXPECT_EQ(out, want);
    // One inspect is the whole traffic: the existing volume is not created again, and the entry
    // kept in a folder never asks about a volume.
    EXPECT_EQ(state.runs, (std::vector<std::string>{"volume inspect " + kVolume}));
}

// Here the configuration turns options off that the provider supports: useInit false drops --init,
// and the policy "no" drops --restart altogether instead of passing it on.
TEST(ContainerCreateArguments, OptionsLeftOutAndRefused) {
    Runtime state;
    RuntimeProvider provider = provider_of(state);
    provider.publish_with_protocol_suffix = 0;
    ValuePtr configuration = parse("{\"useInit\":false,\"restartPolicy\":\"no\","
                                   "\"networkMode\":\"host\",\"publishedPorts\":[]}");
    std::vector<std::string> out;
    ASSERT_TRUE(container_create_arguments(provider, inputs_of(false), "rt", configuration.get(),
                                           out, nullptr));
    std::vector<std::string> want = {"create",
                                     "--name",
                                     "rt",
                                     "--label",
                                     std::string("org.quernhaven.container-id=") + kId,
                                     "--stop-timeout",
                                     "30",
                                     "--network",
                                     "host",
                                     "--cpus",
                                     "4",
                                     "--memory",
                                     "8192M",
                                     "quernhaven/container-x:latest"};
    EXPECT_EQ(out, want);
    // The same configuration now asks for something the provider lacks. out still holds the
    // fourteen items of the first call, so finding it empty below proves that a failing call
    // clears it.
    provider.supports_host_networking = 0;
    ByteBuffer error;
    EXPECT_FALSE(container_create_arguments(provider, inputs_of(false), "rt", configuration.get(),
                                            out, &error));
    EXPECT_STREQ(error.c_str(), "This container runtime does not support host networking.");
    EXPECT_TRUE(out.empty());
    // Without persistentData neither call has a volume to settle, so no command is run.
    EXPECT_TRUE(state.runs.empty());
}

TEST(ContainerCreateArguments, VolumesSettledWithTheirArchives) {
    std::string archive = std::string("/c/Volume Archives/") + kData + ".tar";
    // The restore runs a throwaway container with the volume at /data and the archive folder
    // read-only at /transfer. /data belongs to that container alone; the entry's own guest path is
    // /d.
    std::string import = "run --rm --network none --user 0 --mount type=volume,source=" + kVolume +
                         ",target=/data --mount type=bind,source=/c/Volume "
                         "Archives,target=/transfer,readonly --entrypoint /bin/tar alpine:3.22 "
                         "-xpf /transfer/" +
                         kData + ".tar -C /data";
    // The first two flags say what exists before the call, import_ok decides the unpacking, and ok
    // and runs are what must follow.
    struct Case {
        const char* what;
        bool volume, archive, import_ok;
        bool ok;
        std::vector<std::string> runs;
    } cases[] = {
        {"new volume",
         false,
         false,
         true,
         true,
         {"volume inspect " + kVolume, "volume create " + kVolume}},
        {"restored",
         false,
         true,
         true,
         true,
         {"volume inspect " + kVolume, "volume create " + kVolume, import}},
        {"restore fails",
         false,
         true,
         false,
         false,
         {"volume inspect " + kVolume, "volume create " + kVolume, import, "volume rm " + kVolume}},
        {"volume and archive", true, true, true, false, {"volume inspect " + kVolume}},
    };
    // A failed restore removes the volume it had just created, so no half-filled volume is found
    // next time, and the archive stays. When volume and archive both exist, the call stops after
    // the inspect and changes neither.
    for (const Case& c : cases) {
        Runtime state;
        if (c.volume) state.volumes.insert(kVolume);
        if (c.archive) state.paths.insert(archive);
        state.import_ok = c.import_ok;
        ValuePtr configuration = parse("{\"persistentData\":[" + data_entry(kData, "/d") + "]}");
        std::vector<std::string> out;
        ByteBuffer error;
        EXPECT_EQ(container_create_arguments(provider_of(state), inputs_of(false), "rt",
                                             configuration.get(), out, &error),
                  c.ok)
            << c.what;
        EXPECT_EQ(state.runs, c.runs) << c.what;
        EXPECT_EQ(out.empty(), !c.ok) << c.what;
        // The archive is deleted only once it is in the volume.
        bool deleted = c.what == std::string("restored");
        EXPECT_EQ(state.removed,
                  deleted ? std::vector<std::string>{archive} : std::vector<std::string>{})
            << c.what;
    }
}

// The --mount value is a comma-separated record. Left unquoted, the folder "/srv/a,readonly" would
// read as the source /srv/a plus a readonly option, so the whole source field goes in quotes.
TEST(ContainerCreateArguments, MountSourcesWithCommasOrQuotesAreOneField) {
    const struct {
        // The text is escaped twice, for C++ and for JSON. The second case names the folder
        // /srv/q"x, whose quote is doubled inside the quoted field, giving "source=/srv/q""x".
        const char* home_json; // as written in the configuration
        const char* project;   // the build context folder
        const char* mount;
        const char* project_mount;
    } cases[] = {
        {"/srv/a,readonly", "/c/ctx,x", "type=bind,\"source=/srv/a,readonly\",target=/a",
         "type=bind,\"source=/c/ctx,x\",target=/var/lib/quernhaven/project"},
        {"/srv/q\\\"x", "/c/plain", "type=bind,\"source=/srv/q\"\"x\",target=/a",
         "type=bind,source=/c/plain,target=/var/lib/quernhaven/project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home_json);
        Runtime state;
        ValuePtr configuration = parse(std::string("{\"mounts\":[{\"hostPath\":\"") + c.home_json +
                                       "\",\"guestPath\":\"/a\"}]}");
        // Stops here if the hand-escaped JSON did not parse, before the null configuration is
        // used.
        ASSERT_TRUE(configuration);
        ContainerCreateInputs inputs = inputs_of(true);
        inputs.build_context_folder = c.project;
        std::vector<std::string> out;
        ByteBuffer error;
        ASSERT_TRUE(container_create_arguments(provider_of(state), inputs, "rt",
                                               configuration.get(), out, &error))
            << error.c_str();
        std::vector<std::string> mounts;
        // Collects the value after each --mount flag; the bound i + 1 keeps that look-ahead inside
        // the list. The project mount comes before the configured one.
        for (size_t i = 0; i + 1 < out.size(); i++)
            if (out[i] == "--mount") mounts.push_back(out[i + 1]);
        EXPECT_EQ(mounts, (std::vector<std::string>{c.project_mount, c.mount}));
    }
}
