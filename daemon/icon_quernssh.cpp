/*
 * Finds the stored icon of an endpoint by turning the endpoint into a key text, hashing that and
 * looking for a PNG of that name in the icon folder. Equal endpoints must give equal keys, so host
 * spellings are unified before hashing. The folder and file are checked through their open
 * descriptors, and the result is a path, set only when every check has passed.
 */
#include "daemon/icon_quernssh.h"

#include "common/hash.h"
#include "common/unique_fd.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kKeyLimit = 4127;
const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

bool has_line_break(const char* text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// An empty host counts as loopback too, so no host, "LOCALHOST" and "[::1]" all share one key.
bool loopback_host(const char* host) {
    return !*host || strcasecmp(host, "localhost") == 0 || std::strcmp(host, "127.0.0.1") == 0 ||
           std::strcmp(host, "::1") == 0 || std::strcmp(host, "[::1]") == 0;
}

// Owned by the real user and not writable by group or others.
bool owned_private(const struct stat& status) {
    return status.st_uid == getuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// For example, host "Example.COM" with port 443 gives "tcp example.com 443", and "::1" with port
// 8080 gives "tcp localhost 8080". `out` can hold text even on a false return, so the result has
// to be tested first.
bool sshpub_endpoint_key(const char* socket_path, const char* host, int port, std::string& out) {
    out.clear();
    if (socket_path && *socket_path) {
        if (socket_path[0] != '/' || has_line_break(socket_path)) return false;
        out = std::string("unix ") + socket_path;
    } else {
        const char* name = host ? host : "";
        if (port < 1 || port > 65535) return false;
        std::string lowered;
        if (loopback_host(name)) {
            lowered = "localhost";
        } else {
            // Comes after the loopback test because "[::1]" contains brackets that are refused
            // here. Refusing spaces keeps the three parts of the key distinct.
            if (std::strpbrk(name, " /\\?#@[]\r\n")) return false;
            for (const char* p = name; *p; p++)
                lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
        out = "tcp " + lowered + " " + std::to_string(port);
    }
    return out.size() <= kKeyLimit;
}

std::string sshpub_endpoint_icons_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is passed over, as the result would depend on the current directory.
    if (config && config[0] == '/') return std::string(config) + "/quernssh/endpoint-icons";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/quernssh/endpoint-icons";
    return "";
}

bool sshpub_endpoint_icon_find(const char* socket_path, const char* host, int port,
                               std::string& out) {
    out.clear();
    std::string key, folder = sshpub_endpoint_icons_dir();
    char digest[65];
    if (folder.empty() || !sshpub_endpoint_key(socket_path, host, port, key) ||
        !sha256_hex(key.data(), key.size(), digest))
        return false;
    std::string name = std::string(digest) + ".png";
    // The checks below apply to this open folder, and openat then uses the same one, so a rename
    // of the path in between does not matter. O_NOFOLLOW refuses a link only in the last part of
    // the path.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!dir || fstat(dir.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !owned_private(status))
        return false;
    // O_NONBLOCK keeps a FIFO of this name from blocking the open; the regular-file test then
    // turns it away.
    UniqueFd file(::openat(dir.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !owned_private(status) || status.st_size < 9 || status.st_size > 65536)
        return false;
    uint8_t head[8];
    // Compares just the leading signature; the rest of the image is not decoded here.
    if (::pread(file.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, kSignature, sizeof head) != 0)
        return false;
    std::string result = folder + "/" + name;
    if (result.size() >= 4096) return false;
    out = result;
    return true;
}
