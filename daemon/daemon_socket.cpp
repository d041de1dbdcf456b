#include "daemon/daemon_socket.h"

#include "common/file_util.h"
#include "common/str_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A whole decimal number: digits only, nothing after them.
bool parse_decimal(const char* text, unsigned long long& out) {
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && end && *end == 0;
}

bool fill_address(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file that refuses connections is what a daemon that ended without cleaning up
// leaves behind; anything else (a live daemon, a regular file) stays and bind reports it.
bool stale_socket(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un address;
    fill_address(address, path);
    bool refused = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                   errno == ECONNREFUSED;
    close(probe);
    return refused;
}

bool make_socket_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (path_mkdir_all(folder.c_str())) return true;
    std::fprintf(stderr, "failed to create socket directory %s: %s\n", folder.c_str(),
                 errno_text(errno).c_str());
    return false;
}

int fail_after_bind(int fd, const std::string& path, const char* call) {
    std::perror(call);
    close(fd);
    unlink(path.c_str());
    return -1;
}

} // namespace

int daemon_activation_fd(const char* listen_pid, const char* listen_fds, const char* listen_fdnames,
                         pid_t pid) {
    unsigned long long owner = 0, count = 0;
    if (!parse_decimal(listen_pid, owner) || !parse_decimal(listen_fds, count)) return -1;
    if (owner != static_cast<unsigned long long>(pid) || count < 1) return -1;
    if (!listen_fdnames || !*listen_fdnames) return 3;
    const char* name = listen_fdnames;
    for (unsigned long long k = 0; k < count; ++k) {
        const char* end = std::strchr(name, ':');
        size_t length = end ? static_cast<size_t>(end - name) : std::strlen(name);
        if (length == 3 && std::strncmp(name, "api", 3) == 0) return static_cast<int>(3 + k);
        if (!end) break;
        name = end + 1;
    }
    return -1;
}

int daemon_socket_from_activation() {
    int fd = daemon_activation_fd(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                  std::getenv("LISTEN_FDNAMES"), getpid());
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return fd;
}

int daemon_socket_create(const std::string& path) {
    if (path.empty()) {
        std::fputs("socket path is required\n", stderr);
        return -1;
    }
    sockaddr_un address;
    if (!fill_address(address, path)) {
        std::fprintf(stderr, "socket path is too long: %s\n", path.c_str());
        return -1;
    }
    if (!make_socket_folder(path)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    if (stale_socket(path)) unlink(path.c_str());
    // The file is at most 0600 from the moment bind creates it: bind takes the socket's own
    // mode (less the umask), so nobody else can connect in between. The process-wide umask is
    // left alone; another thread may be creating files at the same time.
    if (fchmod(fd, 0600) != 0) {
        std::perror("fchmod");
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        close(fd);
        return -1;
    }
    if (chmod(path.c_str(), 0600) != 0) return fail_after_bind(fd, path, "chmod");
    if (listen(fd, 64) != 0) return fail_after_bind(fd, path, "listen");
    return fd;
}
