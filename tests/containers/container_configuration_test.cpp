// Configuration documents: the first message of each invalid part, the realized configuration
// and the rebuild test by encoded bytes.
#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_configuration.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Each list has one message for nearly all its faults, so a test can tell which part was refused
// but not which rule. Mounts alone have a second message, for writable access to the program's own
// folders.
const char* const kMounts =
    "Each mounted folder needs an existing local folder and a unique absolute container path.";
const char* const kWritableOwn =
    "A writable folder mount cannot include or be inside Quern Haven's own folders.";
const char* const kEnvironment = "Environment variable names must be unique shell identifiers.";
const char* const kPorts =
    "Published ports need a unique host port and values from 1 through 65535.";
const char* const kPersistent = "The container's persistent data list is invalid.";

// Folders that exist for the fake provider; "/srv/own" stands for the program's own folder.
bool is_directory(void*, const char* path) {
    return std::strcmp(path, "/srv/data") == 0 || std::strcmp(path, "/srv/own") == 0 ||
           std::strcmp(path, "/srv/other") == 0;
}

bool overlaps_own(void*, const char* path) {
    // Compares the first 8 bytes, the length of "/srv/own", so paths below that folder match as
    // well.
    return std::strncmp(path, "/srv/own", 8) == 0;
}

RuntimeProvider provider_of(bool restart_policies, bool host_networking) {
    RuntimeProvider provider;
    // The other callbacks stay null, so validation may use just the two folder checks set here.
    // The flags decide which runtime features the provider claims to support.
    std::memset(&provider, 0, sizeof provider);
    provider.provider_is_directory = is_directory;
    provider.provider_overlaps_own_folders = overlaps_own;
    provider.supports_restart_policies = restart_policies;
    provider.supports_host_networking = host_networking;
    return provider;
}

ValuePtr parse(const std::string& json) {
    return ValuePtr(json_parse_object(json.data(), json.size()));
}

std::string mount(const char* host, const char* guest, bool read_only = false,
                  const char* id = "0123abcd-4567-89ef-0123-456789abcdef") {
    // The arguments go into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    return std::string("{\"id\":\"") + id + "\",\"name\":\"D\",\"hostPath\":\"" + host +
           "\",\"guestPath\":\"" + guest + "\",\"isReadOnly\":" + (read_only ? "true" : "false") +
           "}";
}

// A document whose other lists are empty; `parts` adds or replaces members.
std::string document(const std::string& parts, bool lists = true) {
    std::string text = "{";
    // A list given again in `parts` makes the key appear twice, and the tests rely on the parser
    // keeping the later one. Passing false for `lists` leaves the three lists out.
    if (lists) text += "\"mounts\":[],\"environment\":[],\"publishedPorts\":[],";
    // `parts` must be empty or end with a comma, because the "end" member follows it directly.
    // That member spares the callers from handling the last comma.
    return text + parts + "\"end\":0}";
}

} // namespace

