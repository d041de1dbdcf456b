/*
 * Does the file work of the Linux build: replacing, copying, loading, comparing and removing. The
 * replacing writers share one course: a temporary file is created beside the target, filled,
 * closed and then renamed over it, with TempFile removing it if a step fails. Removal goes down
 * the tree through open folder descriptors, with remove_entry_at and remove_contents calling each
 * other. Failures come back as false, null or 0, and where a message is wanted it is built from
 * the errno of the failed step.
 */
#include "common/file_util.h"
#include "common/hash.h"
#include "common/str_util.h"
#include "common/sys_calls.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A path of 4095 bytes plus its terminator is the longest that Linux accepts in one call. The
// depth limit bounds both the recursion and the descriptors held open, one for each level.
enum : size_t { TEMP_PATH_LIMIT = 4095, COPY_CHUNK = 65536, REMOVE_DEPTH_LIMIT = 65 };

// Six random characters for a temporary name (the clock and a counter when no random bytes).
static std::string temp_suffix() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    // With GRND_NONBLOCK the call fails instead of waiting when the kernel's random source is not
    // ready yet. The fallback may repeat a name, which the exclusive creation in file_temp_create
    // turns into a retry.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static unsigned counter = 0;
        // The counter gives two calls within the same second different starting values.
        unsigned long mix = static_cast<unsigned long>(time(nullptr)) ^ (++counter * 2654435761u) ^
                            static_cast<unsigned long>(getpid());
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(mix >>= 5);
    }
    std::string suffix;
    for (unsigned char b : bytes)
        suffix += alphabet[b % (sizeof alphabet - 1)];
    return suffix;
}

// A file being written under a temporary name: closed and removed unless committed.
struct TempFile {
    std::string path;
    int fd = -1;
    // Set once the rename has succeeded; from then on the temporary name is gone and must not be
    // unlinked.
    bool committed = false;

    TempFile() = default;
    // Two copies would close the same descriptor and remove the same file twice.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd >= 0) sys_calls.close(fd);
        if (!committed && !path.empty()) sys_calls.unlink(path.c_str());
    }
    // Close now and report the result; the descriptor is gone either way.
    bool close_now() {
        int result = sys_calls.close(fd);
        // Cleared even when close fails, because the number may already belong to another file and
        // the destructor would close that one.
        fd = -1;
        return result == 0;
    }
};

bool file_temp_create(const std::string& pattern, mode_t mode, UniqueFd& fd, std::string& name) {
    static const char tail[] = "XXXXXX";
    if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, tail) != 0) {
        errno = EINVAL;
        return false;
    }
    std::string prefix = pattern.substr(0, pattern.size() - 6);
    // The limit keeps a folder where each new name collides from holding the caller forever.
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string candidate = prefix + temp_suffix();
        // Exclusive, so a name another process picked is a retry; close-on-exec, so no child
        // the daemon starts meanwhile keeps the file open.
        UniqueFd created(
            sys_calls.open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!created) {
            name = candidate;
            if (errno != EEXIST) return false;
            continue;
        }
        // The mode given to open is reduced by the umask: with 077, a wanted 0644 would end up as
        // 0600. fchmod sets the exact bits.
        if (mode != 0 && sys_calls.fchmod(created.get(), mode) != 0) {
            // unlink may overwrite errno, so the reason for the failed fchmod is kept across it.
            int code = errno;
            sys_calls.unlink(candidate.c_str());
            errno = code;
            return false;
        }
        fd = std::move(created);
        name = candidate;
        return true;
    }
    return false;
}

// Create "<prefix>XXXXXX" with the mode into the temporary-file owner.
static bool temp_create(const std::string& prefix, mode_t mode, TempFile& temp) {
    UniqueFd fd;
    if (!file_temp_create(prefix + "XXXXXX", mode, fd, temp.path)) return false;
    // Ownership moves to the TempFile here; without the release both owners would close the
    // descriptor.
    temp.fd = fd.release();
    return true;
}

bool file_write_atomic(const char* path, const void* bytes, uint64_t n, mode_t mode) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    if (!slash) return false;
    // For "/etc/app.conf" the temporary file is "/etc/.app.conf." plus six characters. It has to
    // share the target's folder, because rename replaces a file in one step only within a single
    // filesystem.
    std::string prefix =
        std::string(path, static_cast<size_t>(slash - path)) + "/." + (slash + 1) + ".";
    if (prefix.size() + 6 > TEMP_PATH_LIMIT) return false;
    TempFile temp;
    if (!temp_create(prefix, mode, temp) || !sys_calls_write_all(temp.fd, bytes, n)) return false;
    // Some write errors show up only at close, so the file is closed while the old target is still
    // in place.
    if (!temp.close_now()) return false;
    if (sys_calls.rename(temp.path.c_str(), path) != 0) return false;
    temp.committed = true;
    return true;
}

