/*
 * Gives a container provider two sets of files: the build folder for its support image and the
 * helper programs of installed apps. The support folder is rebuilt from the bootstrap folder on
 * first need, and its paths and file list then stay in the RuntimeProviderContext for later calls.
 * Helpers are gathered from two roots, after which the target folder is emptied and each helper is
 * written below the digest of its content. The walks read folders through folder_entries and check
 * what they meet with lstat, so an entry that is a symbolic link is passed over.
 */
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/hash.h"
#include "common/str_util.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_image_build.h"
#include "daemon/container_host_linux.h"
#include "daemon/docker_provider.h"
#include "daemon/runtime_commands.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

RuntimeProviderContext* ctx(void* context) {
    return static_cast<RuntimeProviderContext*>(context);
}

// Closes the directory stream on every way out of a scope. unique_ptr does not call its deleter
// for null, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in a folder except "." and "..", sorted.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    DirPtr dir(opendir(folder.c_str()));
    // A folder that cannot be opened counts as empty, which lets the scans below try optional
    // folders without testing for them first.
    if (!dir) return names;
    while (dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    // readdir gives names in no defined order; sorting makes the support file list, and the choice
    // between duplicate helpers, the same on every run.
    std::sort(names.begin(), names.end());
    return names;
}

// Collects paths relative to the starting folder, with `prefix` holding the part already walked:
// for "bin/quernctl" the nested call gets prefix "bin" and adds "bin/quernctl". Links, sockets and
// devices are left out.
void regular_files(const std::string& folder, const std::string& prefix, int depth,
                   std::vector<std::string>& out) {
    // Ends the recursion on very deep trees. prepare_support starts at depth 1, so files up to 15
    // folders below the top are listed and deeper ones are not.
    if (depth > 16) return;
    for (const std::string& name : folder_entries(folder)) {
        std::string path = folder + "/" + name;
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode))
            out.push_back(relative);
        else if (S_ISDIR(info.st_mode))
            regular_files(path, relative, depth + 1, out);
    }
}

bool make_private_folder(const std::string& path) {
    // The explicit chmod makes the mode independent of the umask and of the mode the folder had
    // before.
    return path_mkdir_all(path.c_str()) && chmod(path.c_str(), 0700) == 0;
}

// Copies the bootstrap into a fresh support folder; false at the first failure.
bool copy_bootstrap(const std::string& bootstrap, const std::string& platform,
                    const std::string& support) {
    ByteBuffer error;
    const ContainerHost& host = linux_container_host();
    // The old folder goes first, so a file that is no longer in the bootstrap cannot stay behind
    // and be listed with the new ones.
    if (!path_remove_tree(support.c_str()) || !path_mkdir_all((support + "/bin").c_str()))
        return false;
    // The platform part is dropped on the way: "bin/<platform>/quernctl" in the bootstrap becomes
    // "bin/quernctl" in the support folder.
    for (const char* program : {"quernhavend", "quernctl", "quernhaven-socket-bridge"}) {
        std::string from = bootstrap + "/bin/" + platform + "/" + program;
        if (!host.ctrhost_tree_copy(nullptr, from.c_str(), (support + "/bin/" + program).c_str(),
                                    &error))
            return false;
    }
    for (const char* name : {"Dockerfile", "quernhaven-container-init", "share"}) {
        if (!host.ctrhost_tree_copy(nullptr, (bootstrap + "/" + name).c_str(),
                                    (support + "/" + name).c_str(), &error))
            return false;
    }
    return true;
}

