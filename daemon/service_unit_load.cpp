/*
 * Turns unit files into table entries with listening sockets. A folder load checks the folder's
 * owner, collects and sorts the identifiers, then parses, binds and marks each unit in turn; the
 * table is replaced only after the last one succeeds. A single read stops after parsing and leaves
 * binding and marking to the caller. Descriptors and socket files belong to owning objects, so an
 * early return undoes what was opened so far. Failures, including lack of memory, come back as
 * false with a message in the error string.
 */
#include "daemon/service_unit_load.h"

#include "common/daemon_paths.h"
#include "common/fd_util.h"
#include "common/file_util.h"
#include "common/str_util.h"
#include "common/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

enum : size_t { UNIT_READ_CHUNK = 65536, UNIT_PATH_SIZE = 4096 };

static constexpr std::string_view unit_suffix = ".quernservice";

// Code that runs as root must come from files only root can change.
static bool root_may_trust(const struct stat& st) {
    // Mode 0644 owned by root passes; 0664 or 0646 fails on its write bit, and so does any file
    // with another owner.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Checks the open descriptor rather than the path, so the file tested is the very one that
// parse_stream reads.
static bool check_unit_owner(int fd, const char* path, std::string& error) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = std::string(path) + ": " + errno_text(errno);
        return false;
    }
    // A FIFO or device would block the load or feed it endless bytes.
    if (!S_ISREG(st.st_mode)) {
        error = std::string(path) + ": not a regular file";
        return false;
    }
    // Without root the unit gains no rights its user lacks, so the ownership test is skipped.
    if (user_is_root() && !root_may_trust(st)) {
        error = std::string(path) +
                ": refusing a unit file that is not owned by root or is writable by group or "
                "others";
        return false;
    }
    return true;
}

// Feeds the file to the parser line by line; a line is never held beyond its limit.
static bool parse_stream(int fd, ServiceUnitParse& parse, std::string& error) {
    // Holds a line that may span several reads. Between steps it is at most SERVICE_UNIT_LINE_MAX
    // long, so the subtraction below gives at least 1 and cannot wrap.
    std::string pending;
    pending.reserve(SERVICE_UNIT_LINE_MAX + 1);
    char chunk[UNIT_READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = parse.path + ": read failed";
            return false;
        }
        if (n == 0) break;
        std::string_view rest(chunk, size_t(n));
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            // Takes up to the newline, the end of the chunk, or one byte past the limit, whichever
            // comes first. With 10 bytes pending, at most SERVICE_UNIT_LINE_MAX - 9 more are
            // taken; that one extra byte is what shows the line is too long.
            size_t take = std::min(end == std::string_view::npos ? rest.size() : end,
                                   SERVICE_UNIT_LINE_MAX + 1 - pending.size());
            pending.append(rest.substr(0, take));
            rest.remove_prefix(take);
            bool line_ends = !rest.empty() && rest[0] == '\n';
            // The newline is dropped here and does not reach the parser. An empty line is still
            // handed over, as an empty string.
            if (line_ends) rest.remove_prefix(1);
            // An overlong line is handed over as soon as it is known to be too long.
            if (line_ends || pending.size() > SERVICE_UNIT_LINE_MAX) {
                if (!svcmgr_parse_line(parse, pending)) return false;
                pending.clear();
            }
        }
    }
    // A last line without a newline still counts.
    if (!pending.empty() && !svcmgr_parse_line(parse, pending)) return false;
    return svcmgr_parse_finish(parse);
}

bool svcmgr_parse_unit(const char* path, const char* identifier, ServiceUnit& unit,
                       std::string& error) {
    try {
        ServiceUnitParse parse;
        if (!svcmgr_parse_begin(parse, path, identifier, unit, error)) return false;
        // Non-blocking, so that a FIFO put in place of a unit cannot stall the open.
        UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) error = std::string(path) + ": " + errno_text(errno);
        bool ok =
            fd && check_unit_owner(fd.get(), path, error) && parse_stream(fd.get(), parse, error);
        // Drops values parsed before the failure, so the caller does not see a half-filled unit.
        if (!ok) unit = ServiceUnit{};
        return ok;
    } catch (const std::bad_alloc&) {
        unit = ServiceUnit{};
        error = std::string(path) + ": out of memory";
        return false;
    }
}

// Sockets.

static bool fail_errno(std::string& error, const std::string& what, int code) {
    error = what + ": " + errno_text(code);
    return false;
}

