/*
 * Packs and unpacks container archives by running tar as a child process. Extraction first lists
 * the archive twice, once for names and once for kinds, and creates or changes nothing at the
 * destination until both listings pass their checks. After unpacking it opens the folders of the
 * tree to their owner. Both directions share archive_tar_run, which turns a failed run into error
 * text.
 */
#include "daemon/container_archives.h"

#include "common/file_util.h"
#include "containers/container_error.h"
#include "daemon/runtime_command.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kInvalid = "The shared container is not a valid archive.";
constexpr size_t kEntryLimit = 6;
constexpr int kDepthLimit = 256;

// The listings escape every byte that is not printable in the C locale ("\\", "\n", "\ooo"), so
// that each member is one line whatever its name holds; the names are decoded before the check.
bool run_listing(const char* option, const char* archive, CommandResult& out) {
    std::vector<std::string> kept;
    // An inherited LC_ALL is left out, so that the C locale set below is the one entry tar sees.
    for (char** entry = environ; entry && *entry; entry++)
        if (std::strncmp(*entry, "LC_ALL=", 7) != 0) kept.emplace_back(*entry);
    kept.emplace_back("LC_ALL=C");
    // Holds pointers into the strings of kept, which therefore must not change from here on.
    std::vector<const char*> environment;
    for (const std::string& entry : kept)
        environment.push_back(entry.c_str());
    environment.push_back(nullptr);
    const char* argv[] = {"tar", "--quoting-style=escape", option, archive, nullptr};
    return command_run(argv, environment.data(), 0, false, nullptr, nullptr, out) &&
           out.exit_status == 0;
}

// Every folder of the extracted tree gets u+rwx, so that nothing in it can block the moves and
// the removal that follow.
bool folders_opened(const std::string& path, int depth) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link counts as no folder and its target is not
    // changed. Nesting beyond the depth limit is a failure.
    if (depth > kDepthLimit || lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) return true;
    // Comes before opendir, which would fail on a folder its owner may not read.
    if (chmod(path.c_str(), (info.st_mode & 0777) | S_IRWXU) != 0) return false;
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    // Closed before the recursion, so deep trees do not hold one open descriptor per level.
    closedir(dir);
    for (const std::string& name : names)
        if (!folders_opened(path + "/" + name, depth + 1)) return false;
    return true;
}

} // namespace

bool archive_tar_run(const char* const* argv, ByteBuffer* error) {
    CommandResult result;
    // A negative exit status is reported like a tar that could not be started.
    if (!command_run(argv, nullptr, 0, false, nullptr, nullptr, result) || result.exit_status < 0) {
        bytebuf_set_error(error, "Could not run tar.");
        return false;
    }
    if (result.exit_status != 0) {
        command_failure_message("tar", result, error);
        return false;
    }
    return true;
}

bool container_archive_create(void*, const char* archive, const char* folder,
                              const char* const* entries, ByteBuffer* error) {
    if (!archive || !folder || !entries) return false;
    std::vector<const char*> argv = {"tar", "-czf", archive, "-C", folder};
    size_t n = 0;
    for (; entries[n]; n++) {
        // The list ends with null. A seventh entry is refused before tar runs, and like an empty
        // list it sets no error text.
        if (n == kEntryLimit) return false;
        argv.push_back(entries[n]);
    }
    if (n == 0) return false;
    argv.push_back(nullptr);
    // Tar creates the file with the process's umask, so it is narrowed to the owner afterwards.
    return archive_tar_run(argv.data(), error) && chmod(archive, 0600) == 0;
}

bool container_archive_extract(void*, const char* archive, const char* destination,
                               ByteBuffer* error) {
    if (!archive || !destination) return false;
    CommandResult names, kinds;
    if (!run_listing("-tzf", archive, names) || !run_listing("-tvzf", archive, kinds)) {
        bytebuf_set_error(error, "%s", kInvalid);
        return false;
    }
    const char* refused = archive_names_check(names.out.c_str(), names.out.length);
    if (!refused) refused = archive_kinds_check(kinds.out.c_str(), kinds.out.length);
    if (refused) {
        bytebuf_set_error(error, "%s", refused);
        return false;
    }
    if (!path_mkdir_all(destination) || chmod(destination, 0700) != 0) {
        bytebuf_set_error(error, "Could not unpack the shared container.");
        return false;
    }
    // A foreign archive brings no owners, setuid bits or modes that lock its folders.
    const char* argv[] = {
        "tar",  "-xzf", archive, "-C", destination, "--no-same-owner", "--no-same-permissions",
        nullptr};
    if (!archive_tar_run(argv, error)) return false;
    // A failure here leaves the unpacked files in place for the caller to remove.
    if (!folders_opened(destination, 0)) {
        bytebuf_set_error(error, "Could not unpack the shared container.");
        return false;
    }
    return true;
}
