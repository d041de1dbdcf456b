// The text-only path helpers, shared by the Linux and Windows builds.
#include "common/file_util.h"

#include <cstdlib>
#include <cstring>

// A trailing slash counts as the last one, so "a/b/" gives "a/b" and not "a".
std::string path_folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

char* path_join(const char* folder, const char* name) {
    if (!folder) folder = "";
    if (!name) name = "";
    size_t folder_length = std::strlen(folder);
    size_t name_length = std::strlen(name);
    // The flag is also added to the lengths as 0 or 1. An empty folder counts as lacking a slash,
    // so joining "" and "x" gives "/x".
    bool slash = folder_length == 0 || folder[folder_length - 1] != '/';
    char* joined = static_cast<char*>(std::malloc(folder_length + slash + name_length + 1));
    if (!joined) return nullptr;
    std::memcpy(joined, folder, folder_length);
    if (slash) joined[folder_length] = '/';
    // The extra byte copies the name's terminator along with it.
    std::memcpy(joined + folder_length + slash, name, name_length + 1);
    return joined;
}

size_t path_trimmed_length(const char* path) {
    if (!path || !*path) return 0;
    size_t n = std::strlen(path);
    while (n > 1 && path[n - 1] == '/')
        n--;
    return n;
}

// Shortens the text in place, so the path must be writable; null and "" are left alone.
void path_trim_slashes(char* path) {
    if (path && *path) path[path_trimmed_length(path)] = '\0';
}

bool path_guest_valid(const char* path) {
    if (!path || path[0] != '/' || path[1] == '\0') return false;
    return std::strpbrk(path, ",\r\n\"") == nullptr;
}
