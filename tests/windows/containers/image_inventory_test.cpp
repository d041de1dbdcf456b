/*
 * Checks the rules that decide which listed images may be deleted. Each test writes a runtime
 * listing as JSON text, parses it together with a string of references into entries, and asks
 * whether a given name is deletable. Marks for images that containers use are added between
 * parsing and asking. No runtime is started: everything here works on strings and vectors.
 */
#include "windows/containers/winctr_image_inventory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* id_a = "0f8e2a4c-1111-4222-8333-944455556666";
// In the first test this ID is added to the references and id_a is not, so the two differ only in
// being in use.
constexpr const char* id_b = "1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff";

std::string managed(const char* id, const char* tag = "latest") {
    return std::string("quernhaven/managed-") + id + ":" + tag;
}

// Makes one listing line. The split is at the last colon, so "debian:trixie" gives repository
// "debian" and tag "trixie"; a reference without a colon does not fit this helper.
std::string image_line(const std::string& reference, const char* id) {
    size_t colon = reference.rfind(':');
    return "{\"Repository\":\"" + reference.substr(0, colon) + "\",\"Tag\":\"" +
           reference.substr(colon + 1) + "\",\"ID\":\"" + id + "\"}\n";
}

// The entries already carry the effect of the references when they come back, so references must
// be complete before this call.
std::vector<ImageInventoryEntry> inventory(const std::string& listing,
                                           const std::string& references) {
    std::vector<ImageInventoryEntry> entries;
    EXPECT_TRUE(image_inventory_from_listing(listing.data(), listing.size(), references, entries));
    return entries;
}

TEST(ImageInventory, OnlyUnusedImagesOfTheHostsFamiliesAreDeletable) {
    std::string listing = image_line(managed(id_a), "sha256:aaa") +
                          image_line(managed(id_b), "sha256:bbb") +
                          image_line(managed(id_a, "old"), "sha256:ccc") +
                          image_line("quernhaven/container-base:3", "sha256:ddd") +
                          image_line("quernhaven/container-base:latest", "sha256:eee") +
                          image_line("quernhaven/support:latest", "sha256:fff") +
                          image_line("debian:trixie", "sha256:123") +
                          "{\"Repository\":\"<none>\",\"Tag\":\"<none>\",\"ID\":\"sha256:999\"}\n";
    // One string gathers the references from all sources: first a registered container, then the
    // text of a Dockerfile.
    std::string references;
    image_reference_add_container(references, id_b);
    std::string dockerfile = "FROM debian:trixie\n";
    image_reference_add_text(references, dockerfile.data(), dockerfile.size());
    auto entries = inventory(listing, references);
    EXPECT_EQ(entries.size(), 7u);
    EXPECT_TRUE(image_inventory_deletable(entries, managed(id_a).c_str()));
    EXPECT_TRUE(image_inventory_deletable(entries, "quernhaven/container-base:3"));
    EXPECT_FALSE(image_inventory_deletable(entries, managed(id_b).c_str())); // registered
    // Nothing refers to this image, yet it stays: a managed image qualifies with the tag "latest",
    // while a base image needs a number, as the next check shows.
    EXPECT_FALSE(image_inventory_deletable(entries, managed(id_a, "old").c_str()));
    EXPECT_FALSE(image_inventory_deletable(entries, "quernhaven/container-base:latest"));
    EXPECT_FALSE(image_inventory_deletable(entries, "quernhaven/support:latest"));
    EXPECT_FALSE(image_inventory_deletable(entries, "debian:trixie"));
    // The name has the right form, but deletable also requires that the listing contains it.
    EXPECT_FALSE(image_inventory_deletable(entries, "quernhaven/container-base:4")); // unlisted
}

TEST(ImageInventory, UnclearReferencesKeepEveryImage) {
    // The same objects as a JSON array. The parser takes this form as well as one object on each
    // line.
    std::string listing = "[" + image_line(managed(id_a), "sha256:aaa") + "," +
                          image_line("quernhaven/container-base:3", "sha256:ddd") + "]";
    // Each text names an image in a way that cannot be matched to a name: a variable could expand
    // to 3, and a digest or an ID could belong to any entry. In doubt the image is kept.
    for (const char* text : {"FROM quernhaven/container-base:${VERSION}\n",
                             "FROM debian@sha256:0123\n", "FROM sha256:ddd\n"}) {
        std::string references;
        image_reference_add_text(references, text, std::strlen(text));
        auto entries = inventory(listing, references);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_FALSE(image_inventory_deletable(entries, "quernhaven/container-base:3")) << text;
    }
    // No references at all: nothing refers to anything.
    auto entries = inventory(listing, "");
    EXPECT_TRUE(image_inventory_deletable(entries, managed(id_a).c_str()));
}

