// The export of a share archive: staging the definition, the shared configuration, the volume
// archives and the mounted folders in a new transfer folder, the manifest, then the archive
// that is left alone there for download.
#include "containers/container_share.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_create_arguments.h"
#include "containers/container_dockerfile.h"
#include "containers/container_error.h"
#include "containers/container_operations.h"
#include "containers/container_record.h"
#include "containers/container_state.h"
#include "containers/container_transfers.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kLinked = "Linked files and folders cannot be shared.";
const char* const kPrepare = "Could not prepare the container for sharing.";
const char* const kData = "Could not archive the container's persistent data.";

// Bytes of 0x80 and up pass, so a multi-byte UTF-8 letter stays whole instead of turning into
// several dashes. Space and dot are not included; share_folder_name lets them through itself.
bool is_name_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c >= 0x80;
}

// State of one export, handed through the staging steps. The references are borrowed from
// container_share_prepare, so the provider hold there has to outlive this object. volumes and
// mounts tell archive_make which optional folders were staged.
struct Export {
    const ContainerHost& host;
    const RuntimeProvider& provider;
    const ContainerRecord& record;
    ByteBuffer* error;
    std::string folder; // the transfer folder
    bool volumes = false;
    bool mounts = false;
};

// An empty string stands for a path that could not be joined, so callers test for it or pass it to
// a function that does.
std::string join(const RuntimeProvider& provider, const std::string& folder, const char* name) {
    ValueText path(provider_path_join_checked(provider, folder.c_str(), name));
    return path ? std::string(path.get()) : std::string();
}

// True only when the path is usable, the document encodes and the provider reports the write as
// done. The error text is left to the caller, which knows what the document was for.
bool write_document(const RuntimeProvider& provider, const std::string& path,
                    const ValueNode* document) {
    ByteBuffer encoded;
    return !path.empty() && qrwv_encode(document, encoded) && provider.provider_write_file &&
           provider.provider_write_file(provider.context, path.c_str(), encoded.data,
                                        encoded.length);
}

// Copies a folder, then looks for links in the copy and not in the source, so that what is checked
// is what the archive will hold. A refused copy stays where it is, because container_share_prepare
// removes the whole transfer folder on failure.
bool copy_checked(Export& e, const std::string& from, const std::string& to) {
    const ContainerHost& host = e.host;
    // The copy call's own error text is dropped in favour of the general message.
    ByteBuffer ignored;
    if (!host.ctrhost_is_directory || !host.ctrhost_is_directory(host.context, from.c_str()) ||
        !host.ctrhost_tree_copy ||
        !host.ctrhost_tree_copy(host.context, from.c_str(), to.c_str(), &ignored)) {
        bytebuf_set_error(e.error, "%s", kPrepare);
        return false;
    }
    // A link would point at the exporter's own files on the importing host.
    if (!host.ctrhost_tree_has_links || host.ctrhost_tree_has_links(host.context, to.c_str())) {
        // Also reached when the host has no call to look for links: an unchecked copy is treated
        // like one that has them.
        bytebuf_set_error(e.error, "%s", kLinked);
        return false;
    }
    return true;
}

