#include "common/socket_allowlist.h"
#include "common/str_util.h"

#include "common/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static bool set_message(std::string& message, std::string text) {
    if (text.size() > allowlist_message_max) text.resize(allowlist_message_max);
    message = std::move(text);
    return false;
}

static const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The home folder of the real uid in the password database. The bridge is linked statically
// and runs in containers without the system's name-service modules, so it reads the file.
static bool password_home(std::string& home) {
    FILE* file = std::fopen("/etc/passwd", "re");
    if (!file) return false;
    std::vector<char> scratch(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    bool known = false;
    while (fgetpwent_r(file, &entry, scratch.data(), scratch.size(), &found) == 0 && found) {
        if (found->pw_uid != getuid()) continue;
        known = found->pw_dir && *found->pw_dir;
        if (known) home = found->pw_dir;
        break;
    }
    std::fclose(file);
    return known;
}

bool allowlist_user_path(std::string& path) {
    if (const char* config = env_value("XDG_CONFIG_HOME")) {
        path = std::string(config) + "/quernssh/http-unix.allow";
    } else {
        std::string home;
        if (const char* value = env_value("HOME")) {
            home = value;
        } else if (!password_home(home)) {
            return false;
        }
        path = home + "/.config/quernssh/http-unix.allow";
    }
    return path.size() <= allowlist_line_max;
}

static std::string user_runtime_folder() {
    return "/run/user/" + std::to_string(getuid());
}

AllowlistPlaceholders allowlist_placeholders_current() {
    AllowlistPlaceholders values;
    const char* runtime = env_value("XDG_RUNTIME_DIR");
    values.runtime_dir = runtime ? runtime : user_runtime_folder();
    values.uid = std::to_string(getuid());
    return values;
}

static bool trusted_stat(const struct stat& st, uid_t owner) {
    return S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0;
}

// Opens the allowlist without following a final link and checks the opened file itself, so
// that nothing can be swapped in between the check and the read.
static UniqueFd open_trusted(const std::string& path, uid_t owner, std::string& message) {
    // O_NONBLOCK keeps a FIFO in place of the file from blocking the open.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        int error = errno;
        struct stat st;
        // Only a file that would pass the checks gets the reason why it could not be read.
        if (lstat(path.c_str(), &st) == 0 && trusted_stat(st, owner))
            set_message(message, errno_message("failed to read allowlist: ", error));
        else
            set_message(message, "allowlist is missing or unsafe");
        return fd;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !trusted_stat(st, owner)) {
        set_message(message, "allowlist is missing or unsafe");
        fd.reset();
    }
    return fd;
}

// Calls `visit` with every entry of the open allowlist until it returns true. False with a
// message when reading fails.
template <typename Visit>
static bool read_entries(int fd, Visit visit, bool& found, std::string& message) {
    AllowlistPlaceholders values = allowlist_placeholders_current();
    AllowlistLineSplitter splitter;
    std::string line;
    std::string entry;
    char chunk[8192];
    found = false;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return set_message(message, errno_message("failed to read allowlist: ", errno));
        if (n == 0) {
            found = allowlist_split_finish(splitter, line) &&
                    allowlist_line_entry(line, values, entry) && visit(entry);
            return true;
        }
        size_t pos = 0;
        while (allowlist_split_next(splitter, chunk, size_t(n), pos, line))
            if (allowlist_line_entry(line, values, entry) && visit(entry)) return found = true;
    }
}

bool allowlist_contains(const std::string& allowlist_path, uid_t owner,
                        const std::string& socket_path, std::string& message) {
    UniqueFd fd = open_trusted(allowlist_path, owner, message);
    if (!fd) return false;
    bool found = false;
    auto matches = [&](const std::string& entry) { return entry == socket_path; };
    if (!read_entries(fd.get(), matches, found, message)) return false;
    if (!found) return set_message(message, "socket is not allowed");
    return true;
}

static bool is_socket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void allowlist_list_file(const std::string& allowlist_path, uid_t owner, const char* scope,
                         std::string& out) {
    std::string message;
    UniqueFd fd = open_trusted(allowlist_path, owner, message);
    if (!fd) return;
    std::string listed;
    auto add = [&](const std::string& entry) {
        listed += std::string(scope) + "\t" + entry + "\t" +
                  (is_socket(entry) ? "available" : "missing") + "\n";
        return false;
    };
    bool found = false;
    if (read_entries(fd.get(), add, found, message)) out += listed;
}

void allowlist_list_all(std::string& out) {
    std::string user_path;
    if (allowlist_user_path(user_path)) allowlist_list_file(user_path, getuid(), "user", out);
    allowlist_list_file(allowlist_system_path, 0, "system", out);
}

// Which allowlist speaks for a socket: the user's for the user's own sockets in its runtime
// folder, or outside /run when the bridge does not run as root; the system's otherwise.
static bool uses_user_allowlist(const std::string& path, const struct stat& st) {
    if (st.st_uid != getuid()) return false;
    if (allowlist_path_inside(path, user_runtime_folder())) return true;
    return geteuid() != 0 && !allowlist_path_inside(path, "/run");
}

bool bridge_authorize_socket(const std::string& socket_path, std::string& message) {
    if (socket_path.empty() || socket_path[0] != '/')
        return set_message(message, "socket path must be absolute");
    struct stat st;
    if (lstat(socket_path.c_str(), &st) != 0)
        return set_message(message, errno_message("lstat failed: ", errno));
    if (!S_ISSOCK(st.st_mode)) return set_message(message, "target is not a Unix socket");
    if (uses_user_allowlist(socket_path, st)) {
        std::string user_path;
        if (!allowlist_user_path(user_path))
            return set_message(message, "could not resolve user allowlist path");
        return allowlist_contains(user_path, getuid(), socket_path, message);
    }
    if (!allowlist_contains(allowlist_system_path, 0, socket_path, message)) return false;
    if (geteuid() != 0) return set_message(message, "root/system socket requires root bridge");
    return true;
}
