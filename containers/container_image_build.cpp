/*
 * Builds container images through the runtime's client and records the volumes an image declares
 * in the container's configuration. A described build first stages its context, then goes through
 * the common build, which prepares the support image if the Dockerfile mentions it, writes the
 * final Dockerfile and hands the command to the runner. The support image carries a digest of its
 * source files as a label, and comparing that label with a fresh digest decides whether it is
 * rebuilt. Volume recording stands apart: it needs an image that can already be inspected.
 */
#include "containers/container_image_build.h"

#include "common/file_util.h"
#include "common/hash.h"
#include "common/value_tree.h"
#include "containers/container_build_jobs.h"
#include "containers/container_error.h"
#include "containers/container_view.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A null and an empty override both mean the default name.
const char* support_image_of(const RuntimeProvider& provider) {
    const char* name = provider.support_image_override;
    return name && *name ? name : "quernhaven/support";
}

// Without a provider, or without its join slot, a forward slash is used. A join that fails gives
// an empty path, which read_whole and write_whole refuse.
std::string joined(const RuntimeProvider* provider, const std::string& folder, const char* name) {
    if (!provider || !provider->provider_path_join) return folder + "/" + name;
    char* path = provider->provider_path_join(provider->context, folder.c_str(), name);
    std::string out = path ? path : "";
    std::free(path);
    return out;
}

// The pointers borrow from the words, so those must stay alive and unchanged while the list is in
// use. The closing null ends the argument list for the runner.
std::vector<const char*> view(const std::vector<std::string>& words) {
    std::vector<const char*> out;
    for (const std::string& word : words)
        out.push_back(word.c_str());
    out.push_back(nullptr);
    return out;
}

// An empty path or a missing slot counts as a failed read, so callers need no test of their own.
// The slot is given the 64 MiB text limit.
bool read_whole(const RuntimeProvider& provider, const std::string& path, ByteBuffer& out) {
    return !path.empty() && provider.provider_read_file &&
           provider.provider_read_file(provider.context, path.c_str(), provider_text_limit, &out);
}

bool write_whole(const RuntimeProvider& provider, const std::string& path, const void* data,
                 uint64_t length) {
    return !path.empty() && provider.provider_write_file &&
           provider.provider_write_file(provider.context, path.c_str(),
                                        static_cast<const uint8_t*>(data), length);
}

// A null output means that the caller wants no text, which counts as success.
bool append_text(ByteBuffer* output, const char* text) {
    return !output || bytebuf_append_str(*output, text);
}

} // namespace

// Returns a new tree that the caller frees, or null when the image cannot be inspected or has no
// Config object. A provider with its own inspect slot is asked through that alone; its failure
// does not fall back to the command.
ValueNode* container_image_config(const RuntimeProvider& provider, const char* image) {
    ValueNode* inspected = nullptr;
    if (provider.provider_inspect_image) {
        if (!provider.provider_inspect_image(provider.context, image, &inspected)) return nullptr;
    } else {
        const char* arguments[] = {"image", "inspect", image, nullptr};
        ByteBuffer output;
        if (!provider_run_capture(provider, arguments, &output)) return nullptr;
        inspected = runtime_output_json_object(output);
    }
    ValuePtr owner(inspected);
    ValueNode* config = value_object_get(inspected, "Config");
    if (!config || config->kind != ValueKind::Object) return nullptr;
    // Config lies inside the inspected tree, which the owner frees on return, so only a copy can
    // leave this function.
    return value_clone(config);
}

