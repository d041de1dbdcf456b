/*
 * Answers quernctl's questions to a POSIX system: arguments, terminal, environment and paths. The
 * two resolve functions go through realpath and so need an existing target, while
 * ctl_platform_absolute_file only builds text and accepts a file that does not exist yet. Callers
 * get false on failure.
 */
#include "ctl/ctl_platform.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool ctl_platform_arguments(int argc, char** argv, std::vector<std::string>& out) {
    out.assign(argv, argv + argc);
    return true;
}

void ctl_platform_binary_stdio() {}

bool ctl_platform_stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool ctl_platform_getenv(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    // An unset variable gives false and leaves `value` alone; one set to nothing gives true and
    // "".
    if (!text) return false;
    value = text;
    return true;
}

bool ctl_platform_resolve_existing(const std::string& path, std::string& out) {
    if (path.empty()) return false;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    out = resolved;
    return true;
}

bool ctl_platform_resolve_folder(const std::string& path, std::string& out) {
    struct stat info;
    std::string resolved;
    if (!ctl_platform_resolve_existing(path, resolved)) return false;
    if (stat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    out = resolved;
    return true;
}

// "~" alone or before a separator stands for HOME.
static bool expand_home(const std::string& path, std::string& out) {
    // With HOME=/home/u, "~/a" becomes "/home/u/a", while "~bob/a" stays as it is and is later
    // treated as a relative name.
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/' && path[1] != '\\')) {
        out = path;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return false;
    out = std::string(home) + path.substr(1);
    return out.size() < 4096;
}

bool ctl_platform_absolute_file(const std::string& path, std::string& out) {
    std::string expanded;
    if (path.empty() || !expand_home(path, expanded)) return false;
    if (expanded[0] == '/') {
        out = expanded;
        return true;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return false;
    if (expanded == ".") {
        out = cwd;
    } else {
        // One leading "./" is dropped, so "./a" in /srv gives "/srv/a". Components such as ".."
        // are kept.
        if (expanded.compare(0, 2, "./") == 0) expanded.erase(0, 2);
        out = std::string(cwd) + "/" + expanded;
    }
    return out.size() < 4096;
}
