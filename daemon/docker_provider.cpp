/*
 * Supplies the Linux side of a container runtime: a table of functions with which the engine runs
 * the runtime's command line, handles files, stores configurations and makes identifiers. Opening
 * a provider allocates a context and fills the table; the engine hands that context back on each
 * call, and closing frees it. Commands go through docker_provider_run, which needs the context,
 * while the small file and storage functions ignore it. A separate check tells whether a path
 * overlaps the daemon's own folders, and the build progress callback is shared by the whole
 * process.
 */
#include "daemon/docker_provider.h"

#include "common/clock.h"
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/qrwv.h"
#include "common/registry_store.h"
#include "common/str_util.h"
#include "containers/container_configuration.h"
#include "containers/container_error.h"
#include "containers/container_record.h"
#include "containers/container_registration.h"
#include "daemon/container_daemon_call.h"
#include "daemon/container_host_linux.h"
#include "daemon/daemon_settings.h"
#include "daemon/registry_resources.h"
#include "daemon/runtime_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Takes QUERNHAVEN_HOME as the folder itself, but appends "/.local/state/quernhaven" to a home
// directory. An empty variable counts as unset; without HOME the password database is asked, and
// "/tmp" is the last resort.
std::string container_home_folder() {
    const char* chosen = std::getenv("QUERNHAVEN_HOME");
    if (chosen && *chosen) {
        char expanded[PATH_TEXT_SIZE];
        path_expand_home(chosen, expanded, sizeof expanded);
        return expanded;
    }
    const char* home = std::getenv("HOME");
    std::string base = home ? home : "";
    if (base.empty()) {
        const passwd* entry = getpwuid(getuid());
        base = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/tmp";
    }
    return base + "/.local/state/quernhaven";
}

namespace {

// The whole path resolved; else its parent resolved and the last component; else as given.
std::string canonical_or_given(const std::string& path) {
    // realpath resolves symbolic links but fails when the path does not exist. With a null buffer
    // it allocates the result, which is freed once copied.
    if (char* whole = realpath(path.c_str(), nullptr)) {
        std::string text = whole;
        std::free(whole);
        return text;
    }
    size_t slash = path.find_last_of('/');
    // For a name directly under the root, such as "/new", the parent text would be empty and
    // realpath would fail on it, so the path is returned as given.
    if (slash == std::string::npos || slash == 0) return path;
    if (char* parent = realpath(path.substr(0, slash).c_str(), nullptr)) {
        // A file that does not exist yet still gets its real folder: if "/run/x" links to
        // "/data/x", "/run/x/new" becomes "/data/x/new".
        std::string text = std::string(parent) + path.substr(slash);
        std::free(parent);
        return text;
    }
    return path;
}

} // namespace

// Adds at most one registry folder, one socket path and two environment folders, so four slots are
// enough. A new source needs larger arrays here and in the callers.
size_t own_folders_list(char out[4][own_folder_size]) {
    std::string folders[4];
    size_t count = 0;
    std::string registry = registry_user_path();
    size_t slash = registry.find_last_of('/');
    if (slash != std::string::npos && slash > 0) folders[count++] = registry.substr(0, slash);
    const std::string& socket = daemon_settings().api_socket_path;
    // The socket's own path is listed, not the folder that holds it.
    if (!socket.empty()) folders[count++] = socket;
    for (const char* name : {"XDG_RUNTIME_DIR", "QUERNHAVEN_HOME"}) {
        const char* value = std::getenv(name);
        // Only absolute values are taken. A QUERNHAVEN_HOME that needs expanding is covered by the
        // overlap check, which also tests container_home_folder.
        if (value && value[0] == '/') folders[count++] = value;
    }
    for (size_t i = 0; i < count; i++)
        std::snprintf(out[i], own_folder_size, "%s", canonical_or_given(folders[i]).c_str());
    return count;
}

namespace {

RuntimeProviderContext* ctx(void* context) {
    return static_cast<RuntimeProviderContext*>(context);
}

// Null until it is set, in which case builds run without progress output.
CommandOutputFn progress_output_callback = nullptr;

bool run_slot(void* context, const char* const* arguments, ByteBuffer* out) {
    // The -1 means no log descriptor, so a build started through this slot has no tail limit set.
    return docker_provider_run(*ctx(context), arguments, out, -1);
}

bool path_exists(void*, const char* path) {
    return path && path_exists_nofollow(path);
}

bool is_directory(void*, const char* path) {
    return path && provider_is_directory(path);
}

} // namespace

