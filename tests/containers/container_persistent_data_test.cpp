// Persistent data settled at create: an archive that cannot be deleted after its import.
#include "builds_fake_host.h"
#include "containers/container_create_arguments.h"

#include <gtest/gtest.h>

namespace {

using namespace builds_fake;

const char* const kId = "0123abcd-4567-49ef-8123-456789abcdef";
const char* const kData = "11111111-2222-4333-8444-555555555555";

// Fails without touching host.files, so the archive is still there after the delete and has to be
// dealt with some other way.
bool refuse_remove(void*, const char*) {
    return false;
}

// Acts as a rename inside host.files: a missing source gives false and changes nothing, and an
// existing target is replaced.
bool move_path(void* context, const char* from, const char* to) {
    Host& host = of(context);
    auto it = host.files.find(from);
    if (it == host.files.end()) return false;
    host.files[to] = it->second;
    host.files.erase(it);
    return true;
}

TEST(PersistentData, ImportedArchiveThatCannotBeDeletedGoesAsideAndTheCreateGoesOn) {
    Host host;
    ContainerHost t = table(host);
    t.ctrhost_path_move = move_path;
    const std::string archive = std::string("/c/Volume Archives/") + kData + ".tar";
    host.files[archive] = "data";
    RuntimeProvider provider;
    ASSERT_TRUE(ctrhost_provider_create(t, "docker", nullptr, 0, provider));
    // Set after the provider is created, so that creation cannot put its own delete function back
    // over this one.
    provider.provider_remove_file = refuse_remove;
    ValuePtr configuration(value_new_object());
    ValueNode* data = value_new_array();
    ValueNode* entry = value_new_object();
    value_object_set(entry, "id", value_new_data(ValueKind::String, kData, 36));
    value_object_set(entry, "guestPath", value_new_data(ValueKind::String, "/d", 2));
    // The entry hangs under the array and the array under the configuration, so the one ValuePtr
    // releases the whole tree.
    value_array_push(data, entry);
    value_object_set(configuration.get(), "persistentData", data);
    ContainerCreateInputs inputs;
    inputs.id = kId;
    inputs.container_folder = "/c";
    inputs.build_context_folder = "/c/BuildContext";
    inputs.cpus = 1;
    inputs.memory_mb = 128;
    inputs.image_tag = "img";
    inputs.host = &t;
    // The second round starts with the archive already moved aside. The create must succeed again,
    // and the file with the .imported suffix must still be there.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::vector<std::string> out;
        ByteBuffer error;
        EXPECT_TRUE(
            container_create_arguments(provider, inputs, "rt", configuration.get(), out, &error))
            << error.c_str();
        EXPECT_EQ(host.files.count(archive), 0u); // nothing waits for the next create
        EXPECT_EQ(host.files.count(archive + ".imported"), 1u);
    }
    ASSERT_FALSE(host.notices.empty());
    // rfind with position 0 can only match at the start, so this is a prefix test and the rest of
    // the notice may vary.
    EXPECT_EQ(host.notices[0].rfind("log Could not delete the imported volume archive", 0), 0u);
    ctrhost_provider_free(t, provider);
}

} // namespace
