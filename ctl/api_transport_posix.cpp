/*
 * Implements the transport over a Unix stream socket. Connecting picks a path, opens a socket and,
 * for root without an override, may try a second path. Failures travel through errno, so the
 * message has to be built before another call can change it. The handle is stored as soon as a
 * socket exists, which leaves closing to the connection's destructor on any early exit.
 */
#include "ctl/api_transport.h"

#include "common/fd_util.h"
#include "common/str_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

CtlApiConnection::~CtlApiConnection() {
    ctl_api_close(*this);
}

void ctl_api_close(CtlApiConnection& connection) {
    // Descriptor 0 is valid, hence the test for >= 0. Resetting to -1 makes a second close
    // harmless, such as the destructor's after an explicit one.
    if (connection.handle >= 0) close(static_cast<int>(connection.handle));
    connection.handle = -1;
}

void ctl_error_with_system_text(std::string& error, const char* prefix) {
    error = errno_message(prefix, errno);
}

void ctl_set_invalid_data_error() {
    errno = EBADMSG;
}

// Treats a variable that is set but empty like an unset one, and leaves `value` untouched in both
// cases.
static bool env_nonempty(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (!text || !*text) return false;
    value = text;
    return true;
}

// QUERNHAVEND_API_SOCKET ("~" is HOME), root's runtime socket, else the user's.
static std::string api_socket_path(bool& from_environment) {
    std::string value;
    from_environment = env_nonempty("QUERNHAVEND_API_SOCKET", value);
    if (from_environment) {
        // Only a lone "~" or a leading "~/" is expanded: with HOME=/home/a, "~/s" gives
        // "/home/a/s". A form such as "~other/s" is returned as it stands.
        if (value != "~" && value.compare(0, 2, "~/") != 0) return value;
        std::string home;
        env_nonempty("HOME", home);
        return value == "~" ? home : home + "/" + value.substr(2);
    }
    if (geteuid() == 0) return "/run/quernhavend-api";
    std::string runtime;
    if (env_nonempty("XDG_RUNTIME_DIR", runtime)) return runtime + "/quernhavend-api";
    return "/run/user/" + std::to_string(getuid()) + "/quernhavend-api";
}

// The path must be shorter than sun_path, since it is copied without a check; the caller tests
// this. The cleared structure supplies the terminating zero.
static int connect_path(int fd, const std::string& path) {
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int result;
    do {
        result = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool ctl_api_connect(CtlApiConnection& connection, std::string& error) {
    ctl_api_close(connection);
    bool from_environment = false;
    std::string path = api_socket_path(from_environment);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ctl_error_with_system_text(error, "Failed to create API socket: ");
        return false;
    }
    connection.handle = fd;
    // Uses >= to keep one byte for the terminator: where sun_path has 108 bytes, 107 are the
    // longest path.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "quernhavend API socket path is too long.";
        ctl_api_close(connection);
        return false;
    }
    if (connect_path(fd, path) == 0) return true;
    // The daemon inside a container runs as root with the runtime folder /run/user/0.
    if (errno == ENOENT && geteuid() == 0 && !from_environment) {
        int saved = errno;
        // A fresh socket is used because POSIX leaves the state of a socket unspecified after a
        // failed connect.
        int retry = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (retry >= 0) {
            ctl_api_close(connection);
            connection.handle = retry;
            if (connect_path(retry, "/run/user/0/quernhavend-api") == 0) return true;
        }
        errno = saved; // the message names the first path, so it gives that path's error
    }
    // Must come before the close below, which may overwrite errno.
    ctl_error_with_system_text(
        error, ("Failed to connect to quernhavend API socket " + path + ": ").c_str());
    ctl_api_close(connection);
    return false;
}

// A daemon that hangs up makes the write fail with EPIPE instead of ending quernctl.
static ssize_t send_no_signal(int fd, const void* bytes, size_t n) {
    return send(fd, bytes, n, MSG_NOSIGNAL);
}

bool ctl_api_write(CtlApiConnection& connection, const uint8_t* bytes, uint64_t n) {
    return fd_write_all_with(send_no_signal, static_cast<int>(connection.handle), bytes, n);
}

bool ctl_api_read(CtlApiConnection& connection, uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        size_t piece = n > 65536 ? 65536 : static_cast<size_t>(n);
        ssize_t got = read(static_cast<int>(connection.handle), bytes, piece);
        // A signal that arrives before any data is not a failure, so the read is repeated with the
        // same position and count.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // An early end would otherwise be reported with whatever errno held before.
            if (got == 0) errno = ECONNRESET;
            return false;
        }
        bytes += got;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}
