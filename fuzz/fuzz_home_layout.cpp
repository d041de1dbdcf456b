// The home-layout record parser and the conversion of the older JSON record. Invariants: a
// record that validates validates again after a copy with another revision; a conversion that
// succeeds gives a valid record with the old revision, and converting its item keys again
// changes nothing.
#include "common/home_layout.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LayoutNames names;
    if (layout_validate(data, size, &names)) {
        std::vector<uint8_t> copy(data, data + size);
        bytebuf_store_u64(copy.data() + 8, layout_revision(data) + 1);
        LayoutNames again;
        if (!layout_validate(copy.data(), copy.size(), &again)) std::abort();
        if (again.keys != names.keys || again.values != names.values) std::abort();
        for (const std::string& value : names.values) {
            if (value.empty()) std::abort();
        }
    }
    std::vector<uint8_t> old(data, data + size);
    if (old.size() >= 8) std::memcpy(old.data(), LAYOUT_OLD_MAGIC, 8);
    ByteBuffer converted;
    if (layout_convert_old(old.data(), old.size(), converted)) {
        if (!layout_validate(converted.data, converted.length, nullptr)) std::abort();
        if (std::memcmp(converted.data + 8, old.data() + 8, 8) != 0) std::abort();
    }
    std::string key(reinterpret_cast<const char*>(data),
                    strnlen(reinterpret_cast<const char*>(data), size));
    std::string once = layout_convert_item_key(key.c_str());
    if (layout_convert_item_key(once.c_str()) != once) std::abort();
    return 0;
}
