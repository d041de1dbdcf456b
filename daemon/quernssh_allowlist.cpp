/*
 * Turns socket paths into allowlist lines and adds, removes or looks up those lines in the file of
 * a scope. Both writers go through open_locked, which holds an exclusive flock on the file the
 * path names at that moment, and they check its type and owner before changing anything. Adding
 * appends in place, while removing renames a new file over the old one, which is why open_locked
 * compares inodes once it has the lock. The lookup takes no lock. Removal is given the finished
 * line, not the socket path, so it must be the text that sshpub_allowlist_line made.
 */
#include "daemon/quernssh_allowlist.h"

#include "common/allowlist_line.h"
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/str_util.h"
#include "common/sys_calls.h"
#include "common/unique_fd.h"
#include "common/url_http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// 16 MiB. A file of exactly this size is still read; one byte more makes read_whole fail with
// EFBIG, so neither writer changes such a file.
constexpr size_t allowlist_read_limit = 16u * 1024u * 1024u;

uid_t expected_owner(AllowlistScope scope) {
    return scope == AllowlistScope::System ? 0 : sys_calls.geteuid();
}

// The path lies inside the folder: it begins with it and the next character is "/" or the end.
bool inside(const std::string& path, const std::string& folder, std::string& rest) {
    if (path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() == folder.size()) {
        rest.clear();
        return true;
    }
    // The separator test keeps "/runner/a" out of "/run". The folder "/" already ends in its
    // separator, so "/a" gives the rest "a" by dropping one character, where "/run/a" drops five.
    if (folder == "/" || path[folder.size()] == '/') {
        rest = path.substr(folder == "/" ? 1 : folder.size() + 1);
        return true;
    }
    return false;
}

// `inside` looks for the separator right after the folder, so a base of "/run/user/1000/" would
// match none of the sockets below it. A lone "/" is kept.
std::string trim_trailing_slashes(std::string base) {
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

// The reader strips blanks at both ends, cuts at "#" and ends a line at a line feed: a path
// holding any of these cannot be named by a line.
bool line_can_name(const std::string& path) {
    for (char ch : path) {
        // Where char is signed, bytes of 0x80 and above are negative and would pass for control
        // bytes; the cast keeps UTF-8 paths nameable.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '#') return false;
    }
    // front() and back() need a path that is not empty; the caller makes sure of that with
    // gets_a_line first.
    return path.front() != ' ' && path.back() != ' ';
}

// Readers resolve every line to an absolute path; a relative one would never match, so it
// gets no line at all.
bool gets_a_line(const std::string& socket_path) {
    return !socket_path.empty() && socket_path[0] == '/';
}

// "%" introduces the placeholders "%t" and "%T", so a literal one is doubled: "a%b" becomes
// "a%%b".
std::string escape_percent(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
    return out;
}

// Whole lines split at line feeds, each compared without its trailing carriage returns.
bool text_has_line(const std::string& text, const std::string& line) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string::npos ? text.size() : end;
        size_t cut = stop;
        while (cut > start && text[cut - 1] == '\r')
            cut--;
        if (text.compare(start, cut - start, line) == 0 && cut - start == line.size()) return true;
        // A last line without a line feed has been compared by now, so it counts like the others.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Reads from the descriptor's current position to the end. On failure `code` holds the errno value
// and `text` may hold a part of the file.
bool read_whole(int fd, std::string& text, int& code) {
    text.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            code = errno;
            return false;
        }
        if (n == 0) return true;
        if (text.size() + static_cast<size_t>(n) > allowlist_read_limit) {
            code = EFBIG;
            return false;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string& bytes) {
    return sys_calls_write_all(fd, bytes.data(), bytes.size());
}

// Missing is reported only when the caller did not ask for the file to be created.
enum class LockedOpen { Ok, Missing, Failed };

// Opens the allowlist (never through a link, never blocking on a FIFO) and locks it whole;
// when the path then names another file than the one locked, it was replaced: try again.
LockedOpen open_locked(const std::string& path, bool create, UniqueFd& out, int& code) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    // The attempts are bounded, so a path that keeps being replaced ends in EAGAIN instead of an
    // endless loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd fd(sys_calls.open(path.c_str(), flags, 0644));
        if (!fd) {
            code = errno;
            return (!create && code == ENOENT) ? LockedOpen::Missing : LockedOpen::Failed;
        }
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            code = errno;
            return LockedOpen::Failed;
        }
        struct stat locked {
        }, named{};
        if (::fstat(fd.get(), &locked) != 0) {
            code = errno;
            return LockedOpen::Failed;
        }
        // The file vanished after it was opened. With `create` the next attempt makes a new one;
        // without it there is nothing left to change.
        if (::lstat(path.c_str(), &named) != 0) {
            if (errno == ENOENT && !create) return LockedOpen::Missing;
            continue;
        }
        // An flock belongs to the open file, not to its name. A writer that waited while
        // sshpub_allowlist_remove renamed a new file into place would hold the lock of the old
        // inode, and its append would be lost with that inode. Device and inode together identify
        // the file.
        if (named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
            // The lock lasts as long as this descriptor stays open, so the caller must keep `out`
            // until its change is complete.
            out = std::move(fd);
            return LockedOpen::Ok;
        }
    }
    code = EAGAIN;
    return LockedOpen::Failed;
}

} // namespace