// Hashes a list of records, one per file: the name with its NUL, then the 32-byte digest of the
// content. The file "a/b" adds 4 + 32 = 36 bytes. Renaming a file therefore changes the result
// just as editing it does. Without a provider the files are read directly, refusing links. On an
// early failure out is an empty text.
bool container_support_digest(const RuntimeProvider* provider, const SupportResources& resources,
                              char out[65]) {
    out[0] = 0;
    std::vector<std::string> names = resources.file_names;
    // Sorting makes the digest independent of the order in which the provider lists the files;
    // otherwise the same files could cause a rebuild.
    std::sort(names.begin(), names.end());
    ByteBuffer input;
    for (const std::string& name : names) {
        std::string path = resources.folder;
        size_t start = 0;
        // Joins the name piece by piece so that the provider's own separator is used. For
        // "bin/run" the pieces are 0 to 3 and 4 to 7, then start is 8 and the loop ends. The test
        // is <= so that an empty name or a trailing slash still enters the loop and is refused as
        // an empty piece.
        while (start <= name.size()) {
            size_t end = name.find('/', start);
            if (end == std::string::npos) end = name.size();
            if (end == start) return false;
            path = joined(provider, path, name.substr(start, end - start).c_str());
            start = end + 1;
        }
        ByteBuffer content;
        uint8_t digest[32];
        bool read = provider ? read_whole(*provider, path, content)
                             : file_read_all_no_links(path.c_str(), provider_text_limit, content);
        if (!read || !sha256_digest(content.data, content.length, digest) ||
            !bytebuf_append(input, name.c_str(), name.size() + 1) ||
            !bytebuf_append(input, digest, sizeof digest))
            return false;
    }
    return sha256_hex(input.data, input.length, out);
}

namespace {

// A missing image, configuration or label gives an empty text. That never equals a 64-character
// digest, so the comparison in container_support_image_ensure leads to a build.
std::string support_label(const RuntimeProvider& provider, const char* image) {
    ValuePtr config(container_image_config(provider, image));
    const ValueNode* labels = value_object_get(config.get(), "Labels");
    ValueText label(value_object_get_string(labels, "org.quernhaven.support-context"));
    return label ? label.get() : "";
}

// Copies the folder's Dockerfile to the provider's chosen path with the digest added as a label.
// This is the label support_label reads back next time, so both must use the same key.
bool write_support_dockerfile(const RuntimeProvider& provider, const SupportResources& resources,
                              const char* digest) {
    ByteBuffer text;
    if (!read_whole(provider, joined(&provider, resources.folder, "Dockerfile"), text))
        return false;
    // Without this line feed, a last line that lacks one would run into the LABEL instruction and
    // spoil both.
    if (text.length && text.data[text.length - 1] != '\n' && !bytebuf_append_str(text, "\n"))
        return false;
    if (!bytebuf_append_str(text, "LABEL org.quernhaven.support-context=") ||
        !bytebuf_append_str(text, digest) || !bytebuf_append_str(text, "\n"))
        return false;
    return write_whole(provider, resources.dockerfile_path, text.data, text.length);
}

} // namespace

// True means the image is ready; built tells whether this call had to build it. An image whose
// label matches returns early with built false and nothing written.
bool container_support_image_ensure(const RuntimeProvider& provider, bool& built,
                                    ByteBuffer* output) {
    built = false;
    SupportResources resources;
    if (!provider.provider_support_resources ||
        !provider.provider_support_resources(provider.context, &resources)) {
        bytebuf_set_error(output, "Quern Haven's container support resources are missing.\n");
        return false;
    }
    char digest[65];
    if (!container_support_digest(&provider, resources, digest)) return false;
    const char* image = support_image_of(provider);
    if (support_label(provider, image) == digest) return true;
    if (!write_support_dockerfile(provider, resources, digest)) return false;
    std::vector<std::string> words = {
        "build",         "--progress", "plain", "--tag", image, "--file", resources.dockerfile_path,
        resources.folder};
    ByteBuffer collected;
    // The temporary pointer list lives until the end of this call, and words outlives it. The
    // build's text reaches the caller only on failure.
    if (!provider_run_capture(provider, view(words).data(), &collected)) {
        if (output) bytebuf_append(*output, collected.data, collected.length);
        return false;
    }
    built = true;
    return true;
}

