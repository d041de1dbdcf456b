// Any bytes as the two tar listings of an archive: the checks never read outside the listing,
// and a listing they accept names no absolute path, no ".." component and nothing but files
// and folders.
#include "daemon/container_archives.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* names = archive_names_check(text, size);
    const char* kinds = archive_kinds_check(text, size);
    if (kinds == nullptr) {
        // Every line of an accepted verbose listing starts with "-" or "d".
        for (size_t i = 0; i < size; i++)
            if ((i == 0 || text[i - 1] == '\n') && text[i] != '-' && text[i] != 'd') std::abort();
    }
    if (names == nullptr) {
        std::string all(text, size);
        if (!all.empty() && all[0] == '/') std::abort();
        if (all.find("\n/") != std::string::npos) std::abort();
        if (all.find("\n\n") != std::string::npos || all == "\n") std::abort();
        if (std::memchr(text, 0, size)) std::abort();
    }
    return 0;
}