// Validation stops at the first fault. The parts are examined in a fixed order, with mounts before
// environment, ports and persistent data, and the runtime options last, so a document with two
// faults gets the message of the earlier part.
TEST(ContainerConfiguration, FirstMessageOfEachPart) {
    // A mount that passes by itself. In the cases that combine it with a second one, the refusal
    // must come from the pair: the same container path twice is a duplicate, while "/data" and
    // "/data/" are compared as text and count as different.
    std::string ok_mount = mount("/srv/data", "/data");
    // Some port cases guard the number handling. 4294975376 is 4294967296 + 8080, so cutting it to
    // 32 bits would turn it into the valid port 8080. 8080.0 is accepted as a whole number and
    // collides with 8080, while 8080.5 is refused. Host ports must be unique, but two of them may
    // lead to the same container port.
    struct Case {
        std::string json;
        const char* message; // null: valid
    } cases[] = {
        {document(""), nullptr},
        {document("", false), kMounts},
        {"{\"environment\":[],\"publishedPorts\":[],\"end\":0}", kMounts},
        {"{\"mounts\":[],\"publishedPorts\":[],\"end\":0}", kEnvironment},
        {"{\"mounts\":[],\"environment\":[],\"end\":0}", kPorts},
        {document("\"mounts\":[" + ok_mount + "],"), nullptr},
        {document("\"mounts\":[" + mount("/srv/data", "/data", false, "nope") + "],"), kMounts},
        {document("\"mounts\":[" + mount("/srv/missing", "/data") + "],"), kMounts},
        {document("\"mounts\":[" + mount("/srv/data", "data") + "],"), kMounts},
        {document("\"mounts\":[" + mount("/srv/data", "/") + "],"), kMounts},
        {document("\"mounts\":[" + mount("/srv/data", "/a:b") + "],"), kMounts},
        {document("\"mounts\":[" + mount("/srv/data", "/a,b") + "],"), kMounts},
        {document("\"mounts\":[" + mount("/srv/data", "/var/lib/quernhaven/project") + "],"),
         kMounts},
        {document("\"mounts\":[" + ok_mount + "," + mount("/srv/other", "/data") + "],"), kMounts},
        {document("\"mounts\":[" + ok_mount + "," + mount("/srv/other", "/data/") + "],"), nullptr},
        {document("\"mounts\":[" + mount("/srv/own", "/own") + "],"), kWritableOwn},
        {document("\"mounts\":[" + mount("/srv/own", "/own", true) + "],"), nullptr},
        // The entries are examined in order: the own folder comes first.
        {document("\"mounts\":[" + mount("/srv/own", "/own") + "," + mount("/srv/missing", "/x") +
                  "],"),
         kWritableOwn},
        {document("\"mounts\":[{\"id\":\"0123abcd-4567-89ef-0123-456789abcdef\",\"name\":\"D\","
                  "\"hostPath\":\"/srv/data\",\"guestPath\":\"/data\"}],"),
         kMounts},
        {document("\"mounts\":{},"), kMounts},
        {document("\"environment\":[{\"name\":\"_A1\",\"value\":\"x\"},{\"name\":\"a1\","
                  "\"value\":\"\"},{\"name\":\"A1\",\"value\":\"y\"}],"),
         nullptr},
        {document("\"environment\":[{\"name\":\"A\",\"value\":\"x\"},{\"name\":\"A\",\"value\":"
                  "\"y\"}],"),
         kEnvironment},
        {document("\"environment\":[{\"name\":\"1A\",\"value\":\"x\"}],"), kEnvironment},
        {document("\"environment\":[{\"name\":\"A-B\",\"value\":\"x\"}],"), kEnvironment},
        {document("\"environment\":[{\"name\":\"\",\"value\":\"x\"}],"), kEnvironment},
        {document("\"environment\":[{\"name\":\"A\",\"value\":1}],"), kEnvironment},
        {document("\"publishedPorts\":[{\"hostPort\":8080.0,\"containerPort\":80}],"), nullptr},
        {document("\"publishedPorts\":[{\"hostPort\":8080.5,\"containerPort\":80}],"), kPorts},
        {document("\"publishedPorts\":[{\"hostPort\":4294975376,\"containerPort\":80}],"), kPorts},
        {document("\"publishedPorts\":[{\"hostPort\":8080,\"containerPort\":65536}],"), kPorts},
        {document("\"publishedPorts\":[{\"hostPort\":0,\"containerPort\":80}],"), kPorts},
        {document("\"publishedPorts\":[{\"hostPort\":8080,\"containerPort\":80},{\"hostPort\":"
                  "8080.0,\"containerPort\":81}],"),
         kPorts},
        {document("\"publishedPorts\":[{\"hostPort\":8080,\"containerPort\":80},{\"hostPort\":"
                  "8081,\"containerPort\":80}],"),
         nullptr},
        {document("\"persistentData\":[{\"id\":\"0123abcd-4567-89ef-0123-456789abcdef\","
                  "\"guestPath\":\"/var/data\"}],"),
         nullptr},
        {document("\"persistentData\":[{\"id\":\"x\",\"guestPath\":\"/var/data\"}],"), kPersistent},
        {document("\"persistentData\":[{\"id\":\"0123abcd-4567-89ef-0123-456789abcdef\","
                  "\"guestPath\":\"var\"}],"),
         kPersistent},
        {document("\"persistentData\":\"none\","), kPersistent},
        {document("\"networkMode\":\"host\","), nullptr},
        {document("\"networkMode\":\"none\","), "Network mode must be bridge or host."},
        {document("\"useInit\":1,"), "Use init must be a boolean."},
        {document("\"restartPolicy\":\"always\","), "Restart policy must be no or unless-stopped."},
        {document("\"restartPolicy\":\"unless-stopped\",\"useInit\":false,"), nullptr},
        {"{\"mounts\":[],\"environment\":[],\"networkMode\":\"host\",\"publishedPorts\":[{"
         "\"hostPort\":8080,\"containerPort\":80}]}",
         "Host networking uses server ports directly; remove published port mappings."},
        // An earlier part's message comes first.
        {document("\"networkMode\":\"none\",\"persistentData\":1,"), kPersistent},
    };
    // Both features are supported here, so no case fails because of a provider limit. Those limits
    // have their own test below.
    RuntimeProvider provider = provider_of(true, true);
    for (const Case& c : cases) {
        ValuePtr configuration = parse(c.json);
        // Stops on a document that does not parse; otherwise a typing error in a case would be
        // reported as an invalid configuration.
        ASSERT_TRUE(configuration) << c.json;
        const char* message = container_configuration_validate(provider, configuration.get());
        // A null message means valid. It is replaced by a readable word so that a failure shows
        // which side expected what.
        EXPECT_STREQ(message ? message : "(valid)", c.message ? c.message : "(valid)") << c.json;
    }
    // Null and an array are refused before any part is looked at, so they get the general message
    // and not the one about mounts.
    EXPECT_STREQ(container_configuration_validate(provider, nullptr),
                 "The container configuration is invalid.");
    ValuePtr array(value_new_array());
    EXPECT_STREQ(container_configuration_validate(provider, array.get()),
                 "The container configuration is invalid.");
}

