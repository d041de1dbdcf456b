// The Linux store of container state documents: one registry resource under one mutex.
#include "common/qrwv.h"
#include "common/registry_store.h"
#include "common/value_tree.h"
#include "daemon/container_state_store.h"
#include "daemon/registry_resources.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kId = "0123abcd-4567-49ef-8123-456789abcdef";
const char* const kOther = "fedcba98-7654-4321-8fed-cba987654321";

// Each test gets a registry file in a fresh temporary folder, so no document written by one test
// can turn up in the next.
class ContainerStateStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qh-state-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        registry_set_paths((root + "/registry.qrwa").c_str(), "");
    }
    void TearDown() override {
        registry_set_paths("", "");
        fs::remove_all(root);
    }
    std::string root;
};

ValueNode* text(const char* t) {
    return value_new_data(ValueKind::String, t, std::strlen(t));
}

std::string member_text(const char* id, const char* member) {
    ValuePtr state(daemon_container_state_load(nullptr, id));
    ValueText value(value_object_get_string(state.get(), member));
    return value ? value.get() : "<none>";
}

// The whole stored resource, decoded.
ValuePtr stored() {
    std::string data, error;
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_TRUE(registry_resource_read(container_state_resource, data, error)) << error;
    return ValuePtr(qrwv_decode(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

TEST_F(ContainerStateStore, MembersComeAndGoWithTheirEntry) {
    ValuePtr empty(daemon_container_state_load(nullptr, kId));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, ValueKind::Object);
    EXPECT_EQ(value_count(empty.get()), 0u);

    // Two entries with one member each, so that dropping one entry can be told apart from emptying
    // the whole document.
    daemon_container_state_set(nullptr, kId, "lastError", text("boom"));
    daemon_container_state_set(nullptr, kOther, "terminalShell", text("/bin/sh"));
    EXPECT_EQ(member_text(kId, "lastError"), "boom");
    // A null value removes the member.
    daemon_container_state_set(nullptr, kId, "lastError", nullptr);
    ValuePtr document = stored();
    ASSERT_TRUE(document);
    EXPECT_EQ(value_object_get(document.get(), kId), nullptr); // its last member went
    EXPECT_NE(value_object_get(document.get(), kOther), nullptr);
    // A null member name removes the entire entry, whatever it holds.
    daemon_container_state_set(nullptr, kOther, nullptr, nullptr);
    EXPECT_EQ(value_count(stored().get()), 0u);
}

TEST_F(ContainerStateStore, AnEntryThatIsNoObjectIsReplaced) {
    ValuePtr document(value_new_object());
    // Written through the registry directly to plant a string where the store keeps an object.
    // Loading must then give an empty object, and the next set must put a real object in its
    // place.
    value_object_set(document.get(), kId, text("not an object"));
    ByteBuffer encoded;
    ASSERT_TRUE(qrwv_encode(document.get(), encoded));
    std::string error;
    ASSERT_TRUE(
        registry_resource_write(container_state_resource, encoded.data, encoded.length, error));
    ValuePtr loaded(daemon_container_state_load(nullptr, kId));
    EXPECT_EQ(loaded->kind, ValueKind::Object);
    EXPECT_EQ(value_count(loaded.get()), 0u);
    daemon_container_state_set(nullptr, kId, "transientState", text("creating"));
    EXPECT_EQ(member_text(kId, "transientState"), "creating");
}

TEST_F(ContainerStateStore, ConcurrentSetsOfDifferentMembersBothSurvive) {
    // Both threads change the same entry of one shared document. Without the mutex, one could
    // write back a copy read before the other's set and so drop that member.
    auto writer = [](const char* member) {
        for (int i = 0; i < 40; i++)
            daemon_container_state_set(nullptr, kId, member, text(std::to_string(i).c_str()));
    };
    std::thread a(writer, "lastError");
    std::thread b(writer, "terminalShell");
    a.join();
    b.join();
    // 39 is the last of the values 0 to 39. A loss midway would be covered by the same writer's
    // next set, so this catches a lost final one.
    EXPECT_EQ(member_text(kId, "lastError"), "39");
    EXPECT_EQ(member_text(kId, "terminalShell"), "39");
}

} // namespace

namespace {

TEST_F(ContainerStateStore, ConfigurationDocuments) {
    // An absent configuration loads as null, unlike an absent state, which loads as an empty
    // object.
    EXPECT_EQ(daemon_container_configuration_load(kId), nullptr);
    ValuePtr configuration(value_new_object());
    value_object_set_int(configuration.get(), "cpus", 3);
    ASSERT_TRUE(daemon_container_configuration_save(kId, configuration.get()));
    ValuePtr loaded(daemon_container_configuration_load(kId));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(value_object_get_u32(loaded.get(), "cpus"), 3u);
    std::string data, error;
    // Reads the document by its resource name, which pins where a configuration is kept: one
    // resource for each container id.
    ASSERT_TRUE(
        registry_resource_read(std::string("containers/") + kId + "/configuration", data, error));
    EXPECT_FALSE(data.empty());
    daemon_container_configuration_delete(nullptr, kId);
    daemon_container_configuration_delete(nullptr, kId); // a missing one is fine
    EXPECT_EQ(daemon_container_configuration_load(kId), nullptr);
}

} // namespace
