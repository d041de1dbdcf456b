// The staged payload of a bundled app: where it is, what it must hold, and its copy into the
// app folder.
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "daemon/app_bundled.h"
#include "daemon/app_bundled_internal.h"
#include "daemon/app_resources.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Asks ldd first: musl's version names itself, on standard error, which is why that stream is
// merged in. Any output without the name means another libc. Only when ldd prints nothing does the
// loader file decide, for example /lib/ld-musl-x86_64.so.1.
bool libc_is_musl(const char* machine) {
    bool printed = false, musl = false;
    if (FILE* pipe = popen("ldd --version 2>&1", "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            printed = true;
            if (std::strstr(line, "musl") || std::strstr(line, "Musl") || std::strstr(line, "MUSL"))
                musl = true;
        }
        pclose(pipe);
    }
    if (printed) return musl;
    std::string loader = std::string("/lib/ld-musl-") + machine + ".so.1";
    return access(loader.c_str(), F_OK) == 0;
}

// 1: a regular file; 0: missing or not a regular file; -1: could not inspect (error set).
int regular_file(const std::string& path, std::string& error) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one. ENOTDIR, where a
    // parent in the path is itself a file, is treated as missing.
    if (stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? 1 : 0;
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    error = "Failed to inspect " + path + ": " + strerror(errno);
    return -1;
}

// An optional tree: absent is fine; otherwise a real folder holding only files and folders.
bool optional_tree(const std::string& path, const char* what, std::string& found,
                   std::string& error) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused even when
    // it leads to a folder. An absent tree leaves found untouched, and an empty path later stands
    // for "none".
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = "Failed to inspect " + path + ": " + strerror(errno);
        return false;
    }
    std::string prefix =
        std::string(what) + " must be regular files and directories; unsupported resource at ";
    if (!S_ISDIR(st.st_mode)) {
        error = prefix + path + ".";
        return false;
    }
    std::string inner;
    if (!tree_check_plain(path.c_str(), inner)) {
        static const char web[] = "Web resources";
        // The check can word its error for web resources. When another tree is being checked, such
        // a text is replaced by one that names that tree and its top folder. The size less one
        // compares the 13 letters without the terminator.
        if (inner.compare(0, sizeof web - 1, web) == 0 && std::strcmp(what, web) != 0)
            inner = prefix + path + ".";
        error = inner;
        return false;
    }
    found = path;
    return true;
}

// Accepts 1 to 64 letters, digits and + - . _, so "1.4.0-rc2" passes and "1.4 beta" does not. The
// characters are unsigned because isalnum is undefined for negative values.
bool version_token(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// Only the first line counts. A missing file or an unacceptable line is no error: the version
// stays empty, and the copy step then removes the installed version file.
void read_version(const std::string& path, std::string& out) {
    std::ifstream file(path);
    std::string line;
    if (file && std::getline(file, line) && version_token(line)) out = line;
}

bool payload_root(const BundledAppEntry& app, const char* stage_root, BundledPayload& out,
                  std::string& error) {
    char path[PATH_TEXT_SIZE];
    // A null or empty stage root selects the app's own folder in the bundled-apps folder. The
    // choice also decides the wording of the error, since only a given root can be called staged.
    bool given = stage_root != nullptr && stage_root[0] != '\0';
    if (given) {
        path_expand_home(stage_root, path, sizeof path);
    } else {
        char folder[PATH_TEXT_SIZE];
        app_bundled_apps_dir(folder, sizeof folder);
        std::snprintf(path, sizeof path, "%s/%s", folder, app.bundle_name);
    }
    out.root = path;
    if (path_is_dir(path)) return true;
    error = given ? std::string("Staged ") + app.name + " payload is incomplete at " + path + "."
                  : std::string("Missing ") + app.name + " payload at " + path +
                        ". QuernHavenBackend must stage the app before requesting installation.";
    return false;
}

} // namespace