TEST(ContainerConfiguration, ListsHoldAtMost128Entries) {
    // Tries the limit and one more. The host ports run from 1000 to at most 1128, all different
    // and in range, so the length of the list is the only thing that can be refused.
    for (int count : {128, 129}) {
        std::string ports;
        for (int i = 0; i < count; i++)
            ports += (i ? ",{\"hostPort\":" : "{\"hostPort\":") + std::to_string(1000 + i) +
                     ",\"containerPort\":80}";
        ValuePtr configuration = parse(document("\"publishedPorts\":[" + ports + "],"));
        const char* message =
            container_configuration_validate(provider_of(true, true), configuration.get());
        EXPECT_STREQ(message ? message : "(valid)", count == 128 ? "(valid)" : kPorts);
    }
}

// A provider limit matters only when the document asks for the feature. "unless-stopped" fails
// without restart support, while "no" passes with both flags off, and host networking passes on a
// provider that cannot restart containers.
TEST(ContainerConfiguration, RuntimeLimitsOfTheProvider) {
    struct Case {
        const char* parts;
        bool restart, host;
        const char* message;
    } cases[] = {
        {"\"networkMode\":\"host\",", false, true, nullptr},
        {"\"networkMode\":\"host\",", true, false,
         "This container runtime does not support host networking."},
        {"\"restartPolicy\":\"unless-stopped\",", false, true,
         "This container runtime does not restart containers; set the restart policy to no."},
        {"\"restartPolicy\":\"no\",", false, false, nullptr},
    };
    for (const Case& c : cases) {
        ValuePtr configuration = parse(document(c.parts));
        const char* message =
            container_configuration_validate(provider_of(c.restart, c.host), configuration.get());
        EXPECT_STREQ(message ? message : "(valid)", c.message ? c.message : "(valid)") << c.parts;
    }
    // The options are not initialised here, so validation has to fill in each field itself,
    // including those the document leaves out.
    ContainerRuntimeOptions options;
    ValuePtr defaults = parse(document(""));
    EXPECT_EQ(container_runtime_options_validate(defaults.get(), options), nullptr);
    EXPECT_STREQ(options.network_mode, "bridge");
    // An absent useInit means on, unlike a plain missing flag, which would read as false.
    EXPECT_EQ(options.use_init, 1);
    EXPECT_STREQ(options.restart_policy, "no");
}