// Builds the configuration that travels in the archive: a clone without "realized", with only the
// declared volumes and with "baseImage" taken from the staged Dockerfile. The source stays
// unchanged, since the volume and mount steps still read it. The caller owns the result; null
// means that a step failed.
ValueNode* shared_configuration(Export& e, const ValueNode* configuration,
                                const std::string& context_folder) {
    ValuePtr shared(value_clone(configuration));
    if (!shared) return nullptr;
    value_object_remove(shared.get(), "realized");
    const ValueNode* data = value_object_get(configuration, "persistentData");
    ValuePtr declared(value_new_array());
    // Of three volumes with the second not declared, the first and third are kept in that order.
    // stage_volumes applies the same test, so the configuration and the archived data name the
    // same volumes.
    for (uint64_t i = 0; declared && i < value_count(data); i++)
        if (value_is_declared(value_array_at(data, i)))
            value_array_push(declared.get(), value_clone(value_array_at(data, i)));
    if (!declared || !value_object_set(shared.get(), "persistentData", declared.release()))
        return nullptr;
    std::string path = join(e.provider, context_folder, "Dockerfile");
    ValueText text(path.empty() ? nullptr : provider_read_text(e.provider, path.c_str()));
    ValueText base(text ? dockerfile_base_image(text.get()) : nullptr);
    // An unreadable Dockerfile, one without a base image and an empty image name all end in the
    // default image.
    const char* image = base && base.get()[0] ? base.get() : container_default_base_image;
    value_object_set(shared.get(), "baseImage",
                     value_new_data(ValueKind::String, image, std::strlen(image)));
    return shared->incomplete ? nullptr : shared.release();
}

// The build context has to be copied first, because shared_configuration reads the Dockerfile from
// the copy. The configuration is then written into that copy as configuration.qrwv, where settle
// picks it up on the importing side.
bool stage_definition(Export& e, const ValueNode* configuration) {
    ValueText source(e.host.ctrhost_build_context_folder
                         ? e.host.ctrhost_build_context_folder(e.host.context, &e.record, 0)
                         : nullptr);
    std::string target = join(e.provider, e.folder, "BuildContext");
    if (!source || target.empty()) {
        bytebuf_set_error(e.error, "%s", kPrepare);
        return false;
    }
    if (!copy_checked(e, source.get(), target)) return false;
    ValuePtr shared(shared_configuration(e, configuration, target));
    if (!shared ||
        !write_document(e.provider, join(e.provider, target, "configuration.qrwv"), shared.get())) {
        bytebuf_set_error(e.error, "Could not write the shared configuration.");
        return false;
    }
    return true;
}

// A volume archive waiting to be loaded is the data itself; otherwise the volume is exported.
bool stage_volume(Export& e, const std::string& archives, const std::string& container_folder,
                  const char* data_id) {
    // The file is named by the volume's id in the container folder and in the transfer folder
    // alike, so an import can move the whole folder and the archives are still found by id.
    std::string name = std::string(data_id) + ".tar";
    std::string waiting =
        join(e.provider, join(e.provider, container_folder, "Volume Archives"), name.c_str());
    const ContainerHost& host = e.host;
    // A size of 0 or more means that the file exists. Otherwise nothing is waiting and the volume
    // itself is exported below.
    if (!waiting.empty() && host.ctrhost_file_size &&
        host.ctrhost_file_size(host.context, waiting.c_str()) >= 0) {
        std::string target = join(e.provider, archives, name.c_str());
        ByteBuffer copy;
        // Archives are plain files; a tree copy of one file copies it.
        return host.ctrhost_tree_copy &&
               host.ctrhost_tree_copy(host.context, waiting.c_str(), target.c_str(), &copy);
    }
    return container_data_tar(e.provider, e.record.id, container_folder.c_str(), data_id,
                              archives.c_str(), false);
}

// Archives the declared volumes and stops at the first failure, so a finished export with data
// does not lack one of them.
bool stage_volumes(Export& e, const ValueNode* configuration) {
    const ValueNode* data = value_object_get(configuration, "persistentData");
    ValueText container_folder(e.host.ctrhost_container_folder
                                   ? e.host.ctrhost_container_folder(e.host.context, &e.record, 0)
                                   : nullptr);
    std::string archives = join(e.provider, e.folder, "Volume Archives");
    for (uint64_t i = 0; i < value_count(data); i++) {
        const ValueNode* entry = value_array_at(data, i);
        if (!value_is_declared(entry)) continue;
        ValueText id(value_object_get_string(entry, "id"));
        // The id becomes a file name, so it has to be a UUID; other text could bring separators
        // into the path. The order of the chain matters too: the folder is made before an archive
        // is written into it.
        bool ok = id && str_is_uuid(id.get()) && container_folder && !archives.empty() &&
                  e.provider.provider_make_directory &&
                  e.provider.provider_make_directory(e.provider.context, archives.c_str()) &&
                  stage_volume(e, archives, container_folder.get(), id.get());
        if (!ok) {
            bytebuf_set_error(e.error, "%s", kData);
            return false;
        }
        // Set only after a volume was staged, so a container without declared volumes gets no
        // "Volume Archives" entry in the archive.
        e.volumes = true;
    }
    return true;
}

