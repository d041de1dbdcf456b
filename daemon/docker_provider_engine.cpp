/*
 * Runs the docker client to decide whether a rootless engine can be used, and turns the answer
 * into a status, machine limits, an availability result and the object for the runtime views.
 * These read one status through docker_engine_check, which keeps it under a mutex and renews it
 * when it is too old or a check is forced. A renewal goes from finding the client, to the socket,
 * to the engine's own info and the Buildx plugin, and stops at the first failure. The engine's
 * architecture is kept apart from this, once per provider context.
 */
#include "common/clock.h"
#include "common/json_reader.h"
#include "common/str_util.h"
#include "containers/container_error.h"
#include "containers/container_view.h"
#include "daemon/docker_provider.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

const ProviderDescriptor docker_descriptor = {
    "docker", "Docker", "docker",
    "rm",     "docker", "https://docs.docker.com/engine/security/rootless/",
    0};

// Guards engine_status and stays locked while a check runs, so callers arriving meanwhile wait and
// can then use that result instead of starting client commands of their own.
std::mutex engine_mutex;
DockerEngineStatus engine_status;

// Text that is too long is cut to the field and still terminated: detail holds at most 1023 bytes.
void set_status(DockerEngineStatus& status, const char* state, const std::string& detail) {
    std::snprintf(status.status, sizeof status.status, "%s", state);
    std::snprintf(status.detail, sizeof status.detail, "%s", detail.c_str());
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Trimming comes before the cut, so surrounding white space does not use up the limit, which
// counts bytes.
std::string trimmed_text(const ByteBuffer& buffer, size_t limit) {
    std::string text(buffer.c_str(), buffer.length);
    size_t begin = 0, end = text.size();
    while (begin < end && str_is_space(static_cast<unsigned char>(text[begin])))
        begin++;
    while (end > begin && str_is_space(static_cast<unsigned char>(text[end - 1])))
        end--;
    text = text.substr(begin, end - begin);
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::string first_line(const ByteBuffer& buffer, size_t limit) {
    std::string text(buffer.c_str(), std::strcspn(buffer.c_str(), "\r\n"));
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::string buildx_message(const std::string& version) {
    return "Docker " + version +
           " needs the Buildx plugin to build containers. Install it (docker-buildx-plugin from "
           "Docker's apt repository, or docker-buildx from your distribution), then choose Check "
           "again.";
}

// True means only that the client ran. Callers still have to look at exit_status, and at timed_out
// where a slow engine needs its own message.
bool run_limited(const char* const* arguments, CommandResult& result) {
    CommandRunOptions options;
    options.time_limit_ms = docker_engine_command_limit_ms;
    return runtime_cli_exec(docker_descriptor, arguments, options, result);
}

// Accepts both number kinds and drops the fraction of a double. On false, `out` keeps its earlier
// value.
bool number_of(const ValueNode* node, int64_t& out) {
    if (!node) return false;
    if (node->kind == ValueKind::Int)
        out = node->integer;
    else if (node->kind == ValueKind::Double)
        out = static_cast<int64_t>(node->number);
    else
        return false;
    return true;
}

bool is_rootless(const ValueNode* info) {
    const ValueNode* options = value_object_get(info, "securityOptions");
    for (uint64_t i = 0; i < value_count(options); i++) {
        ValueText text(value_string_dup(value_array_at(options, i)));
        // A substring test, because the engine lists its options as text such as "name=rootless".
        if (text && std::strstr(text.get(), "rootless")) return true;
    }
    return false;
}

// The client's version, and whether that client needs a Buildx plugin that is missing.
bool buildx_missing(std::string& version) {
    const char* version_args[] = {"version", "--format", "{{.Client.Version}}", nullptr};
    CommandResult result;
    // When the version cannot be read, the plugin is not reported as missing, so this alone does
    // not turn a working engine into a failed one.
    if (!run_limited(version_args, result) || result.exit_status != 0) return false;
    version = first_line(result.out, 63);
    // atol stops at the first dot: "20.10.7" gives 20 and needs no plugin here, while "23.0.1"
    // gives 23 and goes on to the Buildx query. Text without a dot is not taken for a version.
    if (version.find('.') == std::string::npos || std::atol(version.c_str()) <= 22) return false;
    const char* buildx_args[] = {"buildx", "version", nullptr};
    CommandResult buildx;
    return !run_limited(buildx_args, buildx) || buildx.exit_status != 0;
}

void check_info(DockerEngineStatus& status, const std::string& host) {
    // The template builds one JSON object, so the rootless test and the limits come from a single
    // client run and describe the same moment.
    const char* info_args[] = {
        "info", "--format",
        "{\"securityOptions\":{{json .SecurityOptions}},\"cpus\":{{json .NCPU}},"
        "\"memoryBytes\":{{json .MemTotal}}}",
        nullptr};
    CommandResult result;
    if (!run_limited(info_args, result)) {
        set_status(status, "failed",
                   "Could not check rootless Docker: docker could not be started.");
        return;
    }
    // Tested before the exit status, so that a command that ran out of time gets this message and
    // not the general one below.
    if (result.timed_out) {
        set_status(status, "failed",
                   "Rootless Docker did not respond within 3 seconds. Check its user service, "
                   "then choose Check again.");
        return;
    }
    if (result.exit_status != 0) {
        // Standard error is preferred; standard output serves only when the former is empty.
        std::string text = trimmed_text(result.err.length ? result.err : result.out, 400);
        std::string folded = lower(text);
        // Matching uses the lower-case copy, while the message shows the text as the client wrote
        // it. "Cannot connect to the Docker daemon" therefore gives "stopped"; an unrecognised
        // text gives "failed".
        bool stopped = folded.find("cannot connect") != std::string::npos ||
                       folded.find("connection refused") != std::string::npos ||
                       folded.find("is not running") != std::string::npos;
        // The cuts keep the whole message inside detail: 56 bytes of opening text, at most 512 of
        // host, 2 of punctuation and at most 400 of client text make 970, below 1023.
        set_status(status, stopped ? "stopped" : "failed",
                   "Rootless Docker is not ready. Check docker info against " +
                       host.substr(0, 512) + ". " + text);
        return;
    }
    ValuePtr info(runtime_output_json_object(result.out));
    // Output that does not parse counts as not rootless, so an engine is accepted only when it
    // says so itself.
    if (!info || !is_rootless(info.get())) {
        set_status(status, "failed",
                   "The selected Docker engine is not rootless. Configure rootless Docker for "
                   "this user; Quern Haven does not use the host-root daemon.");
        return;
    }
    std::string version;
    if (buildx_missing(version)) {
        set_status(status, "failed", buildx_message(version));
        return;
    }
    int64_t cpus = 0, memory = 0;
    // Both numbers are stored or neither is. Left at 0 they mean "not reported", and the engine
    // can still be ready.
    if (number_of(value_object_get(info.get(), "cpus"), cpus) &&
        number_of(value_object_get(info.get(), "memoryBytes"), memory)) {
        status.cpus = cpus;
        status.memory_bytes = memory;
    }
    set_status(status, "ready", "Rootless Docker is ready for this server user.");
}

void check_now(DockerEngineStatus& status) {
    // Starting from an empty status keeps the limits of an earlier check from surviving a failed
    // one.
    status = DockerEngineStatus{};
    status.checked_at = time_monotonic_ms();
    // 0 is reserved for "never checked", so a clock reading of 0 is stored as 1.
    if (status.checked_at == 0) status.checked_at = 1;
    char program[command_path_size];
    if (!runtime_client_find("docker", program)) {
        set_status(status, "notInstalled",
                   "Install Docker Engine with rootless support on this server, then configure "
                   "it for this user and choose Check again.");
        return;
    }
    std::string host = docker_host_text();
    if (host.rfind("unix://", 0) == 0) {
        struct stat info {};
        if (stat(host.c_str() + 7, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            set_status(status, "stopped",
                       "Rootless Docker is not running at " + host.substr(0, 512) +
                           ". Run dockerd-rootless-setuptool.sh install, or systemctl --user "
                           "start docker if already configured, then choose Check again.");
            return;
        }
    }
    check_info(status, host);
}

} // namespace

bool docker_buildx_present(std::string& message) {
    const char* buildx_args[] = {"buildx", "version", nullptr};
    CommandResult buildx;
    if (run_limited(buildx_args, buildx) && buildx.exit_status == 0) return true;
    // The version is wanted only for the message, so it is asked for after Buildx has failed. If
    // this fails too, the message carries an empty version.
    const char* version_args[] = {"version", "--format", "{{.Client.Version}}", nullptr};
    CommandResult result;
    std::string version;
    if (run_limited(version_args, result) && result.exit_status == 0)
        version = first_line(result.out, 63);
    message = buildx_message(version);
    return false;
}

const ProviderDescriptor& docker_provider_descriptor() {
    return docker_descriptor;
}

const ProviderDescriptor* docker_provider_find(const char* provider_id) {
    return provider_id && std::strcmp(provider_id, docker_descriptor.id) == 0 ? &docker_descriptor
                                                                              : nullptr;
}

DockerEngineStatus docker_engine_check(bool force) {
    std::lock_guard<std::mutex> lock(engine_mutex);
    uint64_t now = time_monotonic_ms();
    // The comparison with checked_at keeps the unsigned subtraction from wrapping. A check made at
    // 10000 is reused at 24999 and made again at 25000. Failed results are kept just as long as
    // good ones.
    if (!force && engine_status.checked_at != 0 && now >= engine_status.checked_at &&
        now - engine_status.checked_at < docker_engine_cache_ms)
        return engine_status;
    check_now(engine_status);
    return engine_status;
}

void docker_engine_forget() {
    std::lock_guard<std::mutex> lock(engine_mutex);
    engine_status = DockerEngineStatus{};
}

DockerEngineLimits docker_engine_limits() {
    DockerEngineStatus status = docker_engine_check(false);
    DockerEngineLimits limits;
    // A check that fails leaves both at 0, so limits are known only after a ready result that
    // reported them.
    if (status.cpus == 0 || status.memory_bytes == 0) return limits;
    limits.known = true;
    limits.max_cpus = status.cpus < 1 ? 1 : static_cast<uint32_t>(status.cpus);
    // 134217727 is one byte short of 128 MiB. From 128 MiB up, the shift by 20 gives whole MiB, so
    // 17179869184 bytes become 16384; anything smaller is raised to 128.
    limits.max_memory_mb =
        status.memory_bytes > 134217727 ? static_cast<uint32_t>(status.memory_bytes >> 20) : 128;
    // Defaults never exceed the maximum: 2 CPUs give a default of 2, and 16 give 4. Memory works
    // the same way with 8192 MiB.
    limits.default_cpus = limits.max_cpus < 4 ? limits.max_cpus : 4;
    limits.default_memory_mb = limits.max_memory_mb < 8192 ? limits.max_memory_mb : 8192;
    return limits;
}

bool ctrhost_provider_available_linux(void*, const char* provider_id, int refresh,
                                      ByteBuffer* error) {
    const ProviderDescriptor* descriptor = docker_provider_find(provider_id);
    if (!descriptor) {
        bytebuf_set_error(error, "This container runtime is not available on this server.");
        return false;
    }
    DockerEngineStatus status = docker_engine_check(refresh != 0);
    // A stopped engine passes only for a descriptor marked limited; otherwise the status detail
    // becomes the error.
    if (std::strcmp(status.status, "ready") == 0 ||
        (descriptor->limited && std::strcmp(status.status, "stopped") == 0))
        return true;
    // The detail can contain client output, so it is passed as an argument and a percent sign in
    // it is not read as a format.
    bytebuf_set_error(error, "%s", status.detail);
    return false;
}

HostLimits ctrhost_host_limits_linux(void*, const char* provider_id) {
    if (!docker_provider_find(provider_id)) return host_limits_fallback();
    DockerEngineLimits limits = docker_engine_limits();
    if (!limits.known) return host_limits_fallback();
    HostLimits out;
    out.known = 1;
    out.default_cpus = limits.default_cpus;
    out.max_cpus = limits.max_cpus;
    out.default_memory_mb = limits.default_memory_mb;
    out.max_memory_mb = limits.max_memory_mb;
    return out;
}

const char* container_provider_choose(const char* requested, ByteBuffer* error) {
    // No request means the default. The returned id is static text that the caller must not free.
    if (!requested || std::strcmp(requested, docker_descriptor.id) == 0)
        return docker_descriptor.id;
    bytebuf_set_error(error, "Only %s is available on this %s.", docker_descriptor.display_name,
                      "server");
    return nullptr;
}

namespace {

bool object_set_text(ValueNode* object, const char* key, const char* text) {
    return value_object_set_text(object, key, text);
}

ValueNode* resources_object(const DockerEngineLimits& limits) {
    ValueNode* resources = value_new_object();
    if (!resources) return nullptr;
    value_object_set_int(resources, "maxCPUs", limits.max_cpus);
    value_object_set_int(resources, "maxMemoryInMB", limits.max_memory_mb);
    value_object_set_int(resources, "defaultCPUs", limits.default_cpus);
    value_object_set_int(resources, "defaultMemoryInMB", limits.default_memory_mb);
    return resources;
}

} // namespace

ValueNode* docker_provider_object() {
    DockerEngineStatus status = docker_engine_check(false);
    DockerEngineLimits limits = docker_engine_limits();
    ValuePtr object(value_new_object());
    if (!object) return nullptr;
    ValueNode* o = object.get();
    object_set_text(o, "id", docker_descriptor.id);
    object_set_text(o, "name", docker_descriptor.display_name);
    object_set_text(o, "detail", status.detail);
    object_set_text(o, "defaultBaseImage", container_default_base_image);
    // Left out when the limits are unknown, so readers of the object must cope without
    // "resources".
    if (limits.known) value_object_set(o, "resources", resources_object(limits));
    object_set_text(o, "isolationName", "");
    value_object_set_bool(o, "isAvailable", std::strcmp(status.status, "ready") == 0);
    object_set_text(o, "status", status.status);
    object_set_text(o, "setupURL", docker_descriptor.setup_url);
    ValueNode* capabilities = value_new_object();
    if (capabilities) {
        value_object_set_bool(capabilities, "supportsStorageCleanup", true);
        value_object_set_bool(capabilities, "supportsResourceUpdates", true);
    }
    value_object_set(o, "capabilities", capabilities);
    // The setters' results are not checked one by one; this flag is tested once at the end, and an
    // object that has it set is dropped instead of returned.
    if (o->incomplete) return nullptr;
    return object.release();
}

const char* docker_engine_platform(RuntimeProviderContext& context) {
    if (!context.platform_read) {
        // Set before the command runs, so a failed query is not repeated for this context and
        // later calls return null at once.
        context.platform_read = true;
        const char* args[] = {"info", "--format", "{{.Architecture}}", nullptr};
        CommandResult result;
        CommandRunOptions options;
        options.time_limit_ms = runtime_command_default_limit_ms;
        if (runtime_cli_exec(*context.descriptor, args, options, result) &&
            result.exit_status == 0) {
            // 31 bytes and the terminator exactly fill the platform field.
            std::string name = first_line(result.out, 31);
            // Both spellings of an architecture are brought to one, so "amd64" and "x86_64" give
            // callers the same name.
            if (name == "amd64") name = "x86_64";
            if (name == "arm64") name = "aarch64";
            std::snprintf(context.platform, sizeof context.platform, "%s", name.c_str());
        }
    }
    // Lets through only a name that can stand as a single path component: not empty, no slash, and
    // not the parent folder.
    if (!context.platform[0] || std::strchr(context.platform, '/') ||
        std::strcmp(context.platform, "..") == 0)
        return nullptr;
    return context.platform;
}