namespace {

// Lays out the client's build command. The options that depend on the provider or the inputs are
// added only when they apply, and the context folder comes last as the command's positional
// argument.
std::vector<std::string> build_words(const RuntimeProvider& provider,
                                     const ContainerImageInputs& inputs, const std::string& file,
                                     const char* helpers, const char* support_override) {
    std::vector<std::string> words = {"build"};
    if (provider.build_label_filter) {
        words.push_back("--label");
        words.push_back(provider.build_label_filter);
    }
    for (const char* word : {"--progress", "plain", "--tag"})
        words.push_back(word);
    words.push_back(inputs.image_tag);
    words.push_back("--file");
    words.push_back(file);
    if (helpers) {
        words.push_back("--build-context");
        // The name before the equals sign must match the --from name in the COPY line that
        // container_image_build appends. A helpers folder of /c/Helpers gives
        // quernhaven-helpers=/c/Helpers.
        words.push_back(std::string("quernhaven-helpers=") + helpers);
    }
    if (support_override) {
        words.push_back("--build-context");
        // A named context takes the place of an image of the same name, so a Dockerfile that says
        // FROM quernhaven/support gets the override without its text being changed.
        words.push_back(std::string("quernhaven/support=docker-image://") + support_override);
    }
    words.push_back(inputs.context_folder);
    return words;
}

} // namespace

// Writes Dockerfile.quernhaven into the container folder, runs the build with build.log beside it
// and appends the collected text to output, whether the build worked or not. The caller's
// Dockerfile text itself is never altered.
bool container_image_build(const RuntimeProvider& provider, const ContainerBuildRunner& runner,
                           const ContainerImageInputs& inputs, const char* dockerfile_text,
                           ByteBuffer* output) {
    std::string folder = inputs.container_folder ? inputs.container_folder : "";
    std::string helpers = joined(&provider, folder, "Helpers");
    std::string dockerfile_path = joined(&provider, folder, "Dockerfile.quernhaven");
    std::string text = dockerfile_text ? dockerfile_text : "";
    // This is a plain substring search, so a mention anywhere in the text, even in a comment,
    // prepares the support image. It must be ready before the main build can start from it.
    if (text.find("quernhaven/support") != std::string::npos) {
        bool built = false;
        ByteBuffer support_output;
        if (!container_support_image_ensure(provider, built, &support_output)) {
            append_text(output, "Could not prepare the Quern Haven support image from the "
                                "installed container bootstrap.\n");
            if (output) bytebuf_append(*output, support_output.data, support_output.length);
            return false;
        }
    }
    if (!inputs.context_folder || !*inputs.context_folder || folder.empty()) return false;
    // Helpers are optional: when the slot is missing or declines, the build goes on without the
    // COPY line and without the extra context. The two must go together, since the line needs the
    // context to copy from.
    bool with_helpers = provider.provider_prepare_helpers &&
                        provider.provider_prepare_helpers(provider.context, helpers.c_str());
    // Added at the end, the instruction belongs to the last build stage, which is the one that
    // becomes the image. The leading line feed guards against a text that does not end in one.
    if (with_helpers)
        text += "\nCOPY --from=quernhaven-helpers / /usr/local/lib/quernhaven/helpers/\n";
    if (!write_whole(provider, dockerfile_path, text.data(), text.size())) {
        append_text(output, "Could not write Dockerfile.quernhaven.\n");
        return false;
    }
    const char* support = support_image_of(provider);
    // Only a name that differs from the default needs redirecting; with no override the comparison
    // gives 0 and no context is added.
    const char* override_name = std::strcmp(support, "quernhaven/support") != 0 ? support : nullptr;
    std::string buildx_error;
    // Both features rely on --build-context, which needs buildx, so its absence is reported here
    // in clear words. A plain build skips the test, as does a runner that has no such check.
    if ((with_helpers || override_name) && runner.buildx_present &&
        !runner.buildx_present(buildx_error)) {
        append_text(output, buildx_error.c_str());
        append_text(output, "\n");
        return false;
    }
    std::vector<std::string> words = build_words(
        provider, inputs, dockerfile_path, with_helpers ? helpers.c_str() : nullptr, override_name);
    std::string log_path = joined(&provider, folder, "build.log");
    ByteBuffer collected;
    bool ok = runner.run && runner.run(provider, view(words).data(), log_path.c_str(), &collected);
    if (output) bytebuf_append(*output, collected.data, collected.length);
    return ok;
}