// Flush a folder's entries to disk.
static bool folder_sync(const std::string& folder) {
    // A rename changes the folder and not the file, so the folder needs its own flush before the
    // new name is sure to survive a power loss.
    int fd = sys_calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool synced = sys_calls.fsync(fd) == 0;
    sys_calls.close(fd);
    return synced;
}

bool file_write_durable(const char* path, const ByteBuffer& buffer) {
    if (!path || !*path) return false;
    std::string prefix = std::string(path) + ".tmp.";
    if (prefix.size() + 6 > TEMP_PATH_LIMIT) return false;
    TempFile temp;
    if (!temp_create(prefix, 0600, temp)) return false;
    // The contents are flushed before the rename; in the other order, a crash could leave the
    // final name on a file whose data never reached the disk.
    if (!sys_calls_write_all(temp.fd, buffer.data, buffer.length) || sys_calls.fsync(temp.fd) != 0)
        return false;
    if (!temp.close_now()) return false;
    if (sys_calls.rename(temp.path.c_str(), path) != 0) return false;
    temp.committed = true;
    // The target is already replaced at this point, so false here does not mean that the old
    // contents are still there.
    return folder_sync(path_folder_of(path));
}

// Returns false in every case, so a caller can report and leave in one statement. The format must
// hold exactly two "%s", first the path and then the reason.
static bool fail_with(std::string& error, const char* format, const std::string& path, int code) {
    std::string reason = errno_text(code);
    // The first call only measures. The second may write size() + 1 bytes, as the string has room
    // for a terminator behind its text.
    int n = std::snprintf(nullptr, 0, format, path.c_str(), reason.c_str());
    error.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(error.data(), error.size() + 1, format, path.c_str(), reason.c_str());
    return false;
}

// Copy everything from one descriptor to the other; which side failed goes to `read_failed`.
static bool copy_stream(int from, int to, bool& read_failed) {
    std::vector<char> chunk(COPY_CHUNK);
    while (true) {
        ssize_t got = ::read(from, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read_failed = true;
            return false;
        }
        if (got == 0) return true;
        // The flag stays as the caller set it, so a write error is reported against the
        // destination.
        if (!sys_calls_write_all(to, chunk.data(), static_cast<uint64_t>(got))) return false;
    }
}

bool file_copy_atomic(const char* source, const char* destination, mode_t mode,
                      std::string& error) {
    UniqueFd in(sys_calls.open(source, O_RDONLY | O_CLOEXEC, 0));
    if (!in) return fail_with(error, "Failed to open %s: %s", source, errno);
    std::string folder = path_folder_of(destination);
    // The folder has to exist first, since the temporary file is created inside it.
    if (!path_mkdir_all(folder.c_str()))
        return fail_with(error, "Failed to create %s: %s", folder, errno);
    std::string prefix = std::string(destination) + ".";
    if (prefix.size() + 6 > TEMP_PATH_LIMIT) {
        error = std::string("Path is too long: ") + destination;
        return false;
    }
    TempFile temp;
    // The copy is open to its owner alone while it is being filled; the requested mode is set
    // after the last byte.
    if (!temp_create(prefix, 0600, temp))
        return fail_with(error, "Failed to create %s: %s", destination, errno);
    bool read_failed = false;
    if (!copy_stream(in.get(), temp.fd, read_failed))
        return fail_with(error, read_failed ? "Failed to read %s: %s" : "Failed to write %s: %s",
                         read_failed ? source : destination, errno);
    if (sys_calls.fchmod(temp.fd, mode) != 0)
        return fail_with(error, "Failed to set permissions on %s: %s", destination, errno);
    if (!temp.close_now()) return fail_with(error, "Failed to close %s: %s", destination, errno);
    if (sys_calls.rename(temp.path.c_str(), destination) != 0)
        return fail_with(error, "Failed to replace %s: %s", destination, errno);
    temp.committed = true;
    return true;
}

