// Drives the "docker" provider and the Linux host slots from the command line, so that tests
// can run them as the engine's user against the real engine. Prints "key=value" lines.
#include "common/file_util.h"
#include "common/qrwv.h"
#include "common/registry_store.h"
#include "containers/container_host.h"
#include "daemon/container_host_linux.h"
#include "daemon/daemon_settings.h"
#include "daemon/docker_provider.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Repeats the check but prints only the last status; the limits are read once, after the loop.
int check(int times) {
    DockerEngineStatus status;
    for (int i = 0; i < times; i++)
        status = docker_engine_check(false);
    DockerEngineLimits limits = docker_engine_limits();
    std::printf("status=%s\ndetail=%s\n", status.status, status.detail);
    std::printf("limits=%d %u %u %u %u\n", limits.known ? 1 : 0, limits.max_cpus,
                limits.max_memory_mb, limits.default_cpus, limits.default_memory_mb);
    return 0;
}

// Ties the provider to a scope: the destructor closes it on every return path, but only if opening
// succeeded. Callers test open before using provider.
struct OpenProvider {
    RuntimeProvider provider{};
    bool open = false;
    explicit OpenProvider(const char* id) {
        open = linux_container_host().ctrhost_provider_open(nullptr, "docker", id, 0, &provider);
    }
    ~OpenProvider() {
        if (open) linux_container_host().ctrhost_provider_close(nullptr, &provider);
    }
};

int support() {
    // No container id is given, as this mode works on the support image and not on one container.
    OpenProvider p(nullptr);
    if (!p.open) return 2;
    bool built = false;
    ByteBuffer output;
    bool ok = docker_support_image_ensure(p.provider, built, &output);
    // Read after the ensure call, so the label printed is that of the image now present, whether
    // or not this run built it.
    ValuePtr config(
        docker_image_config(p.provider, support_image_name(p.provider.support_image_override)));
    ValueText label(value_object_get_string(value_object_get(config.get(), "Labels"),
                                            "org.quernhaven.support-context"));
    // The output comes last, so the keys before it stay on lines of their own even if it spans
    // several.
    std::printf("ok=%d\nbuilt=%d\nlabel=%s\noutput=%s\n", ok, built, label ? label.get() : "",
                output.c_str());
    return 0;
}

// build <container id> <context folder> <Dockerfile text>
int build(const char* id, const char* context, const char* text) {
    OpenProvider p(id);
    if (!p.open) return 2;
    ContainerRecord record{};
    std::snprintf(record.id, sizeof record.id, "%s", id);
    // The returned path belongs to this function and is released with std::free below, once the
    // build and the folder= line no longer need it.
    char* folder = linux_container_host().ctrhost_container_folder(nullptr, &record, 1);
    if (!folder) return 2;
    char tag[container_image_name_size];
    linux_container_host().ctrhost_image_name(nullptr, id, tag);
    DockerBuildInputs inputs;
    inputs.container_id = id;
    inputs.container_folder = folder;
    inputs.context_folder = context;
    inputs.image_tag = tag;
    // An empty configuration is saved only when none can be loaded, so a repeated build keeps the
    // entries of an earlier one. A failed save is reported, but the build still goes ahead.
    ValuePtr existing(p.provider.provider_configuration_load(p.provider.context, id));
    if (!existing) {
        ValuePtr empty(value_new_object());
        if (!p.provider.provider_configuration_save(p.provider.context, id, empty.get()))
            std::fprintf(stderr, "the configuration could not be saved\n");
    }
    ByteBuffer output;
    // The build output reaches standard error only on failure, which keeps standard output to
    // key=value lines.
    bool ok = docker_image_build(p.provider, inputs, text, &output);
    std::printf("build=%d\nfolder=%s\n", ok, folder);
    if (!ok) std::fprintf(stderr, "%s\n", output.c_str());
    std::free(folder);
    // A failed build still exits with 0: the result is the build=0 line, while 2 means that the
    // provider or folder was not available.
    if (!ok) return 0;
    ValuePtr config(docker_image_config(p.provider, tag));
    if (!config) std::fprintf(stderr, "no image configuration\n");
    // A null result means success and prints as "ok"; otherwise the returned text is printed as
    // the value.
    const char* volumes = docker_image_volumes_record(p.provider, id, tag);
    std::printf("volumes=%s\n", volumes ? volumes : "ok");
    // Loaded afresh instead of reusing the earlier copy, so that whatever the build and the volume
    // step saved is included.
    ValuePtr configuration(p.provider.provider_configuration_load(p.provider.context, id));
    const ValueNode* entries = value_object_get(configuration.get(), "persistentData");
    for (uint64_t i = 0; i < value_count(entries); i++) {
        const ValueNode* entry = value_array_at(entries, i);
        ValueText path(value_object_get_string(entry, "guestPath"));
        // Prints the path and then 1 for a declared entry or 0 for another, for example
        // "data=/srv/files 1".
        std::printf("data=%s %d\n", path ? path.get() : "", value_is_declared(entry) ? 1 : 0);
    }
    return 0;
}

