/*
 * Turns a validated configuration and the build's inputs into the argument list that creates the
 * container, preparing its data volumes on the way. The options are checked first, then the list
 * grows in a fixed order from the create verb to the image tag, which has to come last. Building
 * it is not free of side effects: each persistent data entry without a legacy folder gets its
 * volume inspected, created and, if an archive waits, loaded. Loading runs a short-lived helper
 * container through the same tar routine that also exports data. On failure the list is left
 * empty, but volumes already made for earlier entries stay.
 */
#include "containers/container_create_arguments.h"

#include "common/value_tree.h"
#include "containers/container_configuration.h"
#include "containers/container_error.h"
#include "containers/container_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Owns a text from malloc and frees it on every way out. Copying is disabled because two owners
// would free the same text twice.
struct OwnedText {
    char* text = nullptr;
    explicit OwnedText(char* t) : text(t) {}
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    ~OwnedText() { std::free(text); }
};

bool run(const RuntimeProvider& provider, const std::vector<std::string>& arguments) {
    // The pointers borrow from the strings in arguments, which must stay unchanged until the
    // command has finished. The null entry marks the end of the list.
    std::vector<const char*> list;
    for (const std::string& argument : arguments)
        list.push_back(argument.c_str());
    list.push_back(nullptr);
    return provider_run_capture(provider, list.data(), nullptr);
}

std::string text_member(const ValueNode* entry, const char* key) {
    ValueText text(value_object_get_string(entry, key));
    // A missing member becomes an empty text, so callers cannot tell it from an empty one.
    return text ? text.get() : "";
}

// <container folder>/<folder>/<name>, or empty when it cannot be joined.
std::string joined(const RuntimeProvider& provider, const char* container_folder,
                   const char* folder, const std::string& name) {
    OwnedText parent(provider_path_join_checked(provider, container_folder, folder));
    OwnedText path(provider_path_join_checked(provider, parent.text, name.c_str()));
    return path.text ? path.text : "";
}

bool is_folder(const RuntimeProvider& provider, const std::string& path) {
    return !path.empty() && provider.provider_is_directory &&
           provider.provider_is_directory(provider.context, path.c_str());
}

// The mount source of one entry: its legacy folder when it exists, else its volume.
std::string mount_source(const RuntimeProvider& provider, const char* container_folder,
                         const std::string& data_id, const std::string& volume) {
    // Data kept in a folder stays in use there; switching such an entry to a volume would start
    // the container with empty data. The text begins with "type=bind," in this case, which
    // push_persistent_data relies on.
    std::string legacy = joined(provider, container_folder, "Persistent Data", data_id);
    if (is_folder(provider, legacy)) return "type=bind," + container_mount_field("source", legacy);
    return "type=volume,source=" + volume;
}

// The volume exists (loaded with its waiting archive when it was just made), or false.
bool volume_settle(const RuntimeProvider& provider, const ContainerCreateInputs& inputs,
                   const std::string& data_id, const std::string& volume) {
    OwnedText folder(
        provider_path_join_checked(provider, inputs.container_folder, "Volume Archives"));
    std::string archive =
        joined(provider, inputs.container_folder, "Volume Archives", data_id + ".tar");
    // Looked up before the volume is touched, since the answer decides both whether an existing
    // volume is acceptable and whether a new one must be loaded.
    bool waiting = provider_path_exists_checked(provider, archive.c_str());
    if (run(provider, {"volume", "inspect", volume}))
        return !waiting; // waiting data is never loaded over a volume that holds data
    if (!run(provider, {"volume", "create", volume})) return false;
    if (!waiting) return true;
    // The new volume is still empty here, so the archive is unpacked into it before any container
    // uses it.
    if (!container_data_tar(provider, inputs.id, inputs.container_folder, data_id.c_str(),
                            folder.text, true)) {
        // Without this removal the next attempt would find a volume beside a waiting archive and
        // refuse it. With the volume gone and the archive kept, that attempt can start over.
        run(provider, {"volume", provider.remove_verb ? provider.remove_verb : "rm", volume});
        return false;
    }
    if (provider.provider_remove_file &&
        provider.provider_remove_file(provider.context, archive.c_str()))
        return true;
    // The data is in the volume now. A waiting archive would fail every later create, so it
    // goes aside and this create goes on.
    std::string aside = archive + ".imported";
    // Without a host or its move slot nothing is renamed, and the log line then reports only the
    // failed deletion. The result of this create is the same either way.
    bool moved =
        inputs.host && inputs.host->ctrhost_path_move &&
        inputs.host->ctrhost_path_move(inputs.host->context, archive.c_str(), aside.c_str());
    if (provider.provider_log) {
        std::string line = "Could not delete the imported volume archive " + archive +
                           (moved ? "; it was renamed to " + aside : "");
        provider.provider_log(provider.context, line.c_str());
    }
    return true;
}

bool is_mount_guest_path(const ValueNode* mounts, const std::string& guest_path) {
    for (uint64_t i = 0; i < value_count(mounts); i++)
        if (text_member(value_array_at(mounts, i), "guestPath") == guest_path) return true;
    return false;
}

