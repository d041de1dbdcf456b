// What runtime discovery reads from outside: the runtimes' container listings (both forms),
// the old container-names files and the running list of distributions.
#include "windows/containers/winctr_discovery.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // The same bytes go through both listing forms, whichever they resemble.
    for (bool docker : {true, false}) {
        for (const ListedContainer& entry : winctr_listing_parse(text, size, docker)) {
            if (entry.id.size() != 64 || entry.names.empty()) __builtin_trap();
            std::string id;
            // 36 is 32 digits plus 4 dashes. The string is shared with the next call, so its
            // length counts only when a call returns true.
            if (winctr_adoption_record_id(entry.names, id) && id.size() != 36) __builtin_trap();
            if (winctr_restore_uuid(entry.names, id) && id.size() != 36) __builtin_trap();
        }
    }
    ContainerNamesFile file;
    if (winctr_names_file_parse(text, size, file)) {
        if (file.name.empty() || file.name.size() > 200 ||
            file.name.find_first_of("\r\n\t") != std::string::npos)
            __builtin_trap();
    }
    std::string list(text, size);
    // The first line of a list must be found in that list: "A\nB" gives "A". Texts with a NUL are
    // exempt because c_str would cut them short. Empty input is not exempt, so the empty name must
    // count as listed.
    std::string name = list.substr(0, list.find('\n'));
    if (name.find('\0') == std::string::npos && name.find('\r') == std::string::npos &&
        !ctrhost_line_listed(list.c_str(), name.c_str()) && list.find('\0') == std::string::npos)
        __builtin_trap();
    return 0;
}
