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
const char* const kUnsafe = "The shared container contains unsafe paths.";
const char* const kLinks =
    "The shared container contains symbolic or hard links, which cannot be imported safely.";
constexpr size_t kNameLimit = 2000;
constexpr size_t kEntryLimit = 6;
constexpr int kDepthLimit = 256;

bool name_safe(std::string name) {
    if (name.size() >= 2 && name.back() == '/') name.pop_back();
    if (name.empty() || name[0] == '/' || name.size() > kNameLimit) return false;
    for (unsigned char c : name)
        if (c >= 1 && c <= 31) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// The listings escape every byte that is not printable in the C locale ("\\", "\n", "\ooo"), so
// that each member is one line whatever its name holds; the names are decoded before the check.
bool run_listing(const char* option, const char* archive, CommandResult& out) {
    std::vector<std::string> kept;
    for (char** entry = environ; entry && *entry; entry++)
        if (std::strncmp(*entry, "LC_ALL=", 7) != 0) kept.emplace_back(*entry);
    kept.emplace_back("LC_ALL=C");
    std::vector<const char*> environment;
    for (const std::string& entry : kept)
        environment.push_back(entry.c_str());
    environment.push_back(nullptr);
    const char* argv[] = {"tar", "--quoting-style=escape", option, archive, nullptr};
    return command_run(argv, environment.data(), 0, false, nullptr, nullptr, out) &&
           out.exit_status == 0;
}

// One listed name as the archive holds it; false for an escape that tar does not write.
bool name_decode(const char* text, uint64_t length, std::string& out) {
    out.clear();
    for (uint64_t i = 0; i < length; i++) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == length) return false;
        c = text[i];
        static const char kNames[] = "abfnrtv\\";
        static const char kBytes[] = "\a\b\f\n\r\t\v\\";
        const char* named = c ? std::strchr(kNames, c) : nullptr;
        if (named) {
            out += kBytes[named - kNames];
            continue;
        }
        if (c < '0' || c > '7') return false;
        unsigned value = 0;
        int digits = 0;
        for (; digits < 3 && i < length && text[i] >= '0' && text[i] <= '7'; digits++, i++)
            value = value * 8 + unsigned(text[i] - '0');
        i--;
        if (value > 255) return false;
        out += static_cast<char>(value);
    }
    return true;
}

// Every folder of the extracted tree gets u+rwx, so that nothing in it can block the moves and
// the removal that follow.
bool folders_opened(const std::string& path, int depth) {
    struct stat info {};
    if (depth > kDepthLimit || lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) return true;
    if (chmod(path.c_str(), (info.st_mode & 0777) | S_IRWXU) != 0) return false;
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names)
        if (!folders_opened(path + "/" + name, depth + 1)) return false;
    return true;
}

} // namespace

const char* archive_names_check(const char* listing, uint64_t length) {
    uint64_t start = 0;
    while (start < length) {
        const void* found = std::memchr(listing + start, '\n', length - start);
        uint64_t end =
            found ? static_cast<uint64_t>(static_cast<const char*>(found) - listing) : length;
        std::string name;
        if (!name_decode(listing + start, end - start, name) ||
            std::memchr(name.data(), 0, name.size()) || !name_safe(name))
            return kUnsafe;
        start = end + 1;
    }
    return nullptr;
}

const char* archive_kinds_check(const char* listing, uint64_t length) {
    uint64_t start = 0;
    while (start < length) {
        const void* found = std::memchr(listing + start, '\n', length - start);
        uint64_t end =
            found ? static_cast<uint64_t>(static_cast<const char*>(found) - listing) : length;
        if (end == start || (listing[start] != '-' && listing[start] != 'd')) return kLinks;
        start = end + 1;
    }
    return nullptr;
}

bool archive_tar_run(const char* const* argv, ByteBuffer* error) {
    CommandResult result;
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
        if (n == kEntryLimit) return false;
        argv.push_back(entries[n]);
    }
    if (n == 0) return false;
    argv.push_back(nullptr);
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
    if (!folders_opened(destination, 0)) {
        bytebuf_set_error(error, "Could not unpack the shared container.");
        return false;
    }
    return true;
}