// Tests both directions, because a path is a conflict when it lies within an own folder and also
// when it contains one. With an own folder "/home/u/state", both "/home/u/state/x" and "/home/u"
// overlap, while "/srv" does not. A null path overlaps nothing.
bool docker_provider_overlaps_own_folders(void*, const char* path) {
    if (!path) return false;
    char* resolved = realpath(path, nullptr);
    std::string real = resolved ? resolved : path;
    // When the path could not be resolved this frees a null pointer, which does nothing, and the
    // path is compared as given.
    std::free(resolved);
    char folders[4][own_folder_size];
    size_t count = own_folders_list(folders);
    for (size_t i = 0; i < count; i++)
        if (container_path_inside(real.c_str(), folders[i], false) ||
            container_path_inside(folders[i], real.c_str(), false))
            return true;
    // Tested apart from the list so that the default location is covered when QUERNHAVEN_HOME is
    // not set.
    std::string home = canonical_or_given(container_home_folder());
    return container_path_inside(real.c_str(), home.c_str(), false) ||
           container_path_inside(home.c_str(), real.c_str(), false);
}

namespace {

char* join(void*, const char* folder, const char* name) {
    return path_join(folder, name);
}

bool make_directory(void*, const char* path) {
    // The chmod also applies to a folder that already existed, and makes the mode independent of
    // the umask. It touches only the last folder of the path, not parents created on the way.
    return path && path_mkdir_all(path) && chmod(path, 0700) == 0;
}

bool read_file(void*, const char* path, uint64_t limit, ByteBuffer* out) {
    return path && out && file_read_all_no_links(path, limit, *out);
}

bool write_file(void*, const char* path, const uint8_t* data, uint64_t length) {
    if (!path) return false;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    // Dockerfiles, also the generated support and build ones, stay readable as before.
    size_t n = std::strlen(base);
    // The suffix must follow at least one character: "web.Dockerfile" has 14 bytes and matches
    // from offset 3, while ".Dockerfile" alone has 11 and gets 0600.
    bool dockerfile = std::strcmp(base, "Dockerfile") == 0 ||
                      std::strcmp(base, "Dockerfile.quernhaven") == 0 ||
                      (n > 11 && std::strcmp(base + n - 11, ".Dockerfile") == 0);
    return file_write_atomic(path, data, length, dockerfile ? 0644 : 0600);
}

bool remove_file(void*, const char* path) {
    return path && unlink(path) == 0;
}

// Gives null alike for a missing key, a failed read, empty data, undecodable data and a document
// that is not an object, so the caller cannot tell these apart.
ValueNode* configuration_load(void*, const char* id) {
    ValueText key(container_configuration_key(id));
    if (!key) return nullptr;
    std::string data, error;
    if (!registry_resource_read(key.get(), data, error) || data.empty()) return nullptr;
    ValueNode* document = qrwv_decode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (document && document->kind != ValueKind::Object) {
        // The caller receives only null here and could not release the document, so it is freed
        // first.
        value_free(document);
        return nullptr;
    }
    return document;
}

bool configuration_save(void*, const char* id, const ValueNode* document) {
    ValueText key(container_configuration_key(id));
    ByteBuffer encoded;
    // Encoding comes before the write, so a document that cannot be encoded leaves the stored one
    // as it was.
    if (!key || !qrwv_encode(document, encoded)) return false;
    std::string error;
    return registry_resource_write(key.get(), encoded.data, encoded.length, error);
}

// Builds a random version 4 UUID. The text is 36 characters long, so the buffer needs at least 37
// bytes.
bool new_identifier(void*, char out[container_id_size]) {
    // On failure the caller is left with an empty string instead of uninitialised bytes.
    out[0] = 0;
    uint8_t b[16];
    UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    // A short read counts as failure, since the remaining bytes would be uninitialised rather than
    // random.
    if (!fd || read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) return false;
    // The upper four bits become the version and, in the next line, the upper two bits of byte 8
    // the variant: 0xab turns into 0x4b there and 0xff into 0xbf.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    std::snprintf(out, container_id_size,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return true;
}

bool save_runtime_name(void*, const char* id, const char* runtime_name) {
    ByteBuffer error;
    return container_record_store_runtime_name(linux_container_host(), "docker", id, runtime_name,
                                               &error);
}

uint64_t clock_ms(void*) {
    return time_wall_ms();
}

void log_line(void*, const char* text) {
    std::fprintf(stderr, "%s\n", text ? text : "");
}

} // namespace

// Each build reads the callback when it starts, so a change affects later builds of all providers
// that report progress.
void docker_provider_set_progress_callback(CommandOutputFn callback) {
    progress_output_callback = callback;
}