bool push_persistent_data(const RuntimeProvider& provider, const ContainerCreateInputs& inputs,
                          const ValueNode* configuration, std::vector<std::string>& out) {
    const ValueNode* mounts = value_object_get(configuration, "mounts");
    const ValueNode* data = value_object_get(configuration, "persistentData");
    for (uint64_t i = 0; i < value_count(data); i++) {
        const ValueNode* entry = value_array_at(data, i);
        std::string guest_path = text_member(entry, "guestPath");
        // A configured folder mount at the same guest path takes precedence, so the entry gets
        // neither a second mount on that target nor a volume.
        if (!value_is_declared(entry) || is_mount_guest_path(mounts, guest_path)) continue;
        std::string data_id = text_member(entry, "id");
        std::string volume;
        if (!container_volume_name(inputs.id, data_id.c_str(), volume)) return false;
        // The name is 11 + 36 + 1 + 36 = 84 characters, so its last 36 are the data id. Folder and
        // archive names are built from this form, whatever letter case the configuration uses.
        data_id = volume.substr(volume.size() - 36); // the lower-case form
        std::string source = mount_source(provider, inputs.container_folder, data_id, volume);
        // The prefix is 10 characters long. A bind source is an existing folder, so there is no
        // volume to settle.
        bool bound = source.compare(0, 10, "type=bind,") == 0;
        if (!bound && !volume_settle(provider, inputs, data_id, volume)) return false;
        out.insert(out.end(), {"--mount", source + ",target=" + guest_path});
    }
    return true;
}

void push_mounts(const ValueNode* configuration, std::vector<std::string>& out) {
    const ValueNode* mounts = value_object_get(configuration, "mounts");
    for (uint64_t i = 0; i < value_count(mounts); i++) {
        const ValueNode* entry = value_array_at(mounts, i);
        ValueText host(value_object_get_string(entry, "hostPath"));
        ValueText guest(value_object_get_string(entry, "guestPath"));
        if (!host || !guest) continue;
        const ValueNode* read_only = value_object_get(entry, "isReadOnly");
        // Only a Bool that is true adds the readonly option; container_mounts_validate makes sure
        // that the member is a Bool.
        bool readonly = read_only && read_only->kind == ValueKind::Bool && read_only->flag;
        out.insert(out.end(),
                   {"--mount", "type=bind," + container_mount_field("source", host.get()) +
                                   ",target=" + guest.get() + (readonly ? ",readonly" : "")});
    }
}

void push_environment(const ValueNode* configuration, std::vector<std::string>& out) {
    const ValueNode* environment = value_object_get(configuration, "environment");
    for (uint64_t i = 0; i < value_count(environment); i++) {
        const ValueNode* entry = value_array_at(environment, i);
        ValueText name(value_object_get_string(entry, "name"));
        ValueText value(value_object_get_string(entry, "value"));
        // Name and value travel as one list element, so spaces or further equals signs in the
        // value do not split it.
        if (name && value)
            out.insert(out.end(), {"--env", std::string(name.get()) + "=" + value.get()});
    }
}

void push_ports(const RuntimeProvider& provider, const ValueNode* configuration,
                std::vector<std::string>& out) {
    const ValueNode* ports = value_object_get(configuration, "publishedPorts");
    for (uint64_t i = 0; i < value_count(ports); i++) {
        const ValueNode* entry = value_array_at(ports, i);
        char text[64];
        // Binding to the loopback address keeps the port off the machine's other network
        // interfaces. The longest text, with two ten-digit numbers and the suffix, is 35
        // characters and fits the buffer.
        std::snprintf(text, sizeof text, "127.0.0.1:%u:%u%s",
                      value_object_get_u32(entry, "hostPort"),
                      value_object_get_u32(entry, "containerPort"),
                      provider.publish_with_protocol_suffix ? "/tcp" : "");
        out.insert(out.end(), {"--publish", text});
    }
}

void push_head(const RuntimeProvider& provider, const ContainerCreateInputs& inputs,
               const char* runtime_name, const ContainerRuntimeOptions& options,
               std::vector<std::string>& out) {
    out.insert(out.end(), {"create", "--name", runtime_name, "--label",
                           std::string("org.quernhaven.container-id=") + inputs.id});
    // The init and stop-timeout options are left out silently when the runtime lacks them.
    // Networking and restart policy differ: asking for an unsupported one has already failed in
    // the limits check.
    if (options.use_init && provider.supports_init) out.push_back("--init");
    if (provider.supports_stop_timeout) out.insert(out.end(), {"--stop-timeout", "30"});
    // The defaults are not spelled out, so a runtime without these options never sees them.
    if (std::strcmp(options.network_mode, "bridge") != 0)
        out.insert(out.end(), {"--network", options.network_mode});
    if (std::strcmp(options.restart_policy, "no") != 0)
        out.insert(out.end(), {"--restart", options.restart_policy});
    char number[32];
    std::snprintf(number, sizeof number, "%u", inputs.cpus);
    out.insert(out.end(), {"--cpus", number});
    std::snprintf(number, sizeof number, "%uM", inputs.memory_mb);
    out.insert(out.end(), {"--memory", number});
    // This mount is writable, so the container can change its own build folder. Its target is the
    // path that mount validation reserves.
    if (inputs.self_modifying)
        out.insert(out.end(),
                   {"--mount", "type=bind," +
                                   container_mount_field("source", inputs.build_context_folder) +
                                   ",target=" + container_project_guest_path});
}

} // namespace