// Takes the descriptor over only when every step worked. On failure it stays with the caller's
// UniqueFd, which closes it, and the socket keeps no listener.
static bool finish_listen(UniqueFd& fd, ServiceSocket& socket, std::string& error) {
    if (listen(fd.get(), int(socket.backlog)) != 0) return fail_errno(error, "listen", errno);
    int flags = fcntl(fd.get(), F_GETFD);
    if (flags < 0 || fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) != 0 ||
        !fd_set_nonblocking(fd.get(), true))
        return fail_errno(error, "listen", errno);
    socket.listen_fd = std::move(fd);
    return true;
}

static bool bind_tcp(ServiceSocket& socket, std::string& error) {
    // Close-on-exec from the start: another thread may start a child meanwhile.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_errno(error, "socket", errno);
    int on = 1;
    // Lets the port be bound again while connections of an earlier listener are still in
    // TIME_WAIT. The result is not checked, as the socket can work without the option.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(socket.port));
    // inet_pton takes dotted IPv4 only, so a name such as "localhost" is refused and nothing is
    // resolved.
    if (inet_pton(AF_INET, socket.address.c_str(), &address.sin_addr) != 1) {
        error = "invalid IPv4 socket address " + socket.address;
        return false;
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail_errno(error, "bind " + socket.address + ":" + std::to_string(socket.port),
                          errno);
    return finish_listen(fd, socket, error);
}

// Each missing folder above the path, mode 0755.
static bool make_parents(const std::string& path, std::string& error) {
    // Starts at index 1 to pass over the root. "/run/a/b.sock" gives "/run" and then "/run/a"; the
    // last component is never created as a folder.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        // EEXIST is the usual case. It also covers a plain file in that place, which then makes a
        // later step fail.
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return fail_errno(error, "mkdir " + folder, errno);
    }
    return true;
}

// A stale socket is replaced; anything else at the path is left alone.
static bool clear_socket_path(const std::string& path, std::string& error) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is refused below as a
    // non-socket, even if it points to a socket.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return fail_errno(error, "stat " + path, errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = "refusing to replace non-socket path " + path;
        return false;
    }
    // The file may vanish between the two calls; then the path is free, which is all that is
    // needed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail_errno(error, "unlink " + path, errno);
    return true;
}

static bool bind_unix(ServiceSocket& socket, std::string& error) {
    const std::string& path = socket.path;
    sockaddr_un address{};
    // The second test leaves room for the terminating NUL, which comes from the zeroed address.
    if (path.size() > SERVICE_UNIT_SOCKET_PATH_MAX || path.size() >= sizeof address.sun_path) {
        error = "Unix socket path is too long: " + path;
        return false;
    }
    // Must come before bind, which fails when the folder is missing or the path already exists.
    if (!make_parents(path, error) || !clear_socket_path(path, error)) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_errno(error, "socket", errno);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The file is created with the socket's own mode (less the umask), so it is never wider
    // than 0600 before the chmod below; the umask is process-wide and the daemon is threaded.
    if (fchmod(fd.get(), 0600) != 0) return fail_errno(error, "bind " + path, errno);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail_errno(error, "bind " + path, errno);
    // Owns the file from the moment bind created it, so the failure returns below remove it again.
    SocketFileOwner file(path);
    // Sets the exact mode whatever the umask was. It comes before listen, so no client can connect
    // until the final mode is in place.
    if (chmod(path.c_str(), mode_t(socket.mode)) != 0)
        return fail_errno(error, "bind " + path, errno);
    if (!finish_listen(fd, socket, error)) return false;
    // Handed over last: until the socket listens, the local owner is responsible for cleaning up.
    socket.file = std::move(file);
    return true;
}