// Fills the build inputs from a description. With a staging slot the staged folder replaces the
// described one, and a null from the slot ends the build; without the slot the described folder is
// used as it is.
bool container_image_build_described(const RuntimeProvider& provider,
                                     const ContainerBuildRunner& runner,
                                     const BuildDescription& build, const char* dockerfile_text,
                                     ByteBuffer& output) {
    char* staged = nullptr;
    if (provider.provider_stage_build_context) {
        staged = provider.provider_stage_build_context(provider.context, &build, &output);
        if (!staged) return false;
    }
    ContainerImageInputs inputs;
    inputs.container_id = build.record.id;
    inputs.container_folder = build.container_folder;
    inputs.context_folder = staged ? staged : build.build_context_folder;
    inputs.image_tag = build.image_tag;
    bool built = container_image_build(provider, runner, inputs, dockerfile_text, &output);
    // The inputs borrow this path, so it can be freed only after the build has returned. Freeing
    // null, when nothing was staged, does nothing.
    std::free(staged);
    return built;
}

namespace {

constexpr const char* volumes_failed = "Could not prepare persistent image volumes.";

// The comparison is exact: "/data" and "/data/" count as different paths. Entries without a
// guestPath are passed over.
bool guest_path_listed(const ValueNode* entries, const char* guest_path) {
    for (uint64_t i = 0; i < value_count(entries); i++) {
        ValueText path(value_object_get_string(value_array_at(entries, i), "guestPath"));
        if (path && std::strcmp(path.get(), guest_path) == 0) return true;
    }
    return false;
}

} // namespace

// Returns null on success and a fixed message otherwise, which the caller must not free. Suppose
// the configuration holds /data and /old, and the image declares /data and /cache. Then /data
// keeps its entry and id, /cache gets a new one, and /old stays but is marked as not declared.
const char* container_image_volumes_record(const RuntimeProvider& provider,
                                           const char* container_id, const char* image) {
    ValuePtr config(container_image_config(provider, image));
    ValuePtr configuration(
        provider.provider_configuration_load
            ? provider.provider_configuration_load(provider.context, container_id)
            : nullptr);
    if (!config || !configuration) return volumes_failed;
    // The work is done on a copy of the array, and nothing is saved until every path has passed,
    // so a refused path leaves the stored configuration as it was.
    ValuePtr entries(value_object_copy_array(configuration.get(), "persistentData"));
    if (!entries) return volumes_failed;
    std::vector<std::string> declared;
    const ValueNode* volumes = value_object_get(config.get(), "Volumes");
    if (volumes && volumes->kind == ValueKind::Object) {
        for (uint64_t i = 0; i < volumes->object.count; i++) {
            const ValueMember& member = volumes->object.members[i];
            std::string path(member.key, member.key_length);
            // The key is built with its length, so an inner NUL is still visible here. The C
            // string calls below would stop at it and check or store a shortened path.
            if (path.find('\0') != std::string::npos || !path_guest_valid(path.c_str()))
                return "The image declares a volume path that Quern Haven cannot mount.";
            declared.push_back(path);
            // New entries go into this same array, so a path met twice would still get only one
            // entry.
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
    // Every entry is marked afresh, old ones included, because a changed image may have dropped a
    // volume it used to declare. An entry without a path is marked false.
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
