// Installing root support: the inputs are resolved, the script is written to a private
// temporary file and run as root; the file goes away in every case once it exists.
#include "daemon/root_support.h"

#include "common/daemon_paths.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns the temporary file, so each return of the installer closes and deletes it. mkstemp replaces
// the X characters in place, hence a writable array; the 43 characters and the NUL fit its 64
// bytes. `created` is separate from `fd` because the descriptor is closed before the script runs,
// while the file must still be deleted afterwards.
struct TempScript {
    char path[64] = "/tmp/quernhavend-root-helper-install-XXXXXX";
    int fd = -1;
    bool created = false;
    ~TempScript() {
        if (fd >= 0) close(fd);
        if (created) unlink(path);
    }
};

// With size 0 nothing is written, so the message may then be null. A longer text is cut to size -
// 1 characters and still terminated.
void set_message(char* message, size_t size, const std::string& text) {
    if (size) std::snprintf(message, size, "%s", text.c_str());
}

// stat follows links, so a link to an executable file counts. The regular-file test is needed
// because a folder can pass the X_OK check too.
bool executable(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string user_daemon_folder() {
    if (user_is_root()) return "/opt/quernhaven/libexec";
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    return std::string(home) + "/quernhavend";
}

// The places below the product home, bin/quernctl here and quernhavend/ above, are also spelled
// out in the script's detach_shared_binary_users, so a change of layout has to be made in both.
std::string user_quernctl() {
    if (user_is_root()) return "/opt/quernhaven/bin/quernctl";
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    return std::string(home) + "/bin/quernctl";
}

// Cuts the text at each slash in turn: /a/b makes /a, then /a/b. Starting at index 1 skips the
// leading slash, and the added NUL at index path.size() triggers the last folder. Existing folders
// are fine. An empty path fails in the final stat.
bool make_folders(const std::string& path) {
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back(0);
    for (size_t i = 1; i <= path.size(); i++) {
        if (buffer[i] != '/' && buffer[i] != 0) continue;
        char saved = buffer[i];
        buffer[i] = 0;
        if (mkdir(buffer.data(), 0755) != 0 && errno != EEXIST) return false;
        buffer[i] = saved;
    }
    // EEXIST is also reported for a plain file, so the last component is checked to be a folder.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// /opt/quernhaven/bin/quernctl gives /opt/quernhaven/bin; /x, and a name without a slash, give /.
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The running daemon, or the user's own copy when the running file was replaced on disk.
bool resolve_daemon(std::string& daemon, std::string& error) {
    char self[PATH_TEXT_SIZE];
    if (!path_self_exe(self, sizeof self)) {
        error = "Could not resolve quernhavend executable path.";
        return false;
    }
    daemon = self;
    // Linux adds " (deleted)" to the link of a running file that was removed or replaced, so that
    // text no longer names a file to install.
    if (daemon.find(" (deleted)") != std::string::npos || !executable(daemon)) {
        std::string copy = user_daemon_folder() + "/quernhavend";
        if (executable(copy)) daemon = copy;
    }
    return true;
}

bool resolve_inputs(RootSupportInputs& in, const char* daemon, std::string& error) {
    if (daemon)
        in.daemon_executable = daemon;
    else if (!resolve_daemon(in.daemon_executable, error))
        return false;
    // The entry is storage of the C library that a later lookup may overwrite, so the name is
    // copied at once.
    struct passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_name || !*entry->pw_name) {
        error = "Could not resolve current user name.";
        return false;
    }
    in.user_name = entry->pw_name;
    in.uid = getuid();
    in.gid = getgid();
    in.user_quernctl = user_quernctl();
    in.user_version_file = user_daemon_folder() + "/version";
    in.public_base_url = daemon_settings().public_base_url;
    return true;
}

bool prepare_paths(const RootSupportInputs& in, std::string& error) {
    if (!executable(in.user_quernctl)) {
        error = "Could not find user quernctl at " + in.user_quernctl + ".";
        return false;
    }
    char install[PATH_TEXT_SIZE];
    path_install_dir(install, sizeof install);
    // Made by this process before the script runs, so new folders belong to the installing user
    // and not to root.
    if (!make_folders(install) || !make_folders(user_daemon_folder()) ||
        !make_folders(parent_of(in.user_quernctl))) {
        error = "Could not prepare user Quern Haven executable paths.";
        return false;
    }
    return true;
}

// write may take only part of the text, so the loop goes on from what is done. An interrupted call
// is repeated; a result of 0 counts as failure, which keeps the loop from running forever.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool priv_install_root_support(const char* password, bool* password_required, char* message,
                               size_t message_size) {
    return priv_install_root_support_from(nullptr, password, password_required, message,
                                          message_size);
}

bool priv_install_root_support_from(const char* daemon_executable, const char* password,
                                    bool* password_required, char* message, size_t message_size) {
    // Both outputs are reset first, so an early return leaves no values of an earlier call.
    if (password_required) *password_required = false;
    set_message(message, message_size, "");
    RootSupportInputs in;
    std::string error, script;
    if (!resolve_inputs(in, daemon_executable, error)) {
        set_message(message, message_size, error);
        return false;
    }
    TempScript file;
    file.fd = mkstemp(file.path);
    file.created = file.fd >= 0;
    if (file.fd < 0) {
        set_message(message, message_size,
                    std::string("Failed to create root helper install script: ") +
                        std::strerror(errno));
        return false;
    }
    if (!prepare_paths(in, error) || !root_support_script(in, script, error)) {
        set_message(message, message_size, error);
        return false;
    }
    // mkstemp creates the file with mode 0600. The execute bit is added, for the owner only, once
    // the whole text is written.
    if (!write_all(file.fd, script) || fchmod(file.fd, 0700) != 0) {
        set_message(message, message_size,
                    std::string("Failed to write root helper install script: ") +
                        std::strerror(errno));
        return false;
    }
    // Linux refuses to execute a file that is still open for writing. The -1 keeps the destructor
    // from closing the same number again, which may belong to another file by then.
    close(file.fd);
    file.fd = -1;
    bool ok = priv_run_script(file.path, password, password_required, message, message_size);
    if (ok) set_message(message, message_size, "Root Quern Haven support installed.");
    return ok;
}
