// Image inventory, image removal and the storage operations against the in-memory runtime.
#include "builds_fake_host.h"
#include "containers/container_storage.h"
#include "containers/container_view.h"

#include <gtest/gtest.h>

namespace {

using namespace builds_fake;

// The first identifier gets a record in the host and the second never does, which makes an image
// tagged with the second a leftover.
const char* const kA = "0123abcd-4567-49ef-8123-456789abcdef";
const char* const kGone = "fedcba98-7654-4321-8fed-cba987654321";

// Units with an "i" count in powers of 1024 and the others in powers of 1000: "1.5GB" is
// 1500000000, while "1.25KiB" is 1.25 * 1024 = 1280. Spaces around the number and the unit are
// accepted, and so is a complete parenthesised note such as "(66%)".
TEST(ContainerStorage, SizeTexts) {
    const std::pair<const char*, uint64_t> good[] = {{"1.5GB", 1500000000u},
                                                     {"512MiB (66%)", 536870912u},
                                                     {" 12 kB", 12000u},
                                                     {"3KB", 3000u},
                                                     {"0B", 0u},
                                                     {"1.25KiB", 1280u},
                                                     {"2 TiB ", 2199023255552u}};
    for (const auto& [text, bytes] : good) {
        // Starts at a value that no row expects, so the "0B" row proves that zero was really
        // written.
        uint64_t value = 7;
        EXPECT_TRUE(container_size_parse(text, value)) << text;
        EXPECT_EQ(value, bytes) << text;
    }
    // In turn: no text, no number, an unknown unit, trailing text, an unclosed note, two decimal
    // points and a negative size.
    for (const char* text : {"", "GB", "1.5 XB", "1GB x", "1GB (", "1..2GB", "-1GB"}) {
        uint64_t value = 0;
        EXPECT_FALSE(container_size_parse(text, value)) << text;
    }
}

// Holds one container record and seven images that differ in tag, flag and use, so each test can
// check which of them are offered or removed.
class Storage : public ::testing::Test {
  protected:
    void SetUp() override {
        t = table(host);
        add_container(host, kA, "docker", "FROM debian:trixie\nRUN true\n");
        Runtime& runtime = host.runtimes["docker"];
        // The order matters: a later test reaches the container's own image as images[2].
        runtime.images = {
            {"sha256:support", {"quernhaven/support:latest"}, true, 10},
            {"sha256:base", {"debian:trixie"}, false, 20},
            {"sha256:mine", {std::string("quernhaven/container-") + kA + ":latest"}, true, 30},
            {"sha256:gone", {std::string("quernhaven/container-") + kGone + ":latest"}, true, 40},
            {"sha256:dangling", {"<none>:<none>"}, true, 50},
            {"sha256:old", {"quernhaven/container-base:7"}, false, 60},
            {"sha256:user", {"alpine:3.22"}, false, 70},
        };
    }
    void TearDown() override { free_records(host); }

    // Runs the inventory with a provider of its own and returns the references in the order given.
    // It also expects success, so a test that gets an empty list knows that nothing was offered
    // and not that the call failed.
    std::vector<std::string> offered(const char* leave_out = nullptr) {
        RuntimeProvider provider;
        EXPECT_TRUE(ctrhost_provider_create(t, "docker", nullptr, 0, provider));
        ValueNode* out = nullptr;
        ByteBuffer error;
        EXPECT_TRUE(container_image_inventory(t, "docker", provider, leave_out, &out, &error))
            << error.c_str();
        // Takes ownership of the array, which is then released on return; the references are
        // copied into strings before that.
        ValuePtr owned(out);
        ctrhost_provider_free(t, provider);
        std::vector<std::string> references;
        for (uint64_t i = 0; i < value_count(out); i++) {
            ValueText reference(value_object_get_string(value_array_at(out, i), "reference"));
            references.push_back(reference.get());
        }
        return references;
    }

