/*
 * Builds the text of the host's endpoint list from the registry model and the user-given names,
 * and replaces the published file when its bytes differ. One publishing entry opens the registry
 * itself, the other takes a model that is already loaded; from there the path is shared: read the
 * names, build the text, check its size, prepare the folder, compare, write. The two notification
 * functions sit on top: on a request worker thread they only signal the change, elsewhere they
 * publish first and bump the generation second, so that a woken long-poll comes after the attempt
 * to publish.
 */
#include "daemon/quernssh_endpoints.h"

#include "common/daemon_paths.h"
#include "common/endpoint_names.h"
#include "common/file_util.h"
#include "common/home_layout.h"
#include "common/registry_store.h"
#include "common/str_util.h"
#include "common/sys_calls.h"
#include "common/unique_fd.h"
#include "daemon/api_worker.h"
#include "daemon/backend_status.h"
#include "daemon/daemon_settings.h"
#include "daemon/quernssh_allowlist.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Only the folder is resolved, so the registry file itself need not exist yet. A folder that
// cannot be resolved gives an empty text, which the caller must not take for a match.
std::string resolved_folder(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path_folder_of(path).c_str(), resolved)) return {};
    return resolved;
}

// Only the default registry is published: "<state folder>/registry.qrwa", as the same text or
// as the same file name in a folder that resolves to the same place.
bool is_default_registry(const std::string& registry) {
    char state[PATH_TEXT_SIZE];
    path_state_dir(state, sizeof state);
    std::string expected = std::string(state) + "/registry.qrwa";
    if (registry == expected) return true;
    // For a bare "registry.qrwa" rfind finds no slash and returns npos; adding 1 wraps to 0, so
    // the whole text is compared as the file name.
    if (registry.substr(registry.rfind('/') + 1) != "registry.qrwa") return false;
    std::string a = resolved_folder(registry), b = resolved_folder(expected);
    // Two folders that both fail to resolve would compare equal as empty texts, hence the test on
    // `a`.
    return !a.empty() && a == b;
}

// A backend with a systemd unit, a property list or a service file is published only while its
// service runs or its socket listens, as the unit-state table or the internal manager says.
bool backend_may_publish(RegistryModel& model, const FrontendRow& frontend) {
    BackendRow* backend = registry_backend_find(&model, frontend.service_id.c_str());
    // A frontend whose backend has no row has no service state to ask for, so it is published.
    if (!backend) return true;
    bool managed = !backend->unit_name.empty() || !backend->unit_path.empty();
    if (!managed) return true;
    char scope[BACKEND_SCOPE_SIZE], status[BACKEND_STATUS_SIZE];
    app_backend_status(*backend, geteuid() == 0 ? "system" : "user", scope, status);
    return std::strcmp(status, "running") == 0 || std::strcmp(status, "available") == 0;
}

// The user-given name of a frontend, else its registered display name.
const std::string& endpoint_name(const LayoutNames& names, const FrontendRow& frontend,
                                 const std::string& scope) {
    // The result is a reference into `names` or `frontend`, so both must outlive its use. Without
    // names, or with an id missing, no key is built.
    if (names.count == 0 || frontend.service_id.empty() || frontend.frontend_id.empty())
        return frontend.display_name;
    std::string key;
    layout_key_host_endpoint(key, scope, frontend.service_id, frontend.frontend_id);
    // `keys` and `values` run in parallel: the index of the matching key is the index of its name.
    // The first match wins.
    for (size_t i = 0; i < names.count; ++i) {
        if (names.keys[i] == key) return names.values[i];
    }
    return frontend.display_name;
}

std::string endpoints_text(RegistryModel& model, const LayoutNames& names) {
    std::string scope = user_is_root() ? "system" : "user";
    std::string text;
    endpoint_names_begin(text);
    for (const FrontendRow& frontend : model.frontends) {
        if (!backend_may_publish(model, frontend)) continue;
        const std::string& name = endpoint_name(names, frontend, scope);
        // A socket path takes precedence over a port. A frontend with neither, such as one with
        // port 0, gets no entry.
        if (!frontend.socket_path.empty())
            endpoint_names_add_unix(text, frontend.socket_path, "", name);
        else if (frontend.port > 0)
            endpoint_names_add_tcp_endpoint(text, frontend.host, frontend.port, "", name);
    }
    return text;
}

// A file that cannot be read counts as different, so the caller writes a new one. The lengths are
// compared first, which keeps memcmp within both buffers.
bool file_holds(const std::string& path, const std::string& text) {
    ByteBuffer current;
    if (!file_read_all_no_links(path.c_str(), endpoint_names_max, current)) return false;
    return current.length == text.size() &&
           std::memcmp(current.c_str(), text.data(), text.size()) == 0;
}