TEST(ContainerRealized, MembersInOrderAndRebuildByBytes) {
    // The document sets useInit but neither networkMode nor restartPolicy. The realized
    // configuration must keep the explicit false and write the defaults out in full, so that it
    // describes the container without depending on later defaults.
    ValuePtr configuration =
        parse(document("\"environment\":[{\"name\":\"A\",\"value\":\"1\"}],\"useInit\":false,"));
    ContainerRealizedInputs inputs;
    inputs.dockerfile = "FROM debian:trixie\n";
    inputs.cpus = 4;
    inputs.memory_mb = 8192;
    ValuePtr realized(container_realized_make(configuration.get(), inputs));
    ASSERT_TRUE(realized);
    const char* order[] = {"dockerfile",  "mounts",           "environment",   "publishedPorts",
                           "networkMode", "useInit",          "restartPolicy", "cpus",
                           "memoryInMB",  "buildContextPath", "selfModifying"};
    // The loop below indexes 11 members, so a different count has to end the test here.
    ASSERT_EQ(realized->object.count, 11u);
    // Checks the order in memory, name by name. A key carries its own length, so the string is
    // built from that length and not up to a terminating zero.
    for (uint64_t i = 0; i < 11; i++)
        EXPECT_EQ(
            std::string(realized->object.members[i].key, realized->object.members[i].key_length),
            order[i]);
    ValueText mode(value_object_get_string(realized.get(), "networkMode"));
    EXPECT_STREQ(mode.get(), "bridge");
    EXPECT_EQ(value_object_get(realized.get(), "useInit")->flag, 0);
    EXPECT_EQ(value_count(value_object_get(realized.get(), "environment")), 1u);
    EXPECT_EQ(value_count(value_object_get(realized.get(), "publishedPorts")), 0u);

    // Without a realized member a rebuild is due; with the one a build would make now, not.
    EXPECT_TRUE(container_needs_rebuild(configuration.get(), inputs));
    // release() hands the node over to the configuration, which frees it from now on; `realized`
    // is empty afterwards. The configuration now contains its own realized copy, and that member
    // must not enter the comparison, or the next check could not be false.
    ASSERT_TRUE(value_object_set(configuration.get(), "realized", realized.release()));
    EXPECT_FALSE(container_needs_rebuild(configuration.get(), inputs));
    // Starts from a copy so that one input differs at a time: first the memory, then, after the
    // copy is renewed, the Dockerfile text.
    ContainerRealizedInputs changed = inputs;
    changed.memory_mb = 4096;
    EXPECT_TRUE(container_needs_rebuild(configuration.get(), changed));
    changed = inputs;
    changed.dockerfile = "FROM debian:trixie\nRUN true\n";
    EXPECT_TRUE(container_needs_rebuild(configuration.get(), changed));
    // Here the inputs are the old ones and the document itself changes. The stored realized member
    // still says "no" for the restart policy while a new build would say "unless-stopped", so a
    // rebuild is due. The 14 is the length of that text.
    ASSERT_TRUE(value_object_set(configuration.get(), "restartPolicy",
                                 value_new_data(ValueKind::String, "unless-stopped", 14)));
    EXPECT_TRUE(container_needs_rebuild(configuration.get(), inputs));
}

// Equality is that of the encoded bytes. The order of keys does not matter, but 1 and 1.0 are
// encoded differently, so a number that merely changes its form counts as a change. A null on one
// side is unequal.
TEST(ContainerRealized, EncodingsCompared) {
    ValuePtr a = parse("{\"x\":1,\"y\":[true]}");
    ValuePtr b = parse("{\"y\":[true],\"x\":1}");
    ValuePtr c = parse("{\"x\":1.0,\"y\":[true]}");
    EXPECT_TRUE(value_encodings_equal(a.get(), b.get())); // keys are encoded sorted
    EXPECT_FALSE(value_encodings_equal(a.get(), c.get()));
    EXPECT_FALSE(value_encodings_equal(a.get(), nullptr));
    // The key is built as newly allocated text that ValueText frees. The container id stands
    // between a fixed prefix and suffix, so two containers cannot share a key.
    ValueText key(container_configuration_key("0123abcd-4567-89ef-0123-456789abcdef"));
    EXPECT_STREQ(key.get(), "containers/0123abcd-4567-89ef-0123-456789abcdef/configuration");
}