// Builds the support folder and fills the support fields of the context. The bootstrap is checked
// before copy_bootstrap runs, because that call begins by deleting the previous support folder; a
// missing bootstrap therefore leaves the old folder in place.
bool prepare_support(RuntimeProviderContext& context) {
    std::string home = container_home_folder();
    const char* platform = docker_engine_platform(context);
    char* bootstrap_text = path_container_bootstrap_dir();
    // Copied and freed at once, so the early returns below have nothing to release. A null result
    // becomes an empty text, which is refused further down.
    std::string bootstrap = bootstrap_text ? bootstrap_text : "";
    std::free(bootstrap_text);
    std::string containers = home + "/containers";
    if (!make_private_folder(containers) || !path_mkdir_all((containers + "/Support").c_str()))
        return false;
    if (!platform || bootstrap.empty()) return false;
    struct stat info {};
    if (lstat((bootstrap + "/Dockerfile").c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (!path_is_dir((bootstrap + "/bin/" + platform).c_str())) return false;
    std::string support = containers + "/Support/docker";
    if (!copy_bootstrap(bootstrap, platform, support)) return false;
    std::vector<std::string> files;
    regular_files(support, "", 1, files);
    // One slot more than there are files: the list ends with a null pointer, and the allocation is
    // never of size zero.
    char** list = static_cast<char**>(std::calloc(files.size() + 1, sizeof(char*)));
    if (!list) return false;
    for (size_t i = 0; i < files.size(); i++) {
        list[i] = str_dup(files[i].c_str());
        if (!list[i]) {
            str_array_free(list, files.size());
            return false;
        }
    }
    context.support_folder = str_dup(support.c_str());
    // This Dockerfile lies beside the "docker" folder and not in it, so writing it later does not
    // change the files listed above.
    context.support_dockerfile = str_dup((containers + "/Support/docker.Dockerfile").c_str());
    context.support_files = list;
    context.support_file_count = files.size();
    return context.support_folder && context.support_dockerfile;
}

} // namespace

bool provider_support_resources_linux(void* context, SupportResources* out) {
    RuntimeProviderContext& c = *ctx(context);
    // A context that already has a support folder skips the rebuild, so later bootstrap changes
    // are not picked up through the same context.
    if (!c.support_folder && !prepare_support(c)) return false;
    if (!c.support_folder || !c.support_dockerfile || !out) return false;
    // The Dockerfile path is where the support-image step writes the final Dockerfile: it need
    // not exist yet, only the folder must.
    if (!path_is_dir(c.support_folder)) return false;
    out->folder = c.support_folder;
    out->dockerfile_path = c.support_dockerfile;
    out->file_names.assign(c.support_files, c.support_files + c.support_file_count);
    return true;
}

bool docker_support_digest(const SupportResources& resources, char out[65]) {
    return container_support_digest(nullptr, resources, out);
}

bool docker_support_image_ensure(const RuntimeProvider& provider, bool& built, ByteBuffer* output) {
    return container_support_image_ensure(provider, built, output);
}

namespace {

// One helper found by the scans: `app` and `name` together identify it, `path` is where its
// content will be read.
struct HelperFile {
    std::string app, name, path;
};

// The first find of an app and name wins and later ones are ignored, so the order in which the
// callers scan folders is the order of precedence.
void scan_helper_folder(const std::string& app, const std::string& folder,
                        std::vector<HelperFile>& found) {
    for (const std::string& name : folder_entries(folder)) {
        std::string path = folder + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        bool known = false;
        for (const HelperFile& file : found)
            known = known || (file.app == app && file.name == name);
        if (!known) found.push_back({app, name, path});
    }
}

// Only real folders are entered, so "." and ".." and links cannot lead outside the roots.
bool is_real_folder(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Looks at an app's own helpers folder before its ".app" bundles, so "tool" in
// "<app>/helpers/<platform>" hides a "tool" inside a bundle of the same app.
void scan_root(const std::string& root, const std::string& platform,
               std::vector<HelperFile>& found) {
    for (const std::string& app : folder_entries(root)) {
        std::string app_folder = root + "/" + app;
        if (!is_real_folder(app_folder)) continue;
        scan_helper_folder(app, app_folder + "/helpers/" + platform, found);
        for (const std::string& entry : folder_entries(app_folder)) {
            // The size test keeps the compare offset from wrapping below zero, and also skips an
            // entry named just ".app".
            if (entry.size() <= 4 || entry.compare(entry.size() - 4, 4, ".app") != 0) continue;
            if (!is_real_folder(app_folder + "/" + entry)) continue;
            scan_helper_folder(
                app, app_folder + "/" + entry + "/Contents/Resources/helpers/" + platform, found);
        }
    }
}

} // namespace

// Writes each helper to "<helpers_folder>/<app>/<digest>/<name>". True means at least one file was
// written; finding no helper at all gives false. A limited provider or an unknown platform is
// refused before anything is deleted.
bool provider_prepare_helpers_linux(void* context, const char* helpers_folder) {
    RuntimeProviderContext& c = *ctx(context);
    if (c.descriptor->limited || !helpers_folder) return false;
    const char* engine = docker_engine_platform(c);
    if (!engine) return false;
    std::string platform = std::string("linux-") + engine;
    std::vector<HelperFile> found;
    // The home folder is scanned first, so a helper there takes precedence over one of the same
    // app and name under /opt/quernhaven.
    scan_root(container_home_folder() + "/apps", platform, found);
    scan_root("/opt/quernhaven", platform, found);
    if (!path_remove_tree(helpers_folder)) return false;
    bool written = false;
    for (const HelperFile& file : found) {
        // A helper that cannot be read within the limit, hashed or written is skipped, and the
        // others still go through.
        ByteBuffer content;
        char digest[65];
        if (!file_read_all_no_links(file.path.c_str(), provider_text_limit, content) ||
            !sha256_hex(content.data, content.length, digest))
            continue;
        // With the digest in the path, changed content gets a new path while unchanged content
        // keeps the same one from run to run.
        std::string target = std::string(helpers_folder) + "/" + file.app + "/" + digest;
        if (!path_mkdir_all(target.c_str())) continue;
        target += "/" + file.name;
        if (file_write_atomic(target.c_str(), content.data, content.length, 0755)) written = true;
    }
    return written;
}