bool write_names(const std::string& folder, const std::string& text, bool system,
                 std::string& error) {
    UniqueFd fd;
    std::string name;
    // The temporary file lies in the destination folder because rename replaces a file in one step
    // only within a file system. The system scope's file is readable by other users, a user's only
    // by its owner.
    if (!file_temp_create(folder + "/.quernhaven-XXXXXX", system ? 0644 : 0600, fd, name)) {
        error = errno_text(errno);
        return false;
    }
    bool ok = sys_calls_write_all(fd.get(), text.data(), text.size());
    // release() hands the descriptor over so that UniqueFd does not close it a second time. The
    // close stands left of `ok` in the expression so that it also runs after a failed write.
    ok = sys_calls.close(fd.release()) == 0 && ok;
    // The rename comes only after a complete write and a successful close, so readers find the old
    // file or the whole new one.
    ok = ok && sys_calls.rename(name.c_str(), (folder + "/quernhaven").c_str()) == 0;
    if (!ok) {
        error = errno_text(errno);
        sys_calls.unlink(name.c_str());
    }
    return ok;
}

} // namespace

std::string sshpub_endpoints_dir() {
    AllowlistScope scope = user_is_root() ? AllowlistScope::System : AllowlistScope::User;
    return path_folder_of(sshpub_allowlist_path(scope)) + "/endpoints.d";
}

void sshpub_endpoints_publish_host() {
    // The model version makes the same check; made here, it spares opening a registry that would
    // not be published.
    if (!is_default_registry(daemon_settings().user_registry)) return;
    RegistryModel model;
    std::string error;
    if (!registry_open_user(model, error)) return;
    sshpub_endpoints_publish_model(model);
}

void sshpub_endpoints_publish_model(RegistryModel& model) {
    if (!is_default_registry(daemon_settings().user_registry)) return;
    LayoutNames names;
    sshpub_read_endpoint_names(names);
    std::string text = endpoints_text(model, names);
    std::string error;
    // A text that does not fit leaves the folder and the old file as they are.
    if (!endpoint_names_fits(text)) return;
    bool system = user_is_root();
    std::string folder = sshpub_endpoints_dir();
    if (!path_is_dir(folder.c_str())) path_mkdir_all(folder.c_str());
    // The mode that mkdir gives depends on the umask, so it is set explicitly. This comes before
    // the comparison below, so the folder's mode is corrected even when the text is unchanged; a
    // failure is reported but does not stop the publishing.
    if (system && ::chmod(folder.c_str(), 0755) != 0) {
        std::fprintf(stderr, "Could not make system endpoint names readable: %s\n",
                     errno_text(errno).c_str());
    }
    if (file_holds(folder + "/quernhaven", text)) return;
    if (!write_names(folder, text, system, error))
        std::fprintf(stderr, "Could not publish QuernSSH endpoint names: %s\n", error.c_str());
}

void sshpub_read_endpoint_names(LayoutNames& names) {
    layout_names_free(names);
    std::string path = daemon_settings().user_registry + ".layout";
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the S_ISREG
    // test below then turns away anything but a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno != ENOENT)
            std::fprintf(stderr, "Could not read endpoint names from %s: %s\n", path.c_str(),
                         errno_text(errno).c_str());
        return;
    }
    struct stat st {};
    std::string bytes;
    bool readable = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                    uint64_t(st.st_size) <= LAYOUT_RECORD_MAX;
    // A signal repeats the read, a result of 0 ends it well and an error ends it badly. The size
    // is tested again after each chunk because the file can grow after fstat.
    for (char chunk[65536]; readable;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            readable = n == 0;
            break;
        }
        bytes.append(chunk, size_t(n));
        readable = bytes.size() <= LAYOUT_RECORD_MAX;
    }
    if (!readable ||
        !layout_validate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &names)) {
        // Whatever validation had stored by then is dropped, so callers get the full set of names
        // or none.
        layout_names_free(names);
        std::fprintf(stderr, "Could not read endpoint names from %s; using registered names.\n",
                     path.c_str());
    }
}

// A request worker leaves the publishing to the reactor, which does it before it sends the
// worker's answer: the publisher reads unit states that only the reactor polls.
void app_notify_changed() {
    if (api_worker_thread_current()) {
        daemon_endpoints_changed();
        return;
    }
    sshpub_endpoints_publish_host();
    api_bump_generation();
}

void app_notify_saved(RegistryModel& saved) {
    if (api_worker_thread_current()) {
        daemon_endpoints_changed();
        return;
    }
    sshpub_endpoints_publish_model(saved);
    api_bump_generation();
}

void layout_key_host_endpoint(std::string& out, const std::string& scope,
                              const std::string& backend, const std::string& frontend) {
    out.clear();
    // With the scope "user", the backend "web" and the frontend "web:main" the key is
    // "4:host4:user3:web8:web:main". The lengths keep neighbouring parts apart: "a" with "bc" and
    // "ab" with "c" give different keys.
    layout_key_append_part(out, "host");
    layout_key_append_part(out, scope.c_str());
    layout_key_append_part(out, backend.c_str());
    layout_key_append_part(out, frontend.c_str());
}
