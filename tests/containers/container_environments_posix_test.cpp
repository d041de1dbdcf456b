// The environment directory written from a real registry file, with a resolver that stands in
// for the runtime's inspection and watches how many inspections run at once.
#include "common/registry_model.h"
#include "common/registry_store.h"
#include "containers/container_environments.h"
#include "containers/container_host.h"
#include "tests/common/temp_folder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Document {
    std::vector<uint8_t> bytes;
    uint32_t u32(size_t at) const { return bytebuf_load_u32(bytes.data() + at); }
    std::string text(size_t at) const {
        uint32_t offset = u32(at), length = u32(at + 4);
        EXPECT_LE(uint64_t(offset) + length, bytes.size());
        EXPECT_GE(offset, u32(24)); // every string lies in the string area
        return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, length);
    }
    std::vector<std::string> entry(size_t i) const {
        std::vector<std::string> fields;
        for (size_t f = 0; f < 9; f++)
            fields.push_back(text(48 + 72 * i + 8 * f));
        return fields;
    }
};

void default_name(void*, const char* id, char out[container_runtime_name_size]) {
    std::snprintf(out, container_runtime_name_size, "quernhaven-container-%s", id);
}

// Records what it was asked and keeps up to eight callers waiting for each other, so that a
// batch shows whether its inspections really overlapped.
struct Inspections {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0, most = 0, finished = 0;
    std::vector<std::string> names;
    std::vector<int> finished_before; // for each call, how many had finished when it began
    int batch = 8;
};

Inspections* inspections = nullptr;

void resolve(void*, RegisteredRuntime& entry, const char* name) {
    Inspections& s = *inspections;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.names.push_back(name);
        s.finished_before.push_back(s.finished);
        s.in_flight++;
        s.most = std::max(s.most, s.in_flight);
        s.changed.notify_all();
        // Waits for the rest of its batch; the bound only keeps a broken writer from hanging.
        s.changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return s.in_flight + s.finished >= s.batch; });
        s.in_flight--;
        s.finished++;
        s.changed.notify_all();
    }
    if (std::string(name) == "gone") {
        entry.state = "absent";
        return;
    }
    entry.identity = std::string("id-") + name;
    entry.state = "running";
    entry.image = "debian:trixie";
}

struct EnvironmentDirectory : ::testing::Test {
    TempFolder folder;
    std::string path = folder.file("registry.qrwa");
    ContainerHost host{};
    Inspections seen;
    void SetUp() override {
        registry_set_paths(path.c_str(), "");
        host.ctrhost_runtime_name = default_name;
        inspections = &seen;
    }
    void TearDown() override {
        registry_set_paths("", "");
        inspections = nullptr;
    }
    void add(const std::string& id, const std::string& name, const char* provider,
             const std::string& runtime) {
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, path.c_str(), true, error)) << error;
        ASSERT_TRUE(registry_container_upsert(model, id.c_str(), name.c_str(), provider,
                                              runtime.c_str(), "", 1, 1, 256, 1));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    Document directory() {
        EnvironmentSource source;
        source.host = &host;
        source.docker_host = "tcp://127.0.0.1:1";
        source.resolve = resolve;
        uint64_t length = 0;
        uint8_t* bytes = container_environment_directory(source, &length);
        Document d;
        EXPECT_NE(bytes, nullptr);
        if (bytes) d.bytes.assign(bytes, bytes + length);
        std::free(bytes);
        EXPECT_GE(d.bytes.size(), 48u);
        if (d.bytes.size() >= 48) {
            EXPECT_EQ(std::memcmp(d.bytes.data(), "QHED", 4), 0);
            EXPECT_EQ(d.u32(4), 1u);
            EXPECT_EQ(d.u32(8), d.bytes.size());
            EXPECT_EQ(d.u32(16), 72u);
            EXPECT_EQ(d.u32(20), 48u);
            EXPECT_EQ(d.u32(24), 48u + 72u * d.u32(12));
            EXPECT_EQ(d.u32(40), 0u);
            EXPECT_EQ(d.u32(44), 0u);
        }
        return d;
    }
};

std::string id_of(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

} // namespace

TEST_F(EnvironmentDirectory, EmptyRegistryIsTheBareHeader) {
    Document d = directory();
    EXPECT_EQ(d.bytes.size(), 48u);
    EXPECT_EQ(d.u32(12), 0u);
    EXPECT_EQ(d.u32(28), 0u);
    EXPECT_EQ(d.text(32), "");
}

TEST_F(EnvironmentDirectory, UnreadableRegistryCarriesItsReason) {
    FILE* file = std::fopen(path.c_str(), "wb"); // not a registry image
    ASSERT_NE(file, nullptr);
    std::fputs("this is no registry", file);
    std::fclose(file);
    Document d = directory();
    EXPECT_EQ(d.u32(12), 0u);
    EXPECT_EQ(d.u32(28), 1u);
    EXPECT_FALSE(d.text(32).empty());
    EXPECT_EQ(d.bytes.size(), 48u + d.text(32).size());
}

TEST_F(EnvironmentDirectory, EntriesCarryRegistrationAndResolution) {
    add(id_of(1), "Web", "docker", "web");
    add(id_of(2), "Plain", "docker", "");
    add(id_of(3), "Gone", "docker", "gone");
    add(id_of(4), "Elsewhere", "wsl.container", "box");
    seen.batch = 4;
    Document d = directory();
    ASSERT_EQ(d.u32(12), 4u);
    using Fields = std::vector<std::string>;
    EXPECT_EQ(d.entry(0), (Fields{id_of(1), "Web", "docker", "id-web", "running", "debian:trixie",
                                  "tcp://127.0.0.1:1", "", "web"}));
    // Registered without a name: inspected under the default one, shown as registered.
    std::string plain = "quernhaven-container-" + id_of(2);
    EXPECT_EQ(d.entry(1), (Fields{id_of(2), "Plain", "docker", "id-" + plain, "running",
                                  "debian:trixie", "tcp://127.0.0.1:1", "", ""}));
    EXPECT_EQ(d.entry(2)[4], "absent");
    EXPECT_EQ(d.entry(3)[2], "wsl.container");
    EXPECT_EQ(d.entry(3)[6], ""); // only Docker entries name the Docker host
    // The strings follow the entries in order: the message, then each entry's nine texts.
    EXPECT_EQ(d.u32(32), d.u32(24));
    EXPECT_EQ(d.u32(48), d.u32(24));
    EXPECT_EQ(d.u32(48 + 72), d.u32(48 + 64) + d.u32(48 + 68));
}

TEST_F(EnvironmentDirectory, NineContainersResolveInBatchesOfEight) {
    for (int i = 1; i <= 9; i++)
        add(id_of(i), "C" + std::to_string(i), "docker", "c" + std::to_string(i));
    Document d = directory();
    ASSERT_EQ(d.u32(12), 9u);
    EXPECT_EQ(seen.most, 8);
    ASSERT_EQ(seen.finished_before.size(), 9u);
    // The ninth began only after the whole first batch was done.
    EXPECT_EQ(seen.finished_before.back(), 8);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(d.entry(i)[3], "id-c" + std::to_string(i + 1));
}
