// The runtime listings and archive listings that the Windows container host reads: image
// inventories, container states, tar name and entry listings, and the command-line splitter.
#include "windows/containers/winctr_archive_names.h"
#include "windows/containers/winctr_command_line.h"
#include "windows/containers/winctr_image_inventory.h"
#include "windows/containers/winctr_runtime_listing.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<ImageInventoryEntry> entries;
    if (image_inventory_from_listing(text, size, "$", entries)) {
        image_inventory_mark_image(entries, "sha256:0");
        image_inventory_mark_shared(entries);
        for (const auto& entry : entries)
            image_inventory_deletable(entries, entry.reference.c_str());
    }
    winctr_listing_runtime_state(text, size, "quernhaven-container-x");
    winctr_archive_names_safe(text, size);
    winctr_archive_entries_plain(text, size);
    std::string line(text, size);
    std::vector<std::string> words = winctr_command_line_split(line);
    // Every split argument written again reads back the same.
    std::vector<const char*> arguments;
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].find('\0') != std::string::npos) return 0;
        arguments.push_back(words[i].c_str());
    }
    arguments.push_back(nullptr);
    std::vector<std::string> back =
        winctr_command_line_split(winctr_command_line("p", arguments.data()));
    if (back.size() != words.size() && !words.empty()) __builtin_trap();
    for (size_t i = 1; i < back.size(); ++i) {
        if (back[i] != words[i]) __builtin_trap();
    }
    return 0;
}