bool file_write_text(const char* path, const char* text, std::string& error) {
    std::string folder = path_folder_of(path);
    if (!path_mkdir_all(folder.c_str()))
        return fail_with(error, "Failed to create %s: %s", folder, errno);
    // The old contents are gone as soon as this succeeds, so a later write error leaves a short
    // file. The mode counts for a new file only; an existing one keeps its own.
    int fd = sys_calls.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail_with(error, "Failed to open %s: %s", path, errno);
    bool written = sys_calls_write_all(fd, text ? text : "", text ? std::strlen(text) : 0);
    // Saved before close can change it. If the write has failed, its error is the one reported,
    // even when close fails too.
    int code = errno;
    // A failed close can mean lost data, so it counts as a failed write.
    if (sys_calls.close(fd) != 0 && written) {
        written = false;
        code = errno;
    }
    if (!written) return fail_with(error, "Failed to write %s: %s", path, code);
    return true;
}

char* file_load(const char* path, uint64_t* out_length) {
    if (out_length) *out_length = 0;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0) return nullptr;
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > FILE_LOAD_LIMIT)
        return nullptr;
    size_t size = static_cast<size_t>(status.st_size);
    char* data = static_cast<char*>(std::malloc(size + 1));
    if (!data) return nullptr;
    size_t done = 0;
    // Reads no further than the size seen by fstat, so bytes added meanwhile are left out. If the
    // file shrank, the loop ends early and the length reports what was really read.
    while (done < size) {
        ssize_t got = ::read(fd.get(), data + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::free(data);
            return nullptr;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    data[done] = '\0';
    if (out_length) *out_length = done;
    return data;
}

static bool read_into(int fd, uint64_t limit, ByteBuffer& buffer, uint64_t start) {
    while (true) {
        // Room is made before each read, so a full chunk always fits behind the data already
        // there.
        if (!bytebuf_reserve(buffer, COPY_CHUNK)) return false;
        ssize_t got = ::read(fd, buffer.data + buffer.length, COPY_CHUNK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        buffer.length += static_cast<uint64_t>(got);
        // The terminator sits behind the data and is not counted in the length.
        buffer.data[buffer.length] = 0;
        // The file may grow after its size was checked, so the limit is tested again after each
        // piece. Older contents do not count: with a start of 100 and a limit of 50, a length of
        // 151 fails.
        if (buffer.length - start > limit) return false;
    }
}

bool file_read_all_no_links(const char* path, uint64_t limit, ByteBuffer& buffer) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer. The check for a regular
    // file then turns such a pipe away.
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (static_cast<uint64_t>(status.st_size) > limit) return false;
    uint64_t start = buffer.length;
    if (!bytebuf_reserve(buffer, 0)) return false;
    buffer.data[buffer.length] = 0;
    if (read_into(fd.get(), limit, buffer, start)) return true;
    buffer.length = start;
    buffer.data[start] = 0;
    return false;
}

bool file_matches(const char* path, const void* bytes, uint64_t n, mode_t mode) {
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // The cheap tests come before any reading. The mask includes the set-user-id, set-group-id and
    // sticky bits, so a difference in those is a mismatch too.
    if ((status.st_mode & 07777) != mode || static_cast<uint64_t>(status.st_size) != n)
        return false;
    const char* expected = static_cast<const char*>(bytes);
    char chunk[4096];
    uint64_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // Catches a file that changes during the comparison. With 5000 bytes expected and 4096
        // done, 904 remain, so a read of 905 means it grew and a read of 0 means it shrank.
        if (got <= 0 || static_cast<uint64_t>(got) > n - done) return false;
        if (std::memcmp(chunk, expected + done, static_cast<size_t>(got)) != 0) return false;
        done += static_cast<uint64_t>(got);
    }
    char extra;
    // One more read has to find the end of the file, or the file is longer than expected.
    return ::read(fd.get(), &extra, 1) == 0;
}

uint64_t file_stamp(const char* path) {
    struct stat status {};
    if (!path || !*path || stat(path, &status) != 0) return 0;
    uint64_t stamp = static_cast<uint64_t>(status.st_size);
    stamp = hash_combine(stamp, static_cast<uint64_t>(status.st_mtim.tv_sec));
    stamp = hash_combine(stamp, static_cast<uint64_t>(status.st_mtim.tv_nsec));
    // The inode tells apart a file replaced by another of the same size and time. Links are
    // followed by stat, so the stamp is that of the target.
    return hash_combine(stamp, static_cast<uint64_t>(status.st_ino));
}

