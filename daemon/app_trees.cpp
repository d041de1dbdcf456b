// Resource trees of installed apps: copy, remove, replace and the plain-files check.
#include "common/file_util.h"
#include "common/unique_fd.h"
#include "daemon/app_resources.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies, deletes and checks folder trees by recursion, looking at each entry with lstat so that
// links inside a tree are never followed. tree_copy and copy_entry call each other for nested
// folders, while tree_remove and tree_check_plain call themselves. A folder's names are read in
// full and the folder closed before its entries are handled, so deep trees do not pile up open
// descriptors. The first failure ends the walk with its text in `error`; what was done up to then
// stays, except that tree_replace clears a failed copy.
enum : size_t { kPathMax = 4096 };

// Reads errno itself, so it must be called directly after the failed call.
std::string failed(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + strerror(errno);
}

// The names of a folder's entries but "." and ".."; false with the open message.
bool entries_of(const std::string& folder, std::vector<std::string>& names, std::string& error) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        error = failed("Failed to open", folder);
        return false;
    }
    names.clear();
    while (dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    return true;
}

bool child_path(const std::string& folder, const std::string& name, std::string& out,
                std::string& error) {
    out = folder + "/" + name;
    // The longest accepted path has 4095 characters, which leaves room for the terminating null.
    if (out.size() < kPathMax) return true;
    error = "Resource path is too long under " + folder + ".";
    return false;
}

// The file mode plus execute for each class that may read and whose execute bit the source had.
mode_t copy_mode(mode_t file_mode, mode_t source_mode) {
    mode_t mode = file_mode & 07777;
    const mode_t read_bits[] = {S_IRUSR, S_IRGRP, S_IROTH};
    const mode_t exec_bits[] = {S_IXUSR, S_IXGRP, S_IXOTH};
    // With file_mode 0644 a source of 0755 gives 0755. With 0640 the same source gives 0750,
    // because others may not read and so get no execute bit.
    for (int i = 0; i < 3; i++)
        if ((file_mode & read_bits[i]) && (source_mode & exec_bits[i])) mode |= exec_bits[i];
    return mode;
}

bool make_folder(const std::string& path, mode_t mode, std::string& error) {
    std::string partial;
    size_t at = 0;
    // Creates one prefix per round: "/a/b" gives "/a", then the search returns npos and the whole
    // path is the last prefix. Starting at `at + 1` skips the leading slash. Folders that exist
    // are accepted.
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (!partial.empty() && mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            error = failed("Failed to create", path);
            return false;
        }
    }
    // mkdir's mode is cut by the umask and does not touch an existing folder, so the final folder
    // gets its exact mode here. Parents do not.
    if (chmod(path.c_str(), mode) != 0) {
        error = failed("Failed to create", path);
        return false;
    }
    return true;
}

bool copy_entry(const std::string& from, const std::string& to, mode_t file_mode,
                mode_t folder_mode, std::string& error) {
    struct stat st {};
    // lstat reports a link as a link, which then fails the regular-file test below instead of
    // copying what it points to.
    if (lstat(from.c_str(), &st) != 0) {
        error = failed("Failed to inspect", from);
        return false;
    }
    if (S_ISDIR(st.st_mode))
        return tree_copy(from.c_str(), to.c_str(), file_mode, folder_mode, error);
    if (!S_ISREG(st.st_mode)) {
        error = "Unsupported resource type at " + from + ".";
        return false;
    }
    return file_copy_atomic(from.c_str(), to.c_str(), copy_mode(file_mode, st.st_mode), error);
}

} // namespace

bool tree_copy(const char* source, const char* target, mode_t file_mode, mode_t folder_mode,
               std::string& error) {
    // The target is made before the source is opened, so a missing source still leaves an empty
    // target. Files already in the target are not cleared, which is why tree_replace removes it
    // first.
    if (!make_folder(target, folder_mode, error)) return false;
    std::vector<std::string> names;
    if (!entries_of(source, names, error)) return false;
    for (const std::string& name : names) {
        std::string from, to;
        if (!child_path(source, name, from, error) || !child_path(target, name, to, error) ||
            !copy_entry(from, to, file_mode, folder_mode, error))
            return false;
    }
    return true;
}

bool tree_remove(const char* path, std::string& error) {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        error = failed("Failed to inspect", path);
        return false;
    }
    // A link to a folder is not a folder to lstat; it goes to the unlink below and what it points
    // to is untouched.
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (!entries_of(path, names, error)) return false;
        for (const std::string& name : names) {
            std::string child;
            if (!child_path(path, name, child, error) || !tree_remove(child.c_str(), error))
                return false;
        }
        if (rmdir(path) != 0) {
            error = failed("Failed to remove", path);
            return false;
        }
        return true;
    }
    // An entry that vanished since the lstat counts as removed.
    if (unlink(path) != 0 && errno != ENOENT) {
        error = failed("Failed to remove", path);
        return false;
    }
    return true;
}

bool tree_replace(const char* source, const char* target, mode_t file_mode, mode_t folder_mode,
                  std::string& error) {
    if (!tree_remove(target, error)) return false;
    if (source == nullptr || source[0] == '\0') return true;
    if (tree_copy(source, target, file_mode, folder_mode, error)) return true;
    // The cleanup's own error is dropped so that the caller sees why the copy failed.
    std::string ignored;
    tree_remove(target, ignored);
    return false;
}

bool tree_check_plain(const char* path, std::string& error) {
    std::vector<std::string> names;
    if (!entries_of(path, names, error)) return false;
    for (const std::string& name : names) {
        std::string child;
        if (!child_path(path, name, child, error)) return false;
        struct stat st {};
        if (lstat(child.c_str(), &st) != 0) {
            error = failed("Failed to inspect", child);
            return false;
        }
        // Accepts the same two types as copy_entry, so a check before copying finds a refused
        // entry while the target is still untouched. An empty folder passes.
        if (S_ISDIR(st.st_mode)) {
            if (!tree_check_plain(child.c_str(), error)) return false;
        } else if (!S_ISREG(st.st_mode)) {
            error =
                "Web resources must be regular files and directories; unsupported resource at " +
                child + ".";
            return false;
        }
    }
    return true;
}