// Sorts the mounts into two arrays. A mount is copied when folders were asked for, its id is a
// UUID and its host path is a folder now; otherwise it goes to `omitted` and the export carries
// on. Of three mounts with one deleted on the host, `included` gets two and `omitted` one. A
// failed copy or a link inside a chosen folder stops the whole export.
bool stage_mounts(Export& e, const ValueNode* configuration, bool include, ValueNode* included,
                  ValueNode* omitted) {
    const ValueNode* mounts = value_object_get(configuration, "mounts");
    std::string root = join(e.provider, e.folder, "Mounted Folders");
    for (uint64_t i = 0; i < value_count(mounts); i++) {
        const ValueNode* mount = value_array_at(mounts, i);
        ValueText id(value_object_get_string(mount, "id"));
        ValueText host_path(value_object_get_string(mount, "hostPath"));
        bool take = include && id && str_is_uuid(id.get()) && host_path &&
                    e.host.ctrhost_is_directory &&
                    e.host.ctrhost_is_directory(e.host.context, host_path.get());
        if (!take) {
            value_array_push(omitted, value_clone(mount));
            continue;
        }
        // Made for the first mount that is taken, so an export without one has no empty "Mounted
        // Folders".
        if (!e.mounts && !(e.provider.provider_make_directory &&
                           e.provider.provider_make_directory(e.provider.context, root.c_str()))) {
            bytebuf_set_error(e.error, "%s", kPrepare);
            return false;
        }
        e.mounts = true;
        // The copy is named by the mount's id and not by its host folder, so two mounts that both
        // end in "data" stay apart. The import looks the folder up by the same id.
        if (!copy_checked(e, host_path.get(), join(e.provider, root, id.get()))) return false;
        value_array_push(included, value_clone(mount));
    }
    return !included->incomplete && !omitted->incomplete;
}

// Only a boolean true counts. A missing member, a number or the text "true" gives false, so data
// and folders stay out unless they are clearly asked for.
bool argument_flag(const ValueNode* arguments, const char* key) {
    const ValueNode* node = value_object_get(arguments, key);
    return node && node->kind == ValueKind::Bool && node->flag;
}

// Takes over `included` and `omitted`: they go into the manifest, or are freed when it cannot be
// made. The caller must not use them afterwards.
ValueNode* manifest_make(const Export& e, bool with_data, ValueNode* included, ValueNode* omitted) {
    HostLimits limits = ctrhost_limits(e.host, e.record.provider);
    ValuePtr manifest(value_new_object());
    if (!manifest) {
        value_free(included);
        value_free(omitted);
        return nullptr;
    }
    const char* name = e.record.display_name ? e.record.display_name : "";
    const char* provider = e.record.provider ? e.record.provider : "";
    // The import compares this for equality, so an archive made under another value of
    // share_manifest_version is refused there.
    value_object_set_int(manifest.get(), "version", share_manifest_version);
    value_object_set(manifest.get(), "name",
                     value_new_data(ValueKind::String, name, std::strlen(name)));
    // A record with 0 CPUs has no number of its own, so the host default is written; one with 4
    // writes 4. Memory follows the same rule.
    value_object_set_int(manifest.get(), "cpus",
                         e.record.cpus ? e.record.cpus : limits.default_cpus);
    value_object_set_int(manifest.get(), "memoryInMB",
                         e.record.memory_mb ? e.record.memory_mb : limits.default_memory_mb);
    value_object_set(manifest.get(), "sourceRuntimeProviderID",
                     value_new_data(ValueKind::String, provider, std::strlen(provider)));
    // Records what was asked for, so it is true even when the container has no declared volume.
    value_object_set_bool(manifest.get(), "includesPersistentData", with_data);
    value_object_set(manifest.get(), "includedMounts", included);
    value_object_set(manifest.get(), "omittedMounts", omitted);
    return manifest->incomplete ? nullptr : manifest.release();
}

