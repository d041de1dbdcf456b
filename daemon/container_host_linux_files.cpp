/*
 * Copies, checks, reads, writes and moves files and folder trees without following a link in the
 * last component of a path. The tree functions recurse by lstat type and stop at a fixed depth;
 * the read and write functions test the opened descriptor, not the path, so the file that was
 * checked is the file that is used. A move is a rename where possible and otherwise a tree copy
 * followed by removal of the source.
 */
#include "common/fd_util.h"
#include "common/file_util.h"
#include "containers/container_error.h"
#include "daemon/container_host_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The top of a tree has depth 0, so depth 64 is still handled and 65 is refused. This bounds the
// recursion.
constexpr int tree_depth_limit = 64;
constexpr size_t copy_piece = 65536;

struct DirCloser {
    // unique_ptr calls this only for a non-null pointer, so a failed opendir never reaches
    // closedir.
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Collects all names and closes the folder before the caller goes deeper, so a deep tree does not
// hold one open descriptor per level.
bool list_folder(const std::string& path, std::vector<std::string>& names) {
    DirPtr dir(opendir(path.c_str()));
    if (!dir) return false;
    errno = 0;
    while (dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // readdir returns null both at the end and on an error; only errno, cleared before the loop,
    // tells them apart.
    return errno == 0;
}

// The result points into `path`, so it is valid only while that string lives unchanged.
const char* last_component(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// Copies in pieces into a temporary file beside the destination, then renames it into place,
// so that a large file never has to fit in memory and a failed copy leaves nothing behind.
bool copy_regular_file(const std::string& source, const std::string& destination, mode_t mode) {
    // The path may have changed since copy_tree looked at it, so links are refused again and the
    // type is tested on the open file.
    UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!in || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string folder = path_folder_of(destination);
    // The same folder means the same file system, which the final rename needs. For /x/app.conf
    // the pattern is /x/.app.conf.XXXXXX.
    std::string pattern = folder + "/." + last_component(destination) + ".XXXXXX";
    UniqueFd out;
    std::string temp;
    if (!file_temp_create(pattern, 0, out, temp)) return false;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[copy_piece]);
    bool ok = piece != nullptr;
    while (ok) {
        ssize_t n = read(in.get(), piece.get(), copy_piece);
        // A read stopped by a signal is tried again. Zero bytes mean the end and leave `ok` true;
        // a negative count marks the copy as failed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = fd_write_all(out.get(), piece.get(), static_cast<uint64_t>(n));
    }
    // The mode is set before the rename, so the file never appears under its final name with the
    // temporary rights.
    ok = ok && fchmod(out.get(), mode) == 0;
    out.reset();
    ok = ok && rename(temp.c_str(), destination.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

bool copy_link(const std::string& source, const std::string& destination, ByteBuffer* error) {
    std::vector<char> target(4096);
    ssize_t n = readlink(source.c_str(), target.data(), target.size() - 1);
    // readlink cuts a long target without an error and adds no terminator. A count of 4095, the
    // full space offered, may be a cut target and is refused; 4094 is the longest accepted.
    if (n < 0 || static_cast<size_t>(n) >= target.size() - 1) {
        bytebuf_set_error(error, "Could not read the link %s.", source.c_str());
        return false;
    }
    target[static_cast<size_t>(n)] = 0;
    // The target is copied as text, so a relative link is resolved from its new place. An existing
    // destination makes this fail.
    if (symlink(target.data(), destination.c_str()) != 0) {
        bytebuf_set_error(error, "Could not copy the link %s.", source.c_str());
        return false;
    }
    return true;
}

bool copy_tree(const std::string& source, const std::string& destination, int depth,
               ByteBuffer* error);

bool copy_folder(const std::string& source, const std::string& destination, mode_t mode, int depth,
                 ByteBuffer* error) {
    // The folder is owner-writable while it is filled and gets its real mode last; a source with
    // mode 0555 could not be filled otherwise. An existing folder is merged into, but a link to
    // one is refused.
    if (mkdir(destination.c_str(), 0700) != 0 &&
        !(errno == EEXIST && path_is_dir_nofollow(destination.c_str()))) {
        bytebuf_set_error(error, "Could not create %s.", destination.c_str());
        return false;
    }
    std::vector<std::string> names;
    if (!list_folder(source, names)) {
        bytebuf_set_error(error, "Could not read %s.", source.c_str());
        return false;
    }
    // The first failure ends the copy, and what was copied so far stays. linux_path_move clears it
    // away; linux_tree_copy leaves that to its caller.
    for (const std::string& name : names)
        if (!copy_tree(source + "/" + name, destination + "/" + name, depth + 1, error))
            return false;
    if (chmod(destination.c_str(), mode) != 0) {
        bytebuf_set_error(error, "Could not create %s.", destination.c_str());
        return false;
    }
    return true;
}

bool copy_tree(const std::string& source, const std::string& destination, int depth,
               ByteBuffer* error) {
    struct stat info {};
    if (depth > tree_depth_limit || lstat(source.c_str(), &info) != 0) {
        bytebuf_set_error(error, "Could not read %s.", source.c_str());
        return false;
    }
    // Drops the file type and keeps the permissions with the setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    mode_t mode = info.st_mode & 07777;
    if (S_ISLNK(info.st_mode)) return copy_link(source, destination, error);
    if (S_ISREG(info.st_mode)) {
        if (copy_regular_file(source, destination, mode)) return true;
        bytebuf_set_error(error, "Could not copy %s.", source.c_str());
        return false;
    }
    // Pipes, sockets and devices end the whole copy instead of being skipped.
    if (!S_ISDIR(info.st_mode)) {
        bytebuf_set_error(error, "The container definition contains a special file: %s",
                          last_component(source));
        return false;
    }
    return copy_folder(source, destination, mode, depth, error);
}

// Answers true whenever it cannot be sure: too deep, unreadable or gone. False therefore means
// that the whole tree was examined.
bool has_links(const std::string& path, int depth) {
    if (depth > tree_depth_limit) return true;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return true;
    // A regular file with a second name has a link count above 1. Folders are left out of this
    // test, since their subfolders can raise the count.
    if (!S_ISDIR(info.st_mode)) return info.st_nlink > 1;
    std::vector<std::string> names;
    if (!list_folder(path, names)) return true;
    for (const std::string& name : names)
        if (has_links(path + "/" + name, depth + 1)) return true;
    return false;
}

} // namespace

bool linux_tree_copy(const char* source, const char* destination, ByteBuffer* error) {
    if (!source || !destination) return false;
    return copy_tree(source, destination, 0, error);
}

bool linux_tree_has_links(const char* path) {
    return !path || has_links(path, 0);
}

bool linux_file_read_at(const char* path, uint64_t offset, uint64_t length, ByteBuffer* out,
                        uint64_t* file_size) {
    // off_t is signed, so an offset above INT64_MAX would turn negative in the cast below.
    if (!path || !out || offset > static_cast<uint64_t>(INT64_MAX) || length > SIZE_MAX / 2)
        return false;
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Old content is dropped before the read, so a failure after this point does not leave it in
    // `out`.
    bytebuf_free(*out);
    if (!bytebuf_reserve(*out, length ? length : 1)) return false;
    // One read, which may return less than asked: 100 bytes at offset 950 of a 1000-byte file give
    // 50. An offset at or past the end gives an empty buffer and true.
    ssize_t n = pread(fd.get(), out->data, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (n < 0) return false;
    out->length = static_cast<uint64_t>(n);
    out->data[out->length] = 0;
    if (file_size) *file_size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool linux_file_write_at(const char* path, uint64_t offset, const uint8_t* data, uint64_t length,
                         uint64_t* new_size) {
    if (!path || (!data && length) || offset > static_cast<uint64_t>(INT64_MAX) ||
        length > static_cast<uint64_t>(SSIZE_MAX))
        return false;
    // There is no O_CREAT, so the file must already exist.
    UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat before {};
    if (!fd || fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    ssize_t n = pwrite(fd.get(), data, static_cast<size_t>(length), static_cast<off_t>(offset));
    // A short write counts as failure, although the bytes that were written stay in the file.
    if (n < 0 || static_cast<uint64_t>(n) != length) return false;
    struct stat info {};
    if (new_size && fstat(fd.get(), &info) == 0) *new_size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool linux_path_move(const char* from, const char* to) {
    if (!from || !to) return false;
    if (rename(from, to) == 0) return true;
    // Only a move across file systems goes on to the copy; another rename error is final.
    if (errno != EXDEV) return false;
    struct stat info {};
    // Even a dangling link counts as an existing target here. Because nothing existed at `to`, the
    // cleanup after a failed copy removes just what that copy made.
    if (lstat(to, &info) == 0 || errno != ENOENT) return false; // never replaced across disks
    ByteBuffer ignored;
    if (!copy_tree(from, to, 0, &ignored)) {
        path_remove_tree(to);
        return false;
    }
    // The source goes only after the whole copy succeeded. False at this point means that the copy
    // is complete but the source could not be fully removed.
    return path_remove_tree(from);
}