// True only when the command ran and exited with 0. Output is appended to out, which may be null,
// and earlier content stays.
bool docker_provider_run(RuntimeProviderContext& context, const char* const* arguments,
                         ByteBuffer* out, int log_fd) {
    bool build = arguments && arguments[0] && std::strcmp(arguments[0], "build") == 0;
    CommandRunOptions options;
    // A build's two streams are merged, so its messages keep their place among the normal output.
    options.merge = build;
    if (build) {
        options.on_output = context.report_build_progress ? progress_output_callback : nullptr;
        // The callback gets the context as its argument, so the context must outlive the run.
        options.output_argument = &context;
        options.output_fd = log_fd;
        // The tail limit applies only when a log descriptor is given; otherwise it is 0.
        options.output_tail = log_fd >= 0 ? docker_build_output_tail : 0;
    }
    CommandResult result;
    ByteBuffer error;
    if (!runtime_cli_run_with(*context.descriptor, arguments, options, result, &error)) {
        // The command could not be run at all, so the reason takes the place of its output.
        if (out) bytebuf_append(*out, error.data, error.length);
        return false;
    }
    if (out) {
        bytebuf_append(*out, result.out.data, result.out.length);
        // Error output is added only after a failure, so a caller that parses a successful result
        // does not find warnings in it. A build is left out because its streams are already
        // merged.
        if (result.exit_status != 0 && !build)
            bytebuf_append(*out, result.err.data, result.err.length);
    }
    return result.exit_status == 0;
}

// On true the provider holds a new context that ctrhost_provider_close_linux must release. Each
// false return comes before the first write to out, so there is then nothing to close.
bool ctrhost_provider_open_linux(void*, const char* provider_id, const char* id,
                                 int report_build_progress, RuntimeProvider* out) {
    const ProviderDescriptor* descriptor = docker_provider_find(provider_id);
    if (!descriptor || !out) return false;
    // The nothrow form gives null when memory runs out, which becomes a plain false instead of an
    // exception.
    RuntimeProviderContext* context = new (std::nothrow) RuntimeProviderContext();
    if (!context) return false;
    context->descriptor = descriptor;
    if (id) std::snprintf(context->container_id, sizeof context->container_id, "%s", id);
    context->report_build_progress = report_build_progress ? 1 : 0;
    context->progress.host = &linux_container_host();
    context->progress.provider_id = descriptor->id;
    std::snprintf(context->progress.container_id, sizeof context->progress.container_id, "%s",
                  context->container_id);
    context->progress.report = context->report_build_progress;
    // A limited runtime goes without stop timeouts, restart policies, host networking, copying
    // data without a network, the build label filter, the support image override and the helper
    // step.
    bool full = !descriptor->limited;
    const char* override_name = std::getenv("QUERN_HAVEN_CONTAINER_SUPPORT_IMAGE");
    RuntimeProvider& p = *out;
    p.context = context;
    p.cli_label = descriptor->id;
    p.remove_verb = descriptor->remove_verb;
    p.is_docker = std::strcmp(descriptor->id, "docker") == 0;
    p.supports_init = 1;
    p.supports_stop_timeout = full;
    p.supports_restart_policies = full;
    p.supports_host_networking = full;
    p.data_copy_without_network = full;
    p.publish_with_protocol_suffix = 1;
    p.build_label_filter = full ? "org.quernhaven.managed=true" : nullptr;
    // For a full runtime an unset variable gives null and an empty one an empty string; both are
    // passed on as they are.
    p.support_image_override = full ? override_name : nullptr;
    p.path_separators = "/";
    p.provider_run = run_slot;
    p.provider_path_exists = path_exists;
    p.provider_is_directory = is_directory;
    p.provider_overlaps_own_folders = docker_provider_overlaps_own_folders;
    p.provider_path_join = join;
    p.provider_make_directory = make_directory;
    p.provider_read_file = read_file;
    p.provider_write_file = write_file;
    p.provider_remove_file = remove_file;
    p.provider_configuration_load = configuration_load;
    p.provider_configuration_save = configuration_save;
    p.provider_new_identifier = new_identifier;
    p.provider_prepare_helpers = full ? provider_prepare_helpers_linux : nullptr;
    p.provider_save_runtime_name = save_runtime_name;
    p.provider_stage_build_context = provider_stage_build_context_linux;
    p.provider_support_resources = provider_support_resources_linux;
    p.provider_inspect_image = nullptr; // the engine runs "image inspect" itself
    p.provider_wait_started = provider_wait_started_linux;
    p.provider_clock_ms = clock_ms;
    p.provider_log = log_line;
    return true;
}

// May be called again or on a provider without a context, since the pointer is cleared at the end.
// The function slots stay filled, but running a command after this would use a null context.
void ctrhost_provider_close_linux(void*, RuntimeProvider* provider) {
    if (!provider || !provider->context) return;
    RuntimeProviderContext* context = ctx(provider->context);
    // The texts are released with free and the context with delete, matching the new in the open
    // function; the context goes last because it holds the pointers.
    std::free(context->support_folder);
    std::free(context->support_dockerfile);
    str_array_free(context->support_files, context->support_file_count);
    delete context;
    provider->context = nullptr;
}