// Packs the staged entries, puts the archive's size into `result` and then removes the staged
// copies. The removal comes last because the archive is made from them; its outcome is not tested.
bool archive_make(Export& e, ValueNode* result) {
    // The host call gets no count, so the list has to end in null: at most four of the five slots
    // are filled. With mounts but no volumes it holds manifest.qrwv, BuildContext, Mounted Folders
    // and two nulls, and n is 3.
    const char* entries[5] = {"manifest.qrwv", "BuildContext", nullptr, nullptr, nullptr};
    size_t n = 2;
    if (e.volumes) entries[n++] = "Volume Archives";
    if (e.mounts) entries[n++] = "Mounted Folders";
    std::string archive = join(e.provider, e.folder, transfer_export_file);
    const ContainerHost& host = e.host;
    if (archive.empty() || !host.ctrhost_archive_create ||
        !host.ctrhost_archive_create(host.context, archive.c_str(), e.folder.c_str(), entries,
                                     e.error)) {
        bytebuf_set_error(e.error, "Could not create the shared container archive.");
        return false;
    }
    // -1 also stands for a host that cannot tell the size, so the export fails rather than report
    // an unknown byteCount.
    int64_t size =
        host.ctrhost_file_size ? host.ctrhost_file_size(host.context, archive.c_str()) : -1;
    if (size < 0) {
        bytebuf_set_error(e.error, "Could not create the shared container archive.");
        return false;
    }
    value_object_set_int(result, "byteCount", size);
    for (size_t i = 0; i < n; i++) {
        std::string staged = join(e.provider, e.folder, entries[i]);
        // The manifest is a plain file and needs the file call; the other entries are folders.
        if (i == 0) {
            if (e.provider.provider_remove_file)
                e.provider.provider_remove_file(e.provider.context, staged.c_str());
        } else if (host.ctrhost_tree_remove) {
            host.ctrhost_tree_remove(host.context, staged.c_str());
        }
    }
    return true;
}

// Runs the steps in the order they depend on each other: the manifest lists what stage_mounts took
// and left out, and the archive needs the manifest and the flags set while staging. On failure it
// just returns and leaves the staged files to the caller.
bool export_run(Export& e, const ValueNode* arguments, ValueNode* result) {
    ValuePtr configuration(
        e.provider.provider_configuration_load
            ? e.provider.provider_configuration_load(e.provider.context, e.record.id)
            : nullptr);
    // When no configuration can be loaded, the export goes on with an empty one.
    if (!configuration) configuration.reset(container_configuration_empty());
    if (!configuration || !stage_definition(e, configuration.get())) return false;
    bool with_data = argument_flag(arguments, "includePersistentData");
    if (with_data && !stage_volumes(e, configuration.get())) return false;
    ValuePtr included(value_new_array()), omitted(value_new_array());
    if (!included || !omitted ||
        !stage_mounts(e, configuration.get(), argument_flag(arguments, "includeMountedFolders"),
                      included.get(), omitted.get())) {
        bytebuf_set_error(e.error, "%s", kPrepare);
        return false;
    }
    // Counted now because release() below hands both arrays to manifest_make and leaves these
    // pointers null.
    uint64_t included_count = value_count(included.get());
    uint64_t omitted_count = value_count(omitted.get());
    ValuePtr manifest(manifest_make(e, with_data, included.release(), omitted.release()));
    if (!manifest ||
        !write_document(e.provider, join(e.provider, e.folder, "manifest.qrwv"), manifest.get())) {
        bytebuf_set_error(e.error, "Could not write the share manifest.");
        return false;
    }
    if (!archive_make(e, result)) return false;
    std::string file_name = share_file_name(e.record.display_name);
    value_object_set(result, "fileName",
                     value_new_data(ValueKind::String, file_name.data(), file_name.size()));
    value_object_set_int(result, "includedMountCount", static_cast<int64_t>(included_count));
    value_object_set_int(result, "omittedMountCount", static_cast<int64_t>(omitted_count));
    return !result->incomplete;
}

} // namespace