bool svcmgr_bind_socket(ServiceSocket& socket, std::string& error) {
    try {
        return socket.type == ServiceSocketType::Tcp ? bind_tcp(socket, error)
                                                     : bind_unix(socket, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

static void release_sockets(ServiceUnit& unit) {
    for (ServiceSocket& socket : unit.sockets) {
        // The file goes before the descriptor, so that no path is left behind that refuses
        // connections.
        socket.file.reset();
        socket.listen_fd.reset();
    }
}

bool svcmgr_bind_unit_sockets(ServiceUnit& unit, std::string& error) {
    for (ServiceSocket& socket : unit.sockets) {
        if (!svcmgr_bind_socket(socket, error)) {
            // With three sockets and a failure on the second, the first is closed here and the
            // third was never opened.
            release_sockets(unit);
            return false;
        }
    }
    return true;
}

// Only sets the two fields; no process is started here.
void svcmgr_mark_loaded(ServiceUnit& unit, bool was_wanted_or_running) {
    unit.wanted = unit.start == ServiceStartMode::Eager || was_wanted_or_running;
    unit.state = unit.wanted ? "starting" : "stopped";
}

// Folders.

bool svcmgr_check_folder_owner(int folder_fd, const char* folder, std::string& error) {
    // Any folder is accepted when the daemon does not run as root.
    if (!user_is_root()) return true;
    struct stat st;
    if (fstat(folder_fd, &st) != 0) {
        error = "open services directory " + std::string(folder) + ": " + errno_text(errno);
        return false;
    }
    if (!root_may_trust(st)) {
        error = "refusing services directory " + std::string(folder) +
                ": not owned by root or writable by group or others";
        return false;
    }
    return true;
}

static DIR* open_folder(const char* folder, std::string& error) {
    DIR* dir = opendir(folder);
    // Only a missing folder is created. Other errors, such as denied access, go straight to the
    // message, and the second opendir sets errno anew if creation failed.
    if (!dir && errno == ENOENT) {
        path_mkdir_all(folder);
        dir = opendir(folder);
    }
    if (!dir) error = "open services directory " + std::string(folder) + ": " + errno_text(errno);
    return dir;
}

// The identifiers of the folder's unit files, sorted.
static bool collect_identifiers(DIR* dir, std::vector<std::string>& ids, std::string& error) {
    while (struct dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!svcmgr_is_service_file_name(name)) continue;
        // The suffix has 13 characters, so "web.quernservice" gives "web". The name test above
        // must come first, or the subtraction could wrap.
        std::string_view id = name.substr(0, name.size() - unit_suffix.size());
        if (id.size() > SERVICE_UNIT_ID_MAX) continue;
        // One bad name, or one unit beyond the limit of 128, fails the whole load rather than
        // leaving out a service unnoticed.
        if (!svcmgr_is_valid_identifier(id) || ids.size() >= SERVICE_UNIT_LOAD_MAX) {
            error = "invalid service filename " + std::string(name);
            return false;
        }
        ids.emplace_back(id);
    }
    // readdir gives no fixed order; sorting makes the order of binding and of the table
    // repeatable.
    std::sort(ids.begin(), ids.end());
    return true;
}

// Fills the path even when it is too long, so that callers can name it in their message.
static bool unit_path(const char* folder, const std::string& id, std::string& path) {
    path = std::string(folder) + "/" + id + std::string(unit_suffix);
    return path.size() < UNIT_PATH_SIZE;
}

// Binds after parsing, because the parsed unit says which sockets to create, and marks the unit
// only when both worked.
static bool load_one(const char* folder, const std::string& id, ServiceUnit& unit,
                     std::string& error) {
    std::string path;
    if (!unit_path(folder, id, path)) {
        error = path + ": " + errno_text(ENAMETOOLONG);
        return false;
    }
    if (!svcmgr_parse_unit(path.c_str(), id.c_str(), unit, error)) return false;
    if (!svcmgr_bind_unit_sockets(unit, error)) return false;
    svcmgr_mark_loaded(unit, false);
    return true;
}

bool svcmgr_load_units(const char* folder, std::vector<ServiceUnit>& table, std::string& error) {
    try {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(open_folder(folder, error), closedir);
        if (!dir) return false;
        std::vector<std::string> ids;
        if (!svcmgr_check_folder_owner(dirfd(dir.get()), folder, error) ||
            !collect_identifiers(dir.get(), ids, error))
            return false;
        // Filled in place and local until the end. If the fifth unit fails, destroying this vector
        // closes the sockets of the first four and the caller's table stays untouched.
        std::vector<ServiceUnit> loaded(ids.size());
        for (size_t i = 0; i < ids.size(); i++)
            if (!load_one(folder, ids[i], loaded[i], error)) return false;
        table = std::move(loaded);
        return true;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

bool svcmgr_read_unit(const char* folder, const char* identifier, ServiceUnit& unit,
                      std::string& error) {
    // Checked before the identifier becomes part of a path.
    if (!svcmgr_is_valid_identifier(identifier)) {
        error = "invalid service identifier";
        return false;
    }
    try {
        // Opened only for the ownership check. Unlike a full load, this does not create a missing
        // folder.
        UniqueFd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            error = "open services directory " + std::string(folder) + ": " + errno_text(errno);
            return false;
        }
        if (!svcmgr_check_folder_owner(dir.get(), folder, error)) return false;
        std::string path;
        if (!unit_path(folder, identifier, path)) {
            error = path + ": " + errno_text(ENAMETOOLONG);
            return false;
        }
        return svcmgr_parse_unit(path.c_str(), identifier, unit, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

// Works on the file alone; a loaded unit, its sockets and its process are left as they are.
bool svcmgr_remove_unit_file(const char* folder, const char* identifier, std::string& error) {
    try {
        std::string path;
        if (!unit_path(folder, identifier, path)) {
            error = "The managed portable service path is too long.";
            return false;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "Failed to remove " + path + ": " + errno_text(errno);
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}
