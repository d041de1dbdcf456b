// The Windows host's version texts and uninstall-log header: a text the reader accepts is
// exactly three numbers below 65536, equal to them printed back, the comparison never calls two
// texts newer than each other, and the header check writes only a header it accepted, which
// it then accepts unchanged.
#include "windows/host/host_uninstall.h"
#include "windows/host/update_check.h"
#include "windows/host/version_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

void check_version(const char* bytes, size_t size) {
    uint32_t n[3];
    if (version_text_numbers(bytes, size, n)) {
        for (uint32_t v : n)
            if (v >= 65536) std::abort();
        for (size_t i = 0; i < size; i++)
            if (!(bytes[i] == '.' || (bytes[i] >= '0' && bytes[i] <= '9'))) std::abort();
        char back[64];
        std::snprintf(back, sizeof back, "%u.%u.%u", n[0], n[1], n[2]);
        std::string text(bytes, size);
        // Leading zeros aside, the text is the numbers it was read as.
        if (version_is_newer(back, text.c_str()) || version_is_newer(text.c_str(), back))
            std::abort();
    }
    std::string all(bytes, size);
    size_t split = all.find('\n');
    std::string a = all.substr(0, split).c_str();
    std::string b = split == std::string::npos ? "" : all.substr(split + 1).c_str();
    if (version_is_newer(a.c_str(), b.c_str()) && version_is_newer(b.c_str(), a.c_str()))
        std::abort();
    if (version_is_newer(a.c_str(), a.c_str())) std::abort();
    std::string found;
    if (update_app_versions_find(bytes, size, "org.quernhaven.Drawer", found) &&
        !version_text_valid(found.c_str()))
        std::abort();
}

void check_header(const uint8_t* data, size_t size) {
    std::vector<uint8_t> header(data, data + size);
    UninstallHeader result = uninstall_header_fix(header.data(), header.size());
    bool same = std::memcmp(header.data(), data, size) == 0;
    if (result != UninstallHeader::changed && !same) std::abort();
    if (result == UninstallHeader::changed) {
        std::vector<uint8_t> again = header;
        if (uninstall_header_fix(again.data(), again.size()) != UninstallHeader::unchanged ||
            again != header)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_version(reinterpret_cast<const char*>(data), size);
    if (size >= UNINSTALL_HEADER_SIZE) {
        check_header(data, UNINSTALL_HEADER_SIZE);
    } else {
        // Short inputs become a valid header with these bytes laid over its middle, so the
        // fixer's changed path is reached, not only its refusals.
        std::vector<uint8_t> header(UNINSTALL_HEADER_SIZE, 0);
        std::memcpy(header.data(), UNINSTALL_LOG_ID, std::strlen(UNINSTALL_LOG_ID));
        std::memcpy(header.data() + 64, data, size < 380 ? size : 380);
        uint32_t crc = static_cast<uint32_t>(crc32(0L, header.data(), UNINSTALL_HEADER_CRC_AT));
        std::memcpy(header.data() + UNINSTALL_HEADER_CRC_AT, &crc, 4);
        check_header(header.data(), header.size());
    }
    return 0;
}