// The names in an open folder, "." and ".." left out. Reads a duplicate so `fd` stays open.
static bool folder_names(int fd, std::vector<std::string>& names) {
    // closedir closes the descriptor it was given, hence the copy. Both share one read position,
    // so a second listing through the same `fd` would begin where this one ended.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* folder = fdopendir(copy);
    if (!folder) {
        ::close(copy);
        return false;
    }
    // readdir returns null at the end as well as on an error, and errno alone tells them apart.
    errno = 0;
    while (struct dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
    }
    bool ok = errno == 0;
    closedir(folder);
    return ok;
}

static bool remove_entry_at(int parent, const char* name, size_t depth);

// Empty the folder open at `fd`, which lies `depth` levels below the starting path.
static bool remove_contents(int fd, size_t depth) {
    // The names are collected before anything is removed, because changing a folder during readdir
    // makes it unclear which entries still appear.
    std::vector<std::string> names;
    if (!folder_names(fd, names)) return false;
    for (const std::string& name : names)
        if (!remove_entry_at(fd, name.c_str(), depth + 1)) return false;
    return true;
}

// Remove one entry of an open folder. Folders are entered only through descriptors opened with
// O_NOFOLLOW, so a folder swapped for a link while this runs is unlinked, never followed.
static bool remove_entry_at(int parent, const char* name, size_t depth) {
    struct stat status {};
    // An entry that is already gone counts as removed, so another process deleting the same tree
    // does no harm here.
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(status.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    // The starting path has depth 0, so a folder at depth 64 is still entered and one at 65 is
    // refused. What was removed before that stays removed.
    if (depth >= REMOVE_DEPTH_LIMIT) return false;
    UniqueFd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return true;
        // These two codes mean that the folder became a file or a link after the status was read,
        // so the entry itself is unlinked.
        if (errno != ENOTDIR && errno != ELOOP) return false;
        return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    }
    if (!remove_contents(fd.get(), depth)) return false;
    fd.reset();
    // This fails if something was added to the folder after its names were read.
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool path_remove_tree(const char* path) {
    if (!path || !*path) return false;
    // A trailing "/" would make the kernel resolve a final link, so the link's target would be
    // emptied instead of the link being removed.
    std::string start(path, path_trimmed_length(path));
    // AT_FDCWD makes a relative path start at the current folder; an absolute one ignores it.
    return remove_entry_at(AT_FDCWD, start.c_str(), 0);
}

bool path_mkdir_all(const char* path) {
    if (!path || !*path) return false;
    std::string partial(path);
    // Each pass that ends at a slash or at the end of the text creates one level: "/a/b" makes
    // "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips the leading slash.
    for (size_t i = 1; i <= partial.size(); i++) {
        if (i < partial.size() && partial[i] != '/') continue;
        if (partial[i - 1] == '/') continue; // doubled or trailing slash
        std::string folder = partial.substr(0, i);
        // Creating without looking first means that a folder made by another process at the same
        // moment is not an error.
        if (mkdir(folder.c_str(), 0755) == 0) continue;
        if (errno != EEXIST) return false;
        // mkdir gives EEXIST for a plain file as well, so the type is checked. A link to a folder
        // is accepted.
        if (!path_is_dir(folder.c_str())) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

bool path_mkdir_parent(const char* path, std::string& error) {
    if (!path || !*path) {
        error = "path is empty";
        return false;
    }
    if (!std::strchr(path, '/')) return true; // the current folder holds it
    std::string folder = path_folder_of(path);
    if (path_mkdir_all(folder.c_str())) return true;
    return fail_with(error, "failed to create %s: %s", folder, errno);
}

bool path_is_dir(const char* path) {
    struct stat status {};
    // stat follows links, so a link to a folder counts as one and a dangling link does not.
    return path && *path && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool provider_is_directory(const char* path) {
    return path && path[0] == '/' && path_is_dir(path);
}

static bool lstat_mode(const char* path, mode_t& mode) {
    struct stat status {};
    // lstat describes the link itself, which is why a link to a file is neither a file nor a
    // folder for the three tests built on this.
    if (!path || !*path || lstat(path, &status) != 0) return false;
    mode = status.st_mode;
    return true;
}

bool path_exists_nofollow(const char* path) {
    mode_t mode = 0;
    return lstat_mode(path, mode);
}

bool path_is_file_nofollow(const char* path) {
    mode_t mode = 0;
    return lstat_mode(path, mode) && S_ISREG(mode);
}

bool path_is_dir_nofollow(const char* path) {
    mode_t mode = 0;
    return lstat_mode(path, mode) && S_ISDIR(mode);
}