std::string container_mount_field(const char* key, const std::string& value) {
    // A plain value gives a bare field such as source=/srv/data; only a comma or a quote needs the
    // longer form.
    if (value.find_first_of(",\"") == std::string::npos) return std::string(key) + "=" + value;
    // The client splits a --mount value as CSV: a quoted field keeps its commas, and a doubled
    // quote stands for one, so a folder name cannot add options of its own.
    std::string field = "\"" + std::string(key) + "=";
    // For the folder /srv/a,b"c and the key source, the result is "source=/srv/a,b""c", with the
    // key inside the quotes too.
    for (char c : value) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + "\"";
}

// Both ids must be UUIDs and are normalized, so one pair of ids gives one volume name however its
// letters are written. On failure out keeps its old value.
bool container_volume_name(const char* container_id, const char* data_id, std::string& out) {
    char cid[container_id_size];
    char did[container_id_size];
    if (!str_is_uuid(container_id) || !str_is_uuid(data_id) ||
        !container_id_normalize_text(container_id, cid) ||
        !container_id_normalize_text(data_id, did))
        return false;
    out = std::string("quernhaven-") + cid + "-" + did;
    return true;
}

bool container_data_tar(const RuntimeProvider& provider, const char* container_id,
                        const char* container_folder, const char* data_id,
                        const char* transfer_folder, bool import) {
    std::string volume;
    if (!transfer_folder || !container_volume_name(container_id, data_id, volume)) return false;
    // The transfer folder is bound into the helper below, so it has to exist before the run.
    if (!provider.provider_make_directory ||
        !provider.provider_make_directory(provider.context, transfer_folder))
        return false;
    std::string did = volume.substr(volume.size() - 36);
    // The source is chosen just as for a create, so an export reads the legacy folder where the
    // container uses one.
    std::string source = mount_source(provider, container_folder, did, volume);
    std::string tar = "/transfer/" + did + ".tar";
    std::vector<std::string> arguments = {"run", "--rm"};
    if (provider.data_copy_without_network)
        arguments.insert(arguments.end(), {"--network", "none"});
    // Only the receiving side is writable: an export mounts the data read-only, an import the
    // transfer folder. User 0 lets tar read files of any owner and restore ownership when
    // unpacking.
    arguments.insert(arguments.end(),
                     {"--user", "0", "--mount",
                      source + ",target=/data" + (import ? "" : ",readonly"), "--mount",
                      "type=bind," + container_mount_field("source", transfer_folder) +
                          ",target=/transfer" + (import ? ",readonly" : ""),
                      "--entrypoint", "/bin/tar", "alpine:3.22"});
    if (import)
        arguments.insert(arguments.end(), {"-xpf", tar, "-C", "/data"});
    else
        arguments.insert(arguments.end(), {"-cpf", tar, "-C", "/data", "."});
    return run(provider, arguments);
}

bool container_create_arguments(const RuntimeProvider& provider,
                                const ContainerCreateInputs& inputs, const char* runtime_name,
                                const ValueNode* configuration, std::vector<std::string>& out,
                                ByteBuffer* error) {
    // Cleared before the checks, so a refused configuration does not leave arguments from an
    // earlier call behind.
    out.clear();
    ContainerRuntimeOptions options;
    // The checks come before the list is built because building it can create volumes; an
    // unsupported option must fail before that.
    const char* message = container_runtime_options_validate(configuration, options);
    if (!message)
        message = container_runtime_limits_check(provider.supports_restart_policies != 0,
                                                 provider.supports_host_networking != 0, options);
    if (message) {
        bytebuf_set_error(error, "%s", message);
        return false;
    }
    try {
        push_head(provider, inputs, runtime_name ? runtime_name : "", options, out);
        push_mounts(configuration, out);
        if (!push_persistent_data(provider, inputs, configuration, out)) {
            // The caller's message names the step that failed.
            out.clear();
            return false;
        }
        push_environment(configuration, out);
        push_ports(provider, configuration, out);
        // The client reads words after the image as the command to run in the container, so every
        // option has to precede it.
        out.push_back(inputs.image_tag ? inputs.image_tag : "");
    } catch (const std::bad_alloc&) {
        // Growing the strings and vectors can throw at any step above; the half-built list is
        // dropped and the failure becomes an ordinary false.
        out.clear();
        bytebuf_set_error(error, "Out of memory.");
        return false;
    }
    return true;
}
