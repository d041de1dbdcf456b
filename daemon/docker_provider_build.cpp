#include "common/file_util.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_view.h"
#include "daemon/docker_provider.h"
#include "daemon/runtime_commands.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

ValueNode* docker_image_config(const RuntimeProvider& provider, const char* image) {
    ValueNode* inspected = nullptr;
    if (provider.provider_inspect_image) {
        if (!provider.provider_inspect_image(provider.context, image, &inspected)) return nullptr;
    } else {
        CommandArgs args;
        ByteBuffer output;
        if (!runtime_args_image_inspect(image, args) ||
            !provider_run_capture(provider, command_args_view(args).data(), &output))
            return nullptr;
        inspected = runtime_output_json_object(output);
    }
    ValuePtr owner(inspected);
    ValueNode* config = value_object_get(inspected, "Config");
    if (!config || config->kind != ValueKind::Object) return nullptr;
    return value_clone(config);
}

namespace {

RuntimeProviderContext* ctx(const RuntimeProvider& provider) {
    return static_cast<RuntimeProviderContext*>(provider.context);
}

bool append_text(ByteBuffer* output, const char* text) {
    return !output || bytebuf_append_str(*output, text);
}

} // namespace

bool docker_image_build(const RuntimeProvider& provider, const DockerBuildInputs& inputs,
                        const char* dockerfile_text, ByteBuffer* output) {
    std::string folder = inputs.container_folder;
    std::string helpers = folder + "/Helpers";
    std::string dockerfile_path = folder + "/Dockerfile.quernhaven";
    std::string text = dockerfile_text ? dockerfile_text : "";
    if (text.find("quernhaven/support") != std::string::npos) {
        bool built = false;
        ByteBuffer support_output;
        if (!docker_support_image_ensure(provider, built, &support_output)) {
            append_text(output, "Could not prepare the Quern Haven support image from the "
                                "installed container bootstrap.\n");
            if (output) bytebuf_append(*output, support_output.data, support_output.length);
            return false;
        }
    }
    if (!inputs.context_folder || !*inputs.context_folder) return false;
    bool with_helpers = provider.provider_prepare_helpers &&
                        provider.provider_prepare_helpers(provider.context, helpers.c_str());
    if (with_helpers)
        text += "\nCOPY --from=quernhaven-helpers / /usr/local/lib/quernhaven/helpers/\n";
    if (!file_write_atomic(dockerfile_path.c_str(), text.data(), text.size(), 0644)) {
        append_text(output, "Could not write Dockerfile.quernhaven.\n");
        return false;
    }
    RuntimeImageBuild build;
    build.label_filter = provider.build_label_filter;
    build.image_tag = inputs.image_tag;
    build.dockerfile = dockerfile_path.c_str();
    build.helpers_folder = with_helpers ? helpers.c_str() : nullptr;
    const char* support = support_image_name(provider.support_image_override);
    build.support_override = std::strcmp(support, "quernhaven/support") != 0 ? support : nullptr;
    build.context_folder = inputs.context_folder;
    std::string buildx_error;
    if ((build.helpers_folder || build.support_override) && !docker_buildx_present(buildx_error)) {
        append_text(output, buildx_error.c_str());
        append_text(output, "\n");
        return false;
    }
    CommandArgs args;
    if (!runtime_args_image_build(build, args)) return false;
    // The log gets every byte as it comes; memory keeps only the tail for messages.
    std::string log_path = folder + "/build.log";
    UniqueFd log(
        open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    ByteBuffer collected;
    bool ok =
        docker_provider_run(*ctx(provider), command_args_view(args).data(), &collected, log.get());
    if (!log && collected.length) {
        file_write_atomic(log_path.c_str(), collected.data, collected.length, 0600);
    }
    if (output) bytebuf_append(*output, collected.data, collected.length);
    return ok;
}

namespace {

constexpr const char* volumes_failed = "Could not prepare persistent image volumes.";

bool guest_path_listed(const ValueNode* entries, const char* guest_path) {
    for (uint64_t i = 0; i < value_count(entries); i++) {
        ValueText path(value_object_get_string(value_array_at(entries, i), "guestPath"));
        if (path && std::strcmp(path.get(), guest_path) == 0) return true;
    }
    return false;
}

} // namespace

const char* docker_image_volumes_record(const RuntimeProvider& provider, const char* container_id,
                                        const char* image) {
    ValuePtr config(docker_image_config(provider, image));
    ValuePtr configuration(
        provider.provider_configuration_load
            ? provider.provider_configuration_load(provider.context, container_id)
            : nullptr);
    if (!config || !configuration) return volumes_failed;
    ValuePtr entries(value_object_copy_array(configuration.get(), "persistentData"));
    if (!entries) return volumes_failed;
    std::vector<std::string> declared;
    const ValueNode* volumes = value_object_get(config.get(), "Volumes");
    if (volumes && volumes->kind == ValueKind::Object) {
        for (uint64_t i = 0; i < volumes->object.count; i++) {
            const ValueMember& member = volumes->object.members[i];
            std::string path(member.key, member.key_length);
            if (path.find('\0') != std::string::npos || !path_guest_valid(path.c_str()))
                return "The image declares a volume path that Quern Haven cannot mount.";
            declared.push_back(path);
            if (guest_path_listed(entries.get(), path.c_str())) continue;
            char id[container_id_size];
            ValuePtr entry(value_new_object());
            if (!entry || !provider.provider_new_identifier(provider.context, id) ||
                !value_object_set_text(entry.get(), "id", id) ||
                !value_object_set_text(entry.get(), "guestPath", path.c_str()) ||
                !value_array_push(entries.get(), entry.release()))
                return volumes_failed;
        }
    }
    for (uint64_t i = 0; i < value_count(entries.get()); i++) {
        ValueNode* entry = value_array_at(entries.get(), i);
        ValueText path(value_object_get_string(entry, "guestPath"));
        bool is_declared = false;
        for (const std::string& d : declared)
            is_declared = is_declared || (path && d == path.get());
        if (!value_object_set_bool(entry, "isDeclared", is_declared)) return volumes_failed;
    }
    if (!value_object_set(configuration.get(), "persistentData", entries.release()) ||
        !provider.provider_configuration_save(provider.context, container_id, configuration.get()))
        return volumes_failed;
    return nullptr;
}
