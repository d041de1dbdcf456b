// The text-only path derivations, shared by the Linux and Windows builds.
#include "common/daemon_paths.h"

#include <cstdio>
#include <cstring>

// Copies the whole span or nothing. The test counts the terminator, so 4 bytes of text need a size
// of 5, and a refused copy leaves the buffer as it was.
static bool copy_span(const char* text, size_t n, char* buffer, size_t size) {
    if (n + 1 > size) return false;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return true;
}

bool path_dirname(const char* path, char* buffer, size_t size) {
    if (!path || !*path) return false;
    const char* slash = std::strrchr(path, '/');
    if (!slash) return false;
    // For "/etc" the span before the slash is empty, so the root is written out here; otherwise
    // the result would be "".
    if (slash == path) return copy_span("/", 1, buffer, size);
    return copy_span(path, static_cast<size_t>(slash - path), buffer, size);
}

bool path_registry_file(const char* path, char* buffer, size_t size) {
    static const char name[] = "registry.qrwa";
    if (!path) path = "";
    const char* slash = std::strrchr(path, '/');
#ifdef _WIN32
    // A Windows path may use either separator; missing the last "\" would read a file of
    // the current folder instead of the one named.
    const char* back = std::strrchr(path, '\\');
    if (back && (!slash || back > slash)) slash = back;
#endif
    const char* last = slash ? slash + 1 : path;
    if (std::strcmp(last, name) == 0) return copy_span(path, std::strlen(path), buffer, size);
    // A bare file name has no folder part, so the registry name is returned alone and resolves
    // against the current folder.
    if (!slash) return copy_span(name, sizeof name - 1, buffer, size);
    // The separator that was found is written back. For example, "/srv/app.cfg" becomes
    // "/srv/registry.qrwa".
    int n = slash == path ? std::snprintf(buffer, size, "%c%s", *slash, name)
                          : std::snprintf(buffer, size, "%.*s%c%s", static_cast<int>(slash - path),
                                          path, *slash, name);
    // snprintf returns the length it wanted, so a value equal to size already means a lost last
    // byte. The cut text is cleared so that it cannot be taken for a real path.
    if (n >= 0 && static_cast<size_t>(n) < size) return true;
    if (size) buffer[0] = '\0';
    return false;
}

bool sys_machine_arch_name(const char* machine, char* buffer, size_t size) {
    if (size == 0) return false;
    if (!machine) machine = "";
    const char* canonical = nullptr;
    if (std::strcmp(machine, "x86_64") == 0 || std::strcmp(machine, "amd64") == 0)
        canonical = "x86_64";
    else if (std::strcmp(machine, "aarch64") == 0 || std::strcmp(machine, "arm64") == 0)
        canonical = "aarch64";
    // An unknown name is written too, so a caller can still show it when the result is false.
    std::snprintf(buffer, size, "%s", canonical ? canonical : machine);
    return canonical != nullptr;
}