// Each byte gives one byte, so "Container" is used only for a null or empty name. "My App.v2"
// becomes "My-App-v2.quernhaven-container".
std::string share_file_name(const char* display_name) {
    std::string name;
    for (const char* c = display_name ? display_name : ""; *c; c++)
        name += is_name_byte(static_cast<unsigned char>(*c)) ? *c : '-';
    if (name.empty()) name = "Container";
    return name + ".quernhaven-container";
}

// Trimming removes "." and ".." completely, so the cleaned text cannot name the current or the
// parent folder. Separators have become dashes by then: " ../My App. " turns into " ..-My App. "
// and then into "-My App". The fallback is returned as it is.
std::string share_folder_name(const char* text, const char* fallback) {
    std::string name;
    for (const char* c = text ? text : ""; *c; c++) {
        unsigned char b = static_cast<unsigned char>(*c);
        name += (is_name_byte(b) || b == ' ' || b == '.') ? *c : '-';
    }
    size_t start = 0, end = name.size();
    while (start < end && (name[start] == ' ' || name[start] == '.'))
        start++;
    while (end > start && (name[end - 1] == ' ' || name[end - 1] == '.'))
        end--;
    name = name.substr(start, end - start);
    return name.empty() ? std::string(fallback) : name;
}

// Refuses an unmanaged container, or one still being built, before it opens the provider. Then it
// makes a transfer folder under a new identifier and runs the export there; the answer carries
// that identifier as "transferID".
bool container_share_prepare(const ContainerHost& host, const ContainerRecord& record,
                             const ValueNode* arguments, ValueNode* result, ByteBuffer* error) {
    if (!(record.flags & container_record_managed)) {
        bytebuf_set_error(error, "%s", container_op_unmanaged);
        return false;
    }
    if (container_is_transient(host, record)) {
        bytebuf_set_error(error, "Wait for the container build to finish, then share it.");
        return false;
    }
    // Has to stay in scope until the export ends, since Export keeps a reference to hold.provider.
    ContainerProviderHold hold(host, record.provider, &record);
    if (!hold.open) {
        bytebuf_set_error(error, "%s", container_runtime_unavailable);
        return false;
    }
    char id[container_id_size];
    ValueText folder;
    // `id` is filled by provider_new_identifier, so it is used only once that call has succeeded.
    // If a part of the chain fails, `folder` stays null.
    if (hold.provider.provider_new_identifier &&
        hold.provider.provider_new_identifier(hold.provider.context, id) &&
        host.ctrhost_transfer_folder)
        folder.reset(host.ctrhost_transfer_folder(host.context, id, 1));
    if (!folder) {
        bytebuf_set_error(error, "%s", kPrepare);
        return false;
    }
    Export e{host, hold.provider, record, error, folder.get()};
    if (!export_run(e, arguments, result)) {
        // Whatever was staged goes with the folder, which is why the steps have no clean-up of
        // their own.
        if (host.ctrhost_tree_remove) host.ctrhost_tree_remove(host.context, folder.get());
        return false;
    }
    return value_object_set(result, "transferID",
                            value_new_data(ValueKind::String, id, std::strlen(id)));
}

bool container_op_prepare_share(ContainerOperationCall& call) {
    return container_share_prepare(*call.host, *call.record, call.request->arguments, call.result,
                                   call.error);
}