// Prepares the provider's helpers in the given folder; success or failure shows in the helpers=
// line, not in the exit status.
int helpers(const char* folder) {
    OpenProvider p(nullptr);
    if (!p.open) return 2;
    bool written = p.provider.provider_prepare_helpers(p.provider.context, folder);
    std::printf("helpers=%d\n", written);
    return 0;
}

// Asks for the state of one record in two ways, by the direct query (state=) and through the host
// slot (slot=), so a test can compare them. Only the runtime name is filled in; the restarting
// flag is received but not printed.
int state(const char* name) {
    ContainerRecord record{};
    record.runtime_name = const_cast<char*>(name);
    bool restarting = false;
    ByteBuffer error;
    const char* text = runtime_state_query(record, &restarting, &error);
    std::printf("state=%s\nslot=%s\nerror=%s\n", text,
                linux_container_host().ctrhost_runtime_state(nullptr, &record), error.c_str());
    return 0;
}

// The lookup writes its findings into the entry itself, so identity, state, image and error are
// all read from there afterwards.
int resolve(const char* name) {
    RegisteredRuntime entry;
    entry.provider = "docker";
    entry.runtime_name = name;
    registered_runtime_resolve(entry, name);
    std::printf("id=%s\nstate=%s\nimage=%s\nerror=%s\n", entry.identity.c_str(),
                entry.state.c_str(), entry.image.c_str(), entry.error.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The daemon's start-up: registry paths from the environment, the registry's folder made.
    DaemonSettings& settings = daemon_settings();
    // The order matters: the registry paths passed on next come from the settings that this call
    // fills.
    daemon_settings_from_environment(settings);
    registry_set_paths(settings.user_registry.c_str(), settings.system_registry.c_str());
    std::string ignored;
    // The error text is dropped, so a folder that cannot be made does not stop the command here.
    path_mkdir_parent(settings.user_registry.c_str(), ignored);
    std::string command = argc > 1 ? argv[1] : "";
    // Without a number the engine is checked once.
    if (command == "check") return check(argc > 2 ? std::atoi(argv[2]) : 1);
    if (command == "support") return support();
    // The argument count must match exactly; a known command with too few or too many arguments
    // falls through to the usage text and exit status 64.
    if (command == "build" && argc == 5) return build(argv[2], argv[3], argv[4]);
    if (command == "helpers" && argc == 3) return helpers(argv[2]);
    if (command == "state" && argc == 3) return state(argv[2]);
    if (command == "resolve" && argc == 3) return resolve(argv[2]);
    std::fprintf(stderr, "usage: docker_provider_driver check [n] | support | build ID CONTEXT "
                         "TEXT | state NAME | resolve NAME\n");
    return 64;
}
