/*
 * Takes paths apart and converts file times by text and arithmetic alone, with both slashes
 * accepted as separators.
 */
#include "windows/containers/winctr_paths.h"

#include <cctype>
#include <cstring>

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

} // namespace

bool winctr_is_absolute_path(const char* path) {
    // The tests run left to right and stop at the first mismatch, so a short string is not read
    // past its end. "C:\" fails, "C:\a" passes.
    return path && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           is_separator(path[2]) && path[3] != '\0';
}

const char* winctr_path_base_name(const char* path) {
    if (!path) return "";
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        // A separator, or a pair of them, at the very end starts no new name: "C:\a\b\" gives
        // "b\".
        if (is_separator(*p) && p[1] != '\0' && !(is_separator(p[1]) && p[2] == '\0')) base = p + 1;
    }
    return base;
}

std::string winctr_path_base_text(const char* path) {
    const char* start = winctr_path_base_name(path);
    std::string base = start;
    // A path without an inner separator is its own base name, kept whole.
    while (start != path && base.size() > 1 && is_separator(base.back()))
        base.pop_back();
    return base;
}

std::string winctr_share_folder_default(const char* profile) {
    std::string folder = profile && *profile ? profile : "C:\\";
    // "C:\" shrinks to "C:", and the appended text brings the separator back.
    while (!folder.empty() && is_separator(folder.back()))
        folder.pop_back();
    return folder + "\\Quern Haven Containers\\";
}

uint64_t winctr_file_time_to_unix_ms(uint64_t file_time) {
    // 10000 units of 100 ns make one millisecond; the constant is the span from 1601 to 1970.
    // 116444736000000000 gives 0, and earlier times would wrap, as the type is unsigned.
    return file_time / 10000 - 11644473600000ull;
}