    Host host;
    ContainerHost t;
};

TEST_F(Storage, InventoryOffersOnlyUnusedImagesOfTheProgram) {
    std::vector<std::string> expected = {"quernhaven/container-base:7",
                                         std::string("quernhaven/container-") + kGone + ":latest",
                                         "sha256:dangling"};
    EXPECT_EQ(offered(), expected);
}

TEST_F(Storage, AnImageRemovedByAnotherClientWhileListedIsLeftOut) {
    // One image that disappears during the listing must not fail the whole inventory; the other
    // references come out unchanged.
    host.runtimes["docker"].vanished_images = {"sha256:vanished"};
    std::vector<std::string> expected = {"quernhaven/container-base:7",
                                         std::string("quernhaven/container-") + kGone + ":latest",
                                         "sha256:dangling"};
    EXPECT_EQ(offered(), expected);
}

TEST_F(Storage, AVariableInFromEmptiesTheInventory) {
    // The base image is named by a variable, and the backslash moves that name to the next line,
    // so the parser has to join lines before it sees the "$". Not even the dangling image is
    // offered then, although it has nothing to do with this Dockerfile.
    host.files[std::string("/home/c/") + kA + "/BuildContext/Dockerfile"] =
        "ARG BASE=debian\nFROM \\\n $BASE\n";
    EXPECT_TRUE(offered().empty());
}

TEST_F(Storage, ImageRemovalTakesTheContainersOwnImage) {
    ByteBuffer error;
    ASSERT_TRUE(ctrhost_image_remove_offered(t, &host.records[0], "docker", &error))
        << error.c_str();
    for (const FakeImage& image : host.runtimes["docker"].images)
        EXPECT_NE(image.id, "sha256:mine");
    // A runtime name that the host does not have counts as success, so a caller need not check for
    // it first.
    EXPECT_TRUE(ctrhost_image_remove_offered(t, &host.records[0], "unknown", &error));
}

// The second record is the copy. Removing its image takes only the copy's tag away: the image
// itself and the source's tag must survive, because a container still runs from it.
TEST_F(Storage, ImageRemovalUntagsAnImageThatADuplicateShares) {
    // A duplicate built from the same definition: one image under both tags, run by the source.
    const char* copy = "0123abcd-4567-49ef-8123-000000000002";
    add_container(host, copy, "docker", "FROM debian:trixie\nRUN true\n");
    Runtime& runtime = host.runtimes["docker"];
    runtime.images[2].tags.push_back(std::string("quernhaven/container-") + copy + ":latest");
    runtime.containers["c-a"] = {"c-a", "sha256:mine", true};
    ByteBuffer error;
    ASSERT_TRUE(ctrhost_image_remove_offered(t, &host.records[1], "docker", &error))
        << error.c_str();
    EXPECT_EQ(runtime.images[2].id, "sha256:mine");
    EXPECT_EQ(runtime.images[2].tags,
              std::vector<std::string>{std::string("quernhaven/container-") + kA + ":latest"});
}

TEST_F(Storage, CleanupRefusedDuringABuildAndReportsPerImage) {
    ValuePtr arguments(value_new_object());
    value_object_set_text(arguments.get(), "runtimeProviderID", "docker");
    ValuePtr images(value_new_array());
    value_array_push(images.get(),
                     value_new_data(ValueKind::String, "quernhaven/container-base:7", 27));
    // A clone goes into the arguments because the ValuePtr keeps and later frees the original.
    value_object_set(arguments.get(), "images", value_clone(images.get()));
    // A transient state on a single container is enough to refuse the cleanup of the whole
    // runtime.
    fake_state_set(&host, kA, "transientState", value_new_data(ValueKind::String, "creating", 8));
    ValuePtr result(value_new_object());
    ByteBuffer error;
    EXPECT_FALSE(container_storage_request(t, arguments.get(), result.get(),
                                           "cleanContainerStorage", "unix:///x", &error));
    EXPECT_STREQ(error.c_str(), "Wait for container builds to finish, then try cleanup again.");
    // Null for both member and value clears the stored state. The same request then succeeds, so
    // the marker was the only obstacle.
    fake_state_set(&host, kA, nullptr, nullptr);
    ByteBuffer second;
    ASSERT_TRUE(container_storage_request(t, arguments.get(), result.get(), "cleanContainerStorage",
                                          "unix:///x", &second))
        << second.c_str();
    const ValueNode* storage = value_object_get(result.get(), "storage");
    EXPECT_EQ(value_count(value_object_get(storage, "deleted")), 1u);
    const ValueNode* cache = value_object_get(storage, "buildCache");
    // 512 * 1024 * 1024 bytes, the value that "512MiB" has in the size table above.
    EXPECT_EQ(value_object_get(cache, "reclaimableBytes")->integer, 536870912);
    ByteBuffer third;
    // An unknown mode is refused with a message naming the two choices, and is not replaced by a
    // default.
    value_object_set_text(arguments.get(), "buildCacheMode", "everything");
    EXPECT_FALSE(container_storage_request(t, arguments.get(), result.get(),
                                           "cleanContainerBuildCache", "unix:///x", &third));
    EXPECT_STREQ(third.c_str(), "Choose old cache or all unused build cache.");
}

} // namespace