std::string sshpub_runtime_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return runtime;
    return "/run/user/" + std::to_string(sys_calls.getuid());
}

std::string sshpub_allowlist_path(AllowlistScope scope) {
    if (scope == AllowlistScope::System) return "/etc/quernssh/http-unix.allow";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/quernssh/http-unix.allow";
    char home[PATH_TEXT_SIZE];
    path_home(home, sizeof home);
    return std::string(home) + "/.config/quernssh/http-unix.allow";
}

std::string sshpub_allowlist_line(const std::string& socket_path, AllowlistScope scope) {
    if (!gets_a_line(socket_path) || !line_can_name(socket_path)) return {};
    bool system = scope == AllowlistScope::System;
    std::string base = trim_trailing_slashes(system ? std::string("/run") : sshpub_runtime_dir());
    std::string rest;
    // In user scope a socket outside the runtime folder, such as "/run/x.sock" when that folder is
    // "/run/user/1000", is written in full.
    if (!inside(socket_path, base, rest)) return escape_percent(socket_path);
    // With the same runtime folder, "/run/user/1000/a%b" becomes "%t/a%%b", and the folder itself
    // becomes just "%t". In system scope "/run/app/x.sock" becomes "%T/app/x.sock".
    std::string line = system ? "%T" : "%t";
    if (!rest.empty()) line += "/" + escape_percent(rest);
    return line;
}

// The line written for a socket must read back, through the allowlist syntax, as that socket.
bool sshpub_socket_path_nameable(const std::string& socket_path, AllowlistScope scope) {
    if (!gets_a_line(socket_path)) return true;
    std::string line = sshpub_allowlist_line(socket_path, scope);
    AllowlistPlaceholders values{sshpub_runtime_dir(), std::to_string(sys_calls.getuid())};
    std::string entry;
    // Parsing the line back also catches limits of the reader that line_can_name does not test. An
    // empty line means that the path had no line at all.
    return !line.empty() && allowlist_line_entry(line, values, entry) && entry == socket_path;
}

bool sshpub_outside_runtime_dir(const std::string& socket_path) {
    std::string rest;
    return !inside(socket_path, trim_trailing_slashes(sshpub_runtime_dir()), rest);
}

AllowlistScope sshpub_socket_scope(const std::string& socket_path) {
    if (user_is_root() && sshpub_outside_runtime_dir(socket_path)) return AllowlistScope::System;
    return AllowlistScope::User;
}

static bool prepare_folder(const std::string& path, AllowlistScope scope, std::string& message) {
    std::string folder = path.substr(0, path.rfind('/'));
    mode_t mode = scope == AllowlistScope::System ? 0755 : 0700;
    // The chmod also runs on a folder that already existed, and it undoes what the umask took from
    // a new one. Others can pass through the system folder, but not through the user's.
    if (!path_mkdir_all(folder.c_str()) || ::chmod(folder.c_str(), mode) != 0) {
        message = "failed to create " + folder + ": " + errno_text(errno);
        return false;
    }
    return true;
}

// The locked file is a regular file of the expected owner; it is made readable for QuernSSH.
static bool check_locked(int fd, const std::string& path, AllowlistScope scope,
                         std::string& message) {
    struct stat st {};
    // fstat looks at the locked descriptor, so the answer cannot change when the path is replaced
    // afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        message = path + " is not a regular file";
        return false;
    }
    uid_t owner = expected_owner(scope);
    if (st.st_uid != owner) {
        message = path + " is owned by uid " + std::to_string(st.st_uid) + ", expected uid " +
                  std::to_string(owner);
        return false;
    }
    // The 0644 given at creation is reduced by the umask, for example to 0600 under 077, so the
    // mode is set again here.
    sys_calls.fchmod(fd, 0644);
    return true;
}

