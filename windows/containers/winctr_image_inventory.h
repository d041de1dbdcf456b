// Which images of a runtime the Windows host may delete. Only its own two families ever are
// (managed images "quernhaven/managed-<id>:latest" and base images
// "quernhaven/container-base:<number>"), and only when nothing of the host's can still name
// them: whatever the inventory cannot rule out counts as a reference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ImageInventoryEntry {
    std::string reference; // repository ":" tag
    std::string id;
    bool in_use = false;
};

// What can name an image: for each registered container "\nquernhaven/managed-<id>:latest\n",
// its Dockerfile and its realized configuration's Dockerfile, each after a line feed.
void image_reference_add_container(std::string& references, const char* id);
void image_reference_add_text(std::string& references, const char* text, size_t length);

// Calls `each` with every object of a runtime listing: JSON lines, or one array of objects.
// False for anything else (text outside the objects, a broken object) or when `each` says no.
using ImageListingObject = bool (*)(void* argument, const struct ValueNode* object);
bool image_listing_each_object(const char* text, size_t length, ImageListingObject each,
                               void* argument);

// The entries of an image listing, each marked in use when the reference text can name it.
bool image_inventory_from_listing(const char* text, size_t length, const std::string& references,
                                  std::vector<ImageInventoryEntry>& out);
// Marks what a container's image (as its inspection names it) refers to.
void image_inventory_mark_image(std::vector<ImageInventoryEntry>& entries, const char* image);
// Entries that share an image ID with one in use are in use too.
void image_inventory_mark_shared(std::vector<ImageInventoryEntry>& entries);

bool image_reference_is_managed(const char* reference);
bool image_reference_is_base(const char* reference);
// Listed, not in use, and of the host's own families.
bool image_inventory_deletable(const std::vector<ImageInventoryEntry>& entries,
                               const char* reference);
