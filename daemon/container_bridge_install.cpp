/*
 * Gives a socket inside a container a host socket whose path follows from the container id and the
 * in-container path alone, so a repeated call finds a relay that is already running. When there is
 * none, container_socket_relay_ensure works in a fixed order: the bridge is probed and if need be
 * installed, the private host folders are made, the socket is allowed inside the container, and
 * only then is a listening socket queued for the relay. Each step returns early on failure, so the
 * relay never starts for a container that was not prepared.
 */
#include "daemon/container_bridge_install.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/shell_quote.h"
#include "common/str_util.h"
#include "containers/container_error.h"
#include "daemon/container_host_linux.h"
#include "daemon/container_relay.h"
#include "daemon/docker_provider.h"
#include "daemon/quernssh_allowlist.h"
#include "daemon/runtime_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char* bridge_installed = "/usr/local/bin/quernhaven-socket-bridge";
constexpr const char* platform_script =
    "m=$(/bin/uname -m) || exit 1; case \"$m\" in aarch64|arm64) p=aarch64 ;; "
    "x86_64|amd64) p=x86_64 ;; *) exit 1 ;; esac; /usr/bin/printf '%s' \"$p\"";
// The && chain stops at the first failure, so the copy in /tmp is removed only after it was
// installed. The mode 0755 is set here and does not depend on the mode of the copied file.
constexpr const char* install_script =
    "install -d -m 0755 /usr/local/bin && install -m 0755 /tmp/quernhaven-socket-bridge "
    "/usr/local/bin/quernhaven-socket-bridge && rm -f /tmp/quernhaven-socket-bridge";

// Takes the running hash as an argument so that several inputs can be chained into one value. The
// product wraps modulo 2^64, as unsigned arithmetic does.
uint64_t fnv1a(uint64_t hash, const void* bytes, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; i++) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The output up to the first CR, LF, space or tab.
std::string first_word(const ByteBuffer& out, size_t limit) {
    std::string word;
    for (uint64_t i = 0; i < out.length && word.size() < limit; i++) {
        char c = static_cast<char>(out.data[i]);
        // Output that begins with a blank gives an empty word: bridge_install refuses it as a
        // platform, and container_allowlist_folder reads it as an unknown owner.
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') break;
        word += c;
    }
    return word;
}

std::string runtime_name(const ContainerRecord& record) {
    char buffer[container_runtime_name_size];
    return ctrhost_runtime_name_of(linux_container_host(), record, buffer);
}

// With require_banner the output must match the current banner, so an older bridge counts as
// missing, and the run's error text is dropped because the caller goes on to install. Without it,
// the result is that of the checked run, which also gets `error`.
bool bridge_version_ok(const ContainerRecord& record, bool require_banner, ByteBuffer* error) {
    const char* words[] = {bridge_installed, "--version", nullptr};
    CommandResult result;
    ByteBuffer ignored;
    if (!require_banner) return container_exec_root_checked(record, words, result, error);
    if (!container_exec_root(record, words, result, &ignored)) return false;
    return result.exit_status == 0 &&
           container_bridge_current(result.out.c_str(), result.out.length);
}

// Asks the container for its platform, copies the matching host binary in with the runtime's cp,
// and has root inside the container move it into place. For arm64 the script prints "aarch64", and
// the file is <bootstrap>/bin/aarch64/quernhaven-socket-bridge. The last step runs the installed
// file once, to show that it starts there.
bool bridge_install(const ContainerRecord& record, ByteBuffer* error) {
    const char* platform_words[] = {"/bin/sh", "-c", platform_script, nullptr};
    CommandResult platform;
    if (!container_exec_root_checked(record, platform_words, platform, error)) return false;
    std::string name = first_word(platform.out, 31);
    // The name comes from inside the container and becomes part of a host path, so a slash or ".."
    // must not lead out of the bin folder.
    if (name.empty() || name.find("..") != std::string::npos ||
        name.find('/') != std::string::npos) {
        bytebuf_set_error(error, "Quern Haven could not identify the container platform.");
        return false;
    }
    char* bootstrap = path_container_bootstrap_dir();
    std::string file =
        std::string(bootstrap ? bootstrap : "") + "/bin/" + name + "/quernhaven-socket-bridge";
    std::free(bootstrap);
    struct stat info {};
    // lstat does not follow a link, so a symbolic link in this place is refused like a missing
    // file.
    if (lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        bytebuf_set_error(error, "Quern Haven does not include a socket bridge for this container "
                                 "platform.");
        return false;
    }
    std::string target = runtime_name(record) + ":/tmp/quernhaven-socket-bridge";
    const char* copy[] = {"cp", file.c_str(), target.c_str(), nullptr};
    if (!runtime_run_quiet(docker_provider_descriptor(), copy, error)) return false;
    const char* install[] = {"/bin/sh", "-c", install_script, nullptr};
    CommandResult installed;
    if (!container_exec_root_checked(record, install, installed, error)) return false;
    return bridge_version_ok(record, false, error);
}