// Adds the line; the reason of a failure goes to `message` only.
static bool allowlist_add(const std::string& socket_path, AllowlistScope scope,
                          std::string& message) {
    if (!gets_a_line(socket_path)) return true;
    std::string path = sshpub_allowlist_path(scope);
    std::string line = sshpub_allowlist_line(socket_path, scope);
    if (!sshpub_socket_path_nameable(socket_path, scope)) {
        message = socket_path + " cannot be named in an allowlist line";
        return false;
    }
    if (!prepare_folder(path, scope, message)) return false;
    struct stat st {};
    // This gives a link or a FIFO a clear message before any open. A missing file passes, since
    // open_locked creates it, and check_locked repeats the test on the file really opened.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        message = path + " is not a regular file";
        return false;
    }
    UniqueFd fd;
    int code = 0;
    if (open_locked(path, true, fd, code) != LockedOpen::Ok) {
        message = "failed to open " + path + ": " + errno_text(code);
        return false;
    }
    if (!check_locked(fd.get(), path, scope, message)) return false;
    std::string text;
    if (!read_whole(fd.get(), text, code)) {
        message = "failed to read " + path + ": " + errno_text(code);
        return false;
    }
    // The test is made under the lock, so two daemons adding the same socket cannot both find it
    // absent and write it twice.
    if (text_has_line(text, line)) return true;
    // Without this line feed an unfinished last line "a" and the new "%t/x" would merge into
    // "a%t/x", and both entries would be lost.
    std::string addition = (!text.empty() && text.back() != '\n') ? "\n" : "";
    addition += line + "\n";
    // The file is not opened with O_APPEND, so the position is set explicitly; the lock keeps
    // other writers that take it from moving the end meanwhile.
    if (::lseek(fd.get(), 0, SEEK_END) < 0 || !write_all(fd.get(), addition)) {
        message = "failed to append " + path + ": " + errno_text(errno);
        return false;
    }
    return true;
}

bool sshpub_allowlist_add(const std::string& socket_path, AllowlistScope scope,
                          std::string& message) {
    if (allowlist_add(socket_path, scope, message)) return true;
    // Callers answer with one fixed text; the reason (owner, mode, I/O) is kept in the log.
    log_print("Could not add %s to the Unix socket allowlist: %s", socket_path.c_str(),
              message.c_str());
    return false;
}

// Every line but the removed ones, each kept unchanged with its line feed.
static std::string without_line(const std::string& text, const std::string& line) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string::npos ? text.size() : end + 1;
        std::string piece = text.substr(start, stop - start);
        // The piece goes through the same comparison as the presence test, so an entry ending in a
        // carriage return is removed too. Removing "a" from "a\nb\r\na" leaves "b\r\n".
        if (!text_has_line(piece, line)) kept += piece;
        start = stop;
    }
    return kept;
}

// The temporary file lies beside the target, hence on the same file system, where rename is
// atomic: readers see the old text or the new one. The fsync comes first so that a crash after the
// rename does not leave a file whose data never reached the disk.
static bool replace_file(const std::string& path, const std::string& text, mode_t mode) {
    UniqueFd fd;
    std::string name;
    if (!file_temp_create(path + ".XXXXXX", mode, fd, name)) return false;
    bool ok = write_all(fd.get(), text) && sys_calls.fsync(fd.get()) == 0;
    // close stands before `ok` in the expression, so the descriptor is closed even when writing
    // failed.
    ok = sys_calls.close(fd.release()) == 0 && ok;
    ok = ok && sys_calls.rename(name.c_str(), path.c_str()) == 0;
    if (!ok) sys_calls.unlink(name.c_str());
    return ok;
}

bool sshpub_allowlist_remove(AllowlistScope scope, const std::string& line) {
    std::string path = sshpub_allowlist_path(scope);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode) || st.st_uid != expected_owner(scope)) return false;
    UniqueFd fd;
    int code = 0;
    LockedOpen opened = open_locked(path, false, fd, code);
    if (opened == LockedOpen::Missing) return true;
    // fstat fills `st` again from the locked file, which may not be the one lstat saw. The type
    // and owner tests are therefore repeated, and the mode used for the rewrite is this file's.
    if (opened != LockedOpen::Ok || ::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != expected_owner(scope)) return false;
    std::string text;
    if (!read_whole(fd.get(), text, code)) return false;
    if (!text_has_line(text, line)) return true;
    // `fd` still holds the lock on the old file during the rename. The mask drops the file type
    // bits and keeps the permissions.
    return replace_file(path, without_line(text, line), st.st_mode & 07777);
}

bool sshpub_allowlist_has_line(AllowlistScope scope, const std::string& line) {
    std::string path = sshpub_allowlist_path(scope);
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular file test then refuses.
    // A missing or unreadable file counts as not holding the line.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string text;
    int code = 0;
    return read_whole(fd.get(), text, code) && text_has_line(text, line);
}

void sshpub_allowlist_add_logged(const std::string& socket_path) {
    std::string message;
    // Calls the inner function, not sshpub_allowlist_add, so the reason is printed once and not
    // logged as well.
    if (!allowlist_add(socket_path, AllowlistScope::User, message))
        std::fprintf(stderr, "Could not allow %s: %s\n", socket_path.c_str(), message.c_str());
}

bool sshpub_is_valid_external_socket_path(const std::string& text) {
    if (text.empty() || text[0] == '/') return true;
    if (endpoint_local_tcp_port(text.c_str()) != 0) return true;
    static const std::string pipe_prefix = "\\\\.\\pipe\\";
    if (text.compare(0, pipe_prefix.size(), pipe_prefix) != 0) return false;
    std::string name = text.substr(pipe_prefix.size());
    // The bare prefix without a name is refused, as is a name with a slash or a line break.
    return !name.empty() && name.find_first_of("/\r\n") == std::string::npos;
}
