// The allowlist entry record from a registry resource: reading never passes the value's end,
// and the entries read, written again and read back, are the same entries.
#include "common/allowlist_entry.h"

#include <cstdlib>
#include <vector>

static std::vector<AllowlistEntry> read_all(const uint8_t* data, uint64_t size) {
    std::vector<AllowlistEntry> entries;
    uint64_t position = 0;
    AllowlistEntry entry;
    while (registry_allowlist_entry_next(data, size, position, entry)) {
        if (position > size) std::abort();
        entries.push_back(entry);
    }
    return entries;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<AllowlistEntry> first = read_all(data, size);
    ByteBuffer again;
    for (const AllowlistEntry& entry : first) {
        if (!allowlist_entry_encode(again, entry.scope, entry.socket_path, entry.line))
            std::abort();
    }
    if (again.length > size) std::abort();
    std::vector<AllowlistEntry> second = read_all(again.data, again.length);
    if (second.size() != first.size()) std::abort();
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i].scope != second[i].scope || first[i].socket_path != second[i].socket_path ||
            first[i].line != second[i].line)
            std::abort();
    }
    return 0;
}