std::string socket_owner(const ContainerRecord& record, const char* path) {
    // The path is passed as the argument $1 and is not pasted into the script, so the shell never
    // parses it; "sh" only fills $0.
    const char* words[] = {"/bin/sh", "-c", "exec stat -c %u -- \"$1\"", "sh", path, nullptr};
    CommandResult result;
    ByteBuffer ignored;
    if (!container_exec_root(record, words, result, &ignored) || result.exit_status != 0) return "";
    return first_word(result.out, 31);
}

bool socket_allow(const ContainerRecord& record, const char* path, ByteBuffer* error) {
    // When stat fails the owner is "", which the folder choice treats like root. The path alone
    // then decides between the two allowlists.
    std::string owner = socket_owner(record, path);
    const char* folder = container_allowlist_folder(path, owner.c_str());
    std::string script = container_allow_script(folder, path);
    if (script.empty()) {
        bytebuf_set_error(error, "Out of memory.");
        return false;
    }
    const char* words[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    CommandResult result;
    return container_exec_root_checked(record, words, result, error);
}

// Polls up to 200 times with 5 ms pauses, so about one second plus the time of the probes. The
// check after the loop covers a relay that came up during the last pause.
bool wait_active(const std::string& host_path) {
    for (int i = 0; i < 200; i++) {
        if (relay_path_active(host_path.c_str())) return true;
        timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
    }
    return relay_path_active(host_path.c_str());
}

char* relay_start(const ContainerRecord& record, const char* socket_path,
                  const std::string& host_path, ByteBuffer* error) {
    int fd = container_relay_listen(host_path);
    RelayRequest request;
    request.kind = relay_request_open;
    request.descriptor = &docker_provider_descriptor();
    request.container_id = record.id;
    request.runtime_name = runtime_name(record);
    request.socket_path = socket_path;
    request.host_path = host_path;
    request.listen_fd = fd;
    // A refused request leaves the descriptor with this function, which closes it and removes the
    // socket file. With a negative fd nothing is queued, and container_relay_listen has left no
    // descriptor to close.
    if (fd < 0 || !relay_request_queue(std::move(request))) {
        if (fd >= 0) {
            close(fd);
            unlink(host_path.c_str());
        }
        bytebuf_set_error(error, "%s", bridge_relay_failed);
        return nullptr;
    }
    // The queued request carries the descriptor by now, so a timeout closes nothing here.
    if (!wait_active(host_path)) {
        bytebuf_set_error(error, "%s", bridge_relay_failed);
        return nullptr;
    }
    // The host path enters the host's allowlist only after the relay was seen active on it.
    sshpub_allowlist_add_logged(host_path);
    return str_dup(host_path.c_str());
}

} // namespace

std::string container_relay_folder(const char* container_id) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR counts as unset. For user 1000 and an id starting with
    // "0123456789ab" the folder is then /run/user/1000/quernhaven-relays/01234567.
    std::string base = runtime && *runtime ? runtime : "/run/user/" + std::to_string(getuid());
    std::string id = container_id ? container_id : "";
    return base + "/quernhaven-relays/" + id.substr(0, 8);
}

std::string container_relay_host_path(const char* container_id, const char* socket_path) {
    const char* id = container_id ? container_id : "";
    const char* path = socket_path ? socket_path : "";
    // The id's terminating zero is hashed too and separates the two texts: without it, "ab" with
    // "c" and "a" with "bc" would give the same hash.
    uint64_t hash = fnv1a(0xcbf29ce484222325ull, id, std::strlen(id) + 1);
    hash = fnv1a(hash, path, std::strlen(path));
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.sock", static_cast<unsigned long long>(hash));
    return container_relay_folder(container_id) + name;
}

bool container_socket_path_ok(const char* path) {
    if (!path || path[0] != '/') return false;
    size_t n = std::strlen(path);
    // The comparison with >= keeps one byte of sun_path for the terminator.
    if (n >= sizeof(sockaddr_un{}.sun_path)) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7f || c == '#') return false;
    }
    return true;
}