bool bundled_payload_find(const BundledAppEntry& app, const char* stage_root, BundledPayload& out,
                          std::string& error) {
    if (!payload_root(app, stage_root, out, error)) return false;
    char machine[MACHINE_ARCH_SIZE];
    if (!sys_machine_arch(machine, sizeof machine)) {
        error = "Unsupported machine architecture.";
        return false;
    }
    // On a musl x86_64 machine the executable is looked for under RemoteLinuxBinariesMusl/x86_64
    // in the payload.
    const char* binaries =
        libc_is_musl(machine) ? "RemoteLinuxBinariesMusl" : "RemoteLinuxBinaries";
    out.executable = out.root + "/" + binaries + "/" + machine + "/" + app.executable;
    int found = regular_file(out.executable, error);
    // For -1 regular_file has already written the error; only a plain absence, 0, is worded here.
    // The icon below follows the same rule.
    if (found <= 0) {
        if (found == 0)
            error = std::string("Missing ") + app.name + " binary for " + machine + " at " +
                    out.executable + ".";
        return false;
    }
    if (app.content_bundle != nullptr) {
        std::string base = out.root + "/bundles/" + app.content_bundle;
        out.archive_arm = base + ".bundle.macos-arm.aar";
        out.archive_x86 = base + ".bundle.macos-x86.aar";
        // Both archives are required whatever this machine's architecture is. The second is not
        // inspected when the first could not be, so the first error is kept.
        int arm = regular_file(out.archive_arm, error);
        int x86 = arm < 0 ? -1 : regular_file(out.archive_x86, error);
        if (arm < 0 || x86 < 0) return false;
        if (arm == 0 || x86 == 0) {
            error = std::string("Missing ") + app.name + " content archives under " + out.root +
                    "/bundles.";
            return false;
        }
    }
    out.icon = out.root + "/" + app.icon_file;
    found = regular_file(out.icon, error);
    if (found <= 0) {
        if (found == 0) error = std::string("Missing ") + app.name + " icon at " + out.icon + ".";
        return false;
    }
    if (!optional_tree(out.root + "/web", "Web resources", out.web, error) ||
        !optional_tree(out.root + "/helpers", "Container helpers", out.helpers, error))
        return false;
    read_version(out.root + "/version", out.version);
    return true;
}

// A system install is spread over /opt, /var/log and /var/lib, with the executable in a bin
// folder. A user install keeps everything but the socket in one app folder, so there state and
// folder are the same path.
void bundled_layout_make(const BundledAppEntry& app, bool system, BundledLayout& out) {
    char folder[PATH_TEXT_SIZE], socket[PATH_TEXT_SIZE];
    if (system)
        std::snprintf(folder, sizeof folder, "/opt/quernhaven/%s", app.app_id);
    else
        path_app_dir(app.app_id, folder, sizeof folder);
    out.folder = folder;
    out.executable = out.folder + (system ? "/bin/" : "/") + app.executable;
    out.bundles = out.folder + "/bundles";
    out.icon = out.folder + "/" + app.icon_file;
    out.version_file = out.folder + "/version";
    out.log = system ? std::string("/var/log/quernhaven/") + app.service_id + ".log"
                     : out.folder + "/backend.log";
    out.state = system ? std::string("/var/lib/quernhaven/apps/") + app.app_id : out.folder;
    path_app_runtime_dir(app.socket_name, system ? "system" : "user", socket, sizeof socket);
    out.socket_path = socket;
    // System files must be readable by other accounts, while a user install stays private to its
    // owner.
    out.exec_mode = system ? 0755 : 0700;
    out.file_mode = system ? 0644 : 0600;
}

// The folders of the layout must exist already. Each single file is replaced atomically, but the
// set is not: a failure part-way leaves the files copied so far in place.
bool bundled_payload_copy(const BundledAppEntry& app, const BundledPayload& payload,
                          const BundledLayout& layout, std::string& error) {
    if (!file_copy_atomic(payload.executable.c_str(), layout.executable.c_str(), layout.exec_mode,
                          error))
        return false;
    if (app.content_bundle != nullptr) {
        // The same archive names as in the payload, so the two suffixes must be kept equal to
        // those in bundled_payload_find.
        std::string base = layout.bundles + "/" + app.content_bundle;
        if (!file_copy_atomic(payload.archive_arm.c_str(), (base + ".bundle.macos-arm.aar").c_str(),
                              layout.file_mode, error) ||
            !file_copy_atomic(payload.archive_x86.c_str(), (base + ".bundle.macos-x86.aar").c_str(),
                              layout.file_mode, error))
            return false;
    }
    if (!file_copy_atomic(payload.icon.c_str(), layout.icon.c_str(), layout.file_mode, error) ||
        !tree_replace(payload.web.c_str(), (layout.folder + "/web").c_str(), layout.file_mode,
                      layout.exec_mode, error) ||
        !tree_replace(payload.helpers.c_str(), (layout.folder + "/helpers").c_str(),
                      layout.file_mode, layout.exec_mode, error))
        return false;
    if (payload.version.empty()) {
        // The result is ignored, since there may be no version file to delete.
        unlink(layout.version_file.c_str());
        return true;
    }
    // Reading the version stripped its line feed, so it is added again.
    std::string text = payload.version + "\n";
    if (file_write_atomic(layout.version_file.c_str(), text.data(), text.size(), layout.file_mode))
        return true;
    error = "Failed to write " + layout.version_file + ": " + strerror(errno);
    return false;
}