TEST(ImageInventory, AContainersImageKeepsEveryTagOfItsId) {
    std::string listing = image_line("quernhaven/container-base:3", "sha256:ddd") +
                          image_line("quernhaven/container-base:4", "sha256:ddd") +
                          image_line("quernhaven/container-base:5", "sha256:eee");
    // The image is given by ID, by name, and by ID against a listing with bare IDs. The third
    // string is merely a marker for that last case and is replaced before use.
    for (const char* image : {"sha256:ddd", "quernhaven/container-base:3", "sha256:ddd-bare"}) {
        bool bare = std::strcmp(image, "sha256:ddd-bare") == 0;
        std::string shown = listing;
        if (bare) {
            // Runtimes that list IDs without the digest prefix.
            for (size_t at; (at = shown.find("sha256:")) != std::string::npos;)
                shown.erase(at, 7);
            image = "sha256:ddd";
        }
        auto entries = inventory(shown, "");
        image_inventory_mark_image(entries, image);
        // Runs after mark_image because it spreads existing marks to entries with the same ID.
        // With ":3" marked, ":4" is kept through the shared "sha256:ddd", while ":5" has another
        // ID and stays deletable.
        image_inventory_mark_shared(entries);
        EXPECT_FALSE(image_inventory_deletable(entries, "quernhaven/container-base:3")) << image;
        EXPECT_FALSE(image_inventory_deletable(entries, "quernhaven/container-base:4")) << image;
        EXPECT_TRUE(image_inventory_deletable(entries, "quernhaven/container-base:5")) << image;
    }
}

TEST(ImageInventory, BrokenListingsFailAsAWhole) {
    // Some of these begin with a complete object. Failing on the rest matters, since a listing
    // read halfway could hide an image that shares its ID with one in use.
    const char* listings[] = {
        "{\"Repository\":\"a\",\"Tag\":\"b\"}\n",             // no ID
        "{\"Repository\":\"a\",\"Tag\":\"b\",\"ID\":\"\"}\n", // empty ID
        "{\"Tag\":\"b\",\"ID\":\"x\"}\n",                     // no Repository
        "{\"Repository\":\"a\",\"Tag\":\"b\",\"ID\":\"x\"} trailing\n",
        "{\"Repository\":\"a\",\"Tag\":\"b\",\"ID\":\"x\"",
        "[{\"Repository\":\"a\",\"Tag\":\"b\",\"ID\":\"x\"}]]",
    };
    for (const char* listing : listings) {
        std::vector<ImageInventoryEntry> entries;
        EXPECT_FALSE(image_inventory_from_listing(listing, std::strlen(listing), "", entries))
            << listing;
        EXPECT_TRUE(entries.empty());
    }
    std::vector<ImageInventoryEntry> entries;
    // "Id" is accepted beside "ID", and so is a Windows line ending.
    const char* with_id = "{\"Repository\":\"a\",\"Tag\":\"b\",\"Id\":\"x\"}\r\n";
    EXPECT_TRUE(image_inventory_from_listing(with_id, std::strlen(with_id), "", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "x");
    // The vector still holds the entry from the call before. Its being empty afterwards shows that
    // parsing replaces the contents and that an empty array is a valid listing, not a failure.
    EXPECT_TRUE(image_inventory_from_listing(" [ ] ", 5, "", entries));
    EXPECT_TRUE(entries.empty());
}

TEST(ImageInventory, FamilyNamesAreExact) {
    EXPECT_TRUE(image_reference_is_managed(managed(id_a).c_str()));
    // One digit is missing from the ID, and the next check adds a letter after the tag: the whole
    // reference must match, not just its beginning.
    EXPECT_FALSE(
        image_reference_is_managed(managed("0f8e2a4c-1111-4222-8333-94445555666").c_str()));
    EXPECT_FALSE(image_reference_is_managed((managed(id_a) + "x").c_str()));
    EXPECT_TRUE(image_reference_is_base("quernhaven/container-base:12"));
    // The tag needs at least one digit and nothing but digits, so both an empty tag and "1a" fall
    // outside the family.
    EXPECT_FALSE(image_reference_is_base("quernhaven/container-base:"));
    EXPECT_FALSE(image_reference_is_base("quernhaven/container-base:1a"));
}

} // namespace