// Root's own allowlist is chosen only when both conditions hold: "/run/user/0/x" owned by "1000"
// still goes to /etc/quernssh. The 12 compared characters include the last slash, so
// "/run/user/01/x" does not match.
const char* container_allowlist_folder(const char* socket_path, const char* owner) {
    bool under_root = socket_path && std::strncmp(socket_path, "/run/user/0/", 12) == 0;
    bool root_owned = !owner || !*owner || std::strcmp(owner, "0") == 0;
    return under_root && root_owned ? "/root/.config/quernssh" : "/etc/quernssh";
}

// grep -Fx compares whole lines as plain text: dots are no wildcards, and a line "/a.sock.old"
// does not count as "/a.sock". Folder, file and socket path are quoted as shell words. One failed
// append ends the chain and gives an empty string, which socket_allow reports as an error.
std::string container_allow_script(const char* folder, const char* socket_path) {
    std::string file = std::string(folder) + "/http-unix.allow";
    ByteBuffer text;
    bool ok = bytebuf_append_str(text, "set -e; mkdir -p ") &&
              bytebuf_append_shell_word(text, folder) && bytebuf_append_str(text, "; touch ") &&
              bytebuf_append_shell_word(text, file.c_str()) &&
              bytebuf_append_str(text, "; if ! grep -Fxq -- ") &&
              bytebuf_append_shell_word(text, socket_path) && bytebuf_append_str(text, " ") &&
              bytebuf_append_shell_word(text, file.c_str()) &&
              bytebuf_append_str(text, "; then printf '%s\\n' ") &&
              bytebuf_append_shell_word(text, socket_path) && bytebuf_append_str(text, " >> ") &&
              bytebuf_append_shell_word(text, file.c_str()) &&
              bytebuf_append_str(text, "; fi; chmod 0600 ") &&
              bytebuf_append_shell_word(text, file.c_str());
    return ok ? std::string(text.c_str(), text.length) : std::string();
}

// Trailing blanks are ignored and the rest must equal the banner, so "quernhaven-socket-bridge
// 1\n" passes and "quernhaven-socket-bridge 10" does not. The lengths are compared first, which
// keeps memcmp within both texts.
bool container_bridge_current(const char* output, size_t length) {
    while (length > 0 && (output[length - 1] == ' ' || output[length - 1] == '\t' ||
                          output[length - 1] == '\r' || output[length - 1] == '\n'))
        length--;
    return length == std::strlen(bridge_banner) && std::memcmp(output, bridge_banner, length) == 0;
}

int container_relay_listen(const std::string& host_path) {
    sockaddr_un address{};
    if (host_path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, host_path.c_str(), host_path.size() + 1);
    // bind fails with EADDRINUSE while any file has this name, so a leftover socket file has to go
    // first. container_socket_relay_ensure gets here only after it found no active relay on the
    // path.
    unlink(host_path.c_str());
    // The socket's mode before bind becomes the file's: no umask change in a threaded daemon.
    bool ok = fchmod(fd, 0600) == 0 &&
              bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              chmod(host_path.c_str(), 0600) == 0 && listen(fd, 64) == 0;
    if (!ok) {
        // close and unlink may overwrite errno, and the caller is to see the error of the step
        // that failed.
        int saved = errno;
        close(fd);
        unlink(host_path.c_str());
        errno = saved;
        return -1;
    }
    return fd;
}

char* container_socket_relay_ensure(const ContainerRecord& record, const char* socket_path,
                                    ByteBuffer* error) {
    if (!container_socket_path_ok(socket_path)) {
        bytebuf_set_error(error, "%s", bridge_path_refused);
        return nullptr;
    }
    std::string host_path = container_relay_host_path(record.id, socket_path);
    std::string folder = container_relay_folder(record.id);
    // An active relay is reused without touching the container. The allowlist call is repeated
    // here, so the entry does not depend on the call that started the relay.
    if (relay_path_active(host_path.c_str())) {
        sshpub_allowlist_add_logged(host_path);
        return str_dup(host_path.c_str());
    }
    if (!bridge_version_ok(record, true, nullptr) && !bridge_install(record, error)) return nullptr;
    // The parent is the quernhaven-relays folder shared by the containers. chmod sets 0700 on both
    // levels, also when they existed before with another mode.
    std::string parent = folder.substr(0, folder.rfind('/'));
    if (!path_mkdir_all(folder.c_str()) || chmod(parent.c_str(), 0700) != 0 ||
        chmod(folder.c_str(), 0700) != 0)
        return nullptr;
    if (!socket_allow(record, socket_path, error)) return nullptr;
    return relay_start(record, socket_path, host_path, error);
}
