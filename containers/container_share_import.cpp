// The import of an uploaded share archive: unpacked once into Extracted, checked, then moved
// into a new container whose build is started. The upload stays until the import finishes,
// so a failed import can be retried with other arguments.
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_configuration.h"
#include "containers/container_error.h"
#include "containers/container_jobs.h"
#include "containers/container_operations.h"
#include "containers/container_record.h"
#include "containers/container_share.h"
#include "containers/container_transfers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kInvalidConfiguration = "The shared container configuration is invalid.";
// 64 * 1024 * 1024, the read limit for the manifest and the shared configuration, both of which
// come out of an uploaded archive.
constexpr uint64_t kDocumentLimit = 67108864;

// What the steps of one import share. The references are borrowed from transfer_finish_import, so
// the provider hold there has to stay alive while this is in use.
struct Import {
    const ContainerHost& host;
    const RuntimeProvider& provider;
    ByteBuffer* error;
    std::string folder;    // the transfer folder
    std::string extracted; // <folder>/Extracted
};

// One included mount with the folder name it gets under the destination root.
struct IncludedMount {
    // Points into the manifest tree, so the manifest has to outlive the list; import_run holds
    // both.
    const ValueNode* entry;
    // The normalised UUID, which is also the folder's name under "Mounted Folders".
    std::string id;
    // The manifest's own name for the mount. It may be empty, and the messages then say "Mounted
    // Folder".
    std::string name;
    // Cleaned for use as a folder name and different from the others in the list, even when case
    // is ignored.
    std::string directory;
};

// Empty when the join fails. The helpers below refuse an empty path, so through them a failed join
// does not reach the host.
std::string join(const RuntimeProvider& provider, const std::string& folder, const char* name) {
    ValueText path(provider_path_join_checked(provider, folder.c_str(), name));
    return path ? std::string(path.get()) : std::string();
}

// A missing member and an empty text give the same result, so callers need one test for both.
std::string text_member(const ValueNode* object, const char* key) {
    ValueText text(value_object_get_string(object, key));
    return text ? std::string(text.get()) : std::string();
}

ValueNode* text_value(const std::string& text) {
    return value_new_data(ValueKind::String, text.data(), text.size());
}

bool is_folder(const ContainerHost& host, const std::string& path) {
    return !path.empty() && host.ctrhost_is_directory &&
           host.ctrhost_is_directory(host.context, path.c_str());
}

// The test for an empty path matters here: a failed join must not turn into a removal of some
// other folder.
bool remove_tree(const ContainerHost& host, const std::string& path) {
    return !path.empty() && host.ctrhost_tree_remove &&
           host.ctrhost_tree_remove(host.context, path.c_str());
}

// False covers an unusable path, a host without the call and a failed move alike.
bool move(const ContainerHost& host, const std::string& from, const std::string& to) {
    return !from.empty() && !to.empty() && host.ctrhost_path_move &&
           host.ctrhost_path_move(host.context, from.c_str(), to.c_str());
}

// Null for an unusable path, a failed read or bytes that do not decode. The kind of the root is
// not checked, so callers test for an object themselves. The caller owns the tree.
ValueNode* read_document(const RuntimeProvider& provider, const std::string& path) {
    ByteBuffer bytes;
    if (path.empty() || !provider.provider_read_file ||
        !provider.provider_read_file(provider.context, path.c_str(), kDocumentLimit, &bytes))
        return nullptr;
    return qrwv_decode(bytes.data, bytes.length);
}

// Extracts into Staging and moves that to Extracted once it is complete. Finding Extracted is
// therefore enough to skip the work, as on the second request that follows ask_destination.
bool unpack(Import& im) {
    if (is_folder(im.host, im.extracted)) return true;
    std::string staging = join(im.provider, im.folder, "Staging");
    std::string upload = join(im.provider, im.folder, transfer_upload_file);
    // An earlier attempt may have stopped half way, and its files must not mix with those of this
    // one.
    remove_tree(im.host, staging);
    bool ok =
        im.host.ctrhost_archive_extract &&
        im.host.ctrhost_archive_extract(im.host.context, upload.c_str(), staging.c_str(), im.error);
    if (ok && !(ok = move(im.host, staging, im.extracted)))
        bytebuf_set_error(im.error, "Could not unpack the shared container.");
    if (!ok) {
        bytebuf_set_error(im.error, "Could not unpack the shared container.");
        remove_tree(im.host, staging);
    }
    return ok;
}

// Compares byte by byte, so names of different length do not match. The casts are needed because
// tolower is undefined for most negative values, which a plain char can have for bytes of 0x80 and
// up.
bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Case is ignored because "data" and "Data" are one folder on some file systems. Mounts called
// data, Data and data, in that order, get the directories "data", "Data 2" and "data 3".
bool name_taken(const std::vector<IncludedMount>& mounts, const std::string& name) {
    for (const IncludedMount& m : mounts)
        if (same_ignoring_case(m.directory, name)) return true;
    return false;
}

// Every included mount must name a real folder of the archive by a UUID: any other id would
// reach outside Extracted when it is joined into a path.
bool included_mounts(Import& im, const ValueNode* manifest, std::vector<IncludedMount>& out) {
    const ValueNode* list = value_object_get(manifest, "includedMounts");
    // No list means no included mounts; a member of another kind makes the archive invalid.
    if (list && list->kind != ValueKind::Array) {
        bytebuf_set_error(im.error, "%s", kInvalidConfiguration);
        return false;
    }
    std::string folders = join(im.provider, im.extracted, "Mounted Folders");
    for (uint64_t i = 0; i < value_count(list); i++) {
        const ValueNode* entry = value_array_at(list, i);
        char id[container_id_size];
        ValueText given(value_object_get_string(entry, "id"));
        // Both tests have to pass: the text normalises to an identifier, and it is 36 characters
        // long like a UUID with dashes. From here on the normalised id is used in paths, not the
        // given text.
        if (!given || !container_id_normalize_text(given.get(), id) ||
            std::strlen(given.get()) != 36) {
            bytebuf_set_error(im.error, "%s", kInvalidConfiguration);
            return false;
        }
        std::string base = text_member(entry, "name");
        if (base.empty()) {
            std::string host_path = text_member(entry, "hostPath");
            size_t end = host_path.find_last_not_of("/\\");
            host_path = end == std::string::npos ? "" : host_path.substr(0, end + 1);
            size_t cut = host_path.find_last_of("/\\");
            base = cut == std::string::npos ? host_path : host_path.substr(cut + 1);
        }
        // Cleaned before it is compared, since different names can become equal: "a:b" and "a?b"
        // both give "a-b".
        std::string directory = share_folder_name(base.c_str(), "Mounted Folder");
        std::string unique = directory;
        for (int n = 2; name_taken(out, unique); n++) {
            char text[600];
            std::snprintf(text, sizeof text, "%s %d", directory.c_str(), n);
            unique = text;
        }
        out.push_back({entry, id, text_member(entry, "name"), unique});
        // A folder that is absent from the archive passes here; destination_checked reports it
        // later with its name.
        std::string source = join(im.provider, folders, id);
        if (!is_folder(im.host, source) && im.provider.provider_path_exists &&
            im.provider.provider_path_exists(im.provider.context, source.c_str())) {
            // Present but not a real folder (a link): never moved.
            bytebuf_set_error(im.error, "%s", kInvalidConfiguration);
            return false;
        }
    }
    return true;
}

// Builds the list that goes with the question for a destination: where each folder came from,
// where it appears in the container and which directory name it will get. The caller owns the
// array; null means that it could not be built.
ValueNode* import_mounts_value(const std::vector<IncludedMount>& mounts) {
    ValuePtr list(value_new_array());
    for (const IncludedMount& m : mounts) {
        ValueNode* item = value_new_object();
        if (!item) return nullptr;
        value_object_set(item, "id", text_value(m.id));
        value_object_set(item, "name", text_value(m.name));
        value_object_set(item, "sourceHostPath", text_value(text_member(m.entry, "hostPath")));
        value_object_set(item, "guestPath", text_value(text_member(m.entry, "guestPath")));
        // Anything but a boolean true is reported as not read-only.
        const ValueNode* read_only = value_object_get(m.entry, "isReadOnly");
        value_object_set_bool(item, "isReadOnly",
                              read_only && read_only->kind == ValueKind::Bool && read_only->flag);
        value_object_set(item, "directoryName", text_value(m.directory));
        value_array_push(list.get(), item);
    }
    return list && !list->incomplete ? list.release() : nullptr;
}

// Answers with a question instead of an import, and returns true because that is a valid result.
// Nothing has been moved out of Extracted yet, so a second request that carries
// "mountDestinationRoot" can go on from there.
bool ask_destination(Import& im, const std::string& name, const std::vector<IncludedMount>& mounts,
                     ValueNode* result) {
    ValueText root(im.host.ctrhost_share_folder_default
                       ? im.host.ctrhost_share_folder_default(im.host.context)
                       : nullptr);
    // The two texts are put together as they are, so a separator between them has to come from the
    // host's default folder.
    std::string suggested =
        std::string(root ? root.get() : "") + share_folder_name(name.c_str(), "Imported Container");
    value_object_set_bool(result, "needsMountDestination", true);
    value_object_set(result, "importName", text_value(name));
    value_object_set(result, "suggestedMountRoot", text_value(suggested));
    value_object_set(result, "importMounts", import_mounts_value(mounts));
    return !result->incomplete;
}

// Checks the whole destination before settle moves a folder, so a refusal leaves Extracted intact
// for another try. The root need not exist yet, because settle makes it; if it does exist, it has
// to be a folder.
bool destination_checked(Import& im, const std::string& root,
                         const std::vector<IncludedMount>& mounts) {
    const ContainerHost& host = im.host;
    if (!host.ctrhost_is_absolute_path ||
        !host.ctrhost_is_absolute_path(host.context, root.c_str())) {
        bytebuf_set_error(im.error, "Choose an absolute destination folder on this computer.");
        return false;
    }
    bool exists = im.provider.provider_path_exists &&
                  im.provider.provider_path_exists(im.provider.context, root.c_str());
    if (exists && !is_folder(host, root)) {
        bytebuf_set_error(im.error, "The mounted-folder destination is not a folder.");
        return false;
    }
    std::string folders = join(im.provider, im.extracted, "Mounted Folders");
    for (const IncludedMount& m : mounts) {
        // Only the directories about to be created are looked up, so a root that holds other
        // things is accepted.
        std::string target = join(im.provider, root, m.directory.c_str());
        if (im.provider.provider_path_exists &&
            im.provider.provider_path_exists(im.provider.context, target.c_str())) {
            bytebuf_set_error(im.error,
                              "The destination already contains %s. Choose another folder so "
                              "imported data is not overwritten.",
                              m.directory.c_str());
            return false;
        }
        // The source is looked up by id, which is its name in the archive, while the target above
        // uses the directory name.
        if (!is_folder(host, join(im.provider, folders, m.id.c_str()))) {
            bytebuf_set_error(im.error, "The shared container is missing the included folder %s.",
                              m.name.empty() ? "Mounted Folder" : m.name.c_str());
            return false;
        }
    }
    return true;
}

ValueNode* preparing_progress() {
    ValueNode* progress = value_new_object();
    if (!progress) return nullptr;
    value_object_set(progress, "phase", text_value("preparing"));
    // The escaped bytes are the UTF-8 form of the ellipsis character.
    value_object_set(progress, "detail", text_value("Preparing the container\xE2\x80\xA6"));
    value_object_set(progress, "log", text_value(""));
    return progress;
}

uint32_t manifest_u32(const ValueNode* manifest, const char* key) {
    return value_object_get_u32(manifest, key);
}

// Steps after the new record exists: definition, configuration, folders, data, record, build.
bool settle(Import& im, ContainerRecord& record, const std::string& container_folder,
            const std::string& root, const std::vector<IncludedMount>& mounts) {
    // A failed step returns at once; finish then removes the container folder and Extracted.
    const ContainerHost& host = im.host;
    std::string definition = join(im.provider, container_folder, "BuildContext");
    if (!move(host, join(im.provider, im.extracted, "BuildContext"), definition)) {
        bytebuf_set_error(im.error, "Could not move the shared definition.");
        return false;
    }
    std::string shared_path = join(im.provider, definition, "configuration.qrwv");
    // Read after the move, from the container's own folder. Its kind is tested because
    // read_document accepts any root.
    ValuePtr shared(read_document(im.provider, shared_path));
    if (!shared || shared->kind != ValueKind::Object) {
        bytebuf_set_error(im.error, "%s", kInvalidConfiguration);
        return false;
    }
    // The document was needed only for the transport. The stored configuration is built below, and
    // this copy would otherwise stay in the build context.
    if (im.provider.provider_remove_file)
        im.provider.provider_remove_file(im.provider.context, shared_path.c_str());
    ValuePtr configuration(container_configuration_empty());
    if (!configuration) return false;
    // Only these members are taken from the shared document; others, such as "baseImage", are
    // ignored. An absent one keeps what container_configuration_empty gave, and the mounts are
    // filled from the manifest instead.
    for (const char* key : {"environment", "publishedPorts", "persistentData", "networkMode",
                            "useInit", "restartPolicy"})
        if (const ValueNode* member = value_object_get(shared.get(), key))
            value_object_set(configuration.get(), key, value_clone(member));
    ValueNode* list = value_object_get(configuration.get(), "mounts");
    std::string folders = join(im.provider, im.extracted, "Mounted Folders");
    for (const IncludedMount& m : mounts) {
        std::string target = join(im.provider, root, m.directory.c_str());
        // Runs for each mount, so provider_make_directory has to accept a root that already
        // exists.
        bool ok = im.provider.provider_make_directory &&
                  im.provider.provider_make_directory(im.provider.context, root.c_str()) &&
                  move(host, join(im.provider, folders, m.id.c_str()), target);
        if (!ok) {
            bytebuf_set_error(im.error, "Could not move the included folder %s.",
                              m.name.empty() ? "Mounted Folder" : m.name.c_str());
            return false;
        }
        // The mount keeps its other members, such as the guest path, as the manifest has them.
        // Only "hostPath" changes, from the exporter's path to the folder that was just moved.
        ValueNode* mount = value_clone(m.entry);
        if (mount) value_object_set(mount, "hostPath", text_value(target));
        value_array_push(list, mount);
    }
    // The clones and sets above are not checked one by one, so the flag is tested before a
    // configuration with gaps could be saved.
    if (configuration->incomplete || !im.provider.provider_configuration_save ||
        !im.provider.provider_configuration_save(im.provider.context, record.id,
                                                 configuration.get())) {
        bytebuf_set_error(im.error, "Could not save the container configuration.");
        return false;
    }
    std::string volumes = join(im.provider, im.extracted, "Volume Archives");
    // A missing folder is no error, since an export may carry no data. A present one goes to the
    // place where stage_volume looks for archives that still wait to be loaded.
    if (is_folder(host, volumes) &&
        !move(host, volumes, join(im.provider, container_folder, "Volume Archives"))) {
        bytebuf_set_error(im.error, "Could not move the shared data.");
        return false;
    }
    ctrhost_state_set_member(host, record, "cachedApps", value_new_array());
    // Saved last, so the record is stored only when the definition, folders, configuration and
    // data are in place.
    if (!host.ctrhost_record_save || !host.ctrhost_record_save(host.context, &record, im.error)) {
        bytebuf_set_error(im.error, "Could not save the container record.");
        return false;
    }
    return true;
}

// Makes the record and the container folder, lets settle fill them and starts the build. Until
// settle has succeeded, a failure keeps the upload, so the import can be tried again. After that
// the container stays and the transfer folder goes.
bool finish(Import& im, const ContainerJobs& jobs, const ValueNode* arguments,
            const ValueNode* manifest, const std::string& name,
            const std::vector<IncludedMount>& mounts, const std::string& root, ValueNode* result) {
    const ContainerHost& host = im.host;
    ValueText requested(value_object_get_trimmed(arguments, "runtimeProviderID"));
    // Without a "runtimeProviderID" the choice is left to ctrhost_provider_chosen. This is the
    // runtime of the new container; the provider in `im` serves the import's own file and
    // configuration calls.
    const char* provider_id =
        ctrhost_provider_chosen(host, requested ? requested.get() : nullptr, im.error);
    if (!provider_id) return false;
    ContainerRecord record{};
    // The manifest's numbers come from the exporting host, so they go through this host's
    // functions before they are used.
    uint32_t cpus = ctrhost_effective_cpus(host, provider_id, manifest_u32(manifest, "cpus"));
    uint32_t memory =
        ctrhost_effective_memory(host, provider_id, manifest_u32(manifest, "memoryInMB"));
    // Once this has succeeded, each return below has to clear the record first.
    if (!container_record_new(host, provider_id, name.c_str(), cpus, memory, record, im.error))
        return false;
    ValueText folder(host.ctrhost_container_folder
                         ? host.ctrhost_container_folder(host.context, &record, 1)
                         : nullptr);
    if (!folder) {
        bytebuf_set_error(im.error, "Could not create the container's folder.");
        container_record_clear(record);
        return false;
    }
    if (!settle(im, record, folder.get(), root, mounts)) {
        // Nothing registered: the folder and what was moved into it go.
        if (host.ctrhost_configuration_delete)
            host.ctrhost_configuration_delete(host.context, record.id);
        if (host.ctrhost_state_set)
            host.ctrhost_state_set(host.context, record.id, nullptr, nullptr);
        remove_tree(host, folder.get());
        // A retry must unpack again: part of Extracted has moved away.
        remove_tree(host, im.extracted);
        container_record_clear(record);
        return false;
    }
    // The record holds everything now: the transfer folder goes whether or not the build
    // starts, and a build that did not start is what the answer reports.
    ctrhost_state_set_member(host, record, "buildProgress", preparing_progress());
    // "buildProgress" is set just before this call, so it cannot overwrite progress that the build
    // may write once it runs.
    bool started = jobs.build_start &&
                   jobs.build_start(host, record.id, nullptr, nullptr, "creating", im.error);
    remove_tree(host, im.folder);
    if (!started) {
        bytebuf_set_error(im.error, "Could not start the container build.");
        container_record_clear(record);
        return false;
    }
    value_object_set(result, "importedWorkspaceID",
                     value_new_data(ValueKind::String, record.id, std::strlen(record.id)));
    // These are the mounts that the exporter left out, not ones that were skipped here.
    value_object_set_int(
        result, "omittedMountCount",
        static_cast<int64_t>(value_count(value_object_get(manifest, "omittedMounts"))));
    container_record_clear(record);
    return !result->incomplete;
}

// The request's name wins, then the manifest's, then "Container". A given name that is empty after
// trimming counts as none, so blanks do not hide the manifest's name.
std::string import_name(const ValueNode* arguments, const ValueNode* manifest) {
    ValueText given(value_object_get_trimmed(arguments, "name"));
    if (given && given.get()[0]) return given.get();
    std::string name = text_member(manifest, "name");
    return name.empty() ? "Container" : name;
}

// Unpacks, checks the manifest, then either asks for a destination or finishes. The manifest stays
// alive in this function until the end because the mounts point into it. Up to the call of finish,
// nothing is moved out of the transfer folder.
bool import_run(Import& im, const ContainerJobs& jobs, const ValueNode* arguments,
                ValueNode* result) {
    if (!unpack(im)) return false;
    ValuePtr manifest(read_document(im.provider, join(im.provider, im.extracted, "manifest.qrwv")));
    const ValueNode* version = manifest ? value_object_get(manifest.get(), "version") : nullptr;
    // The version has to be equal, so with share_manifest_version at 3 an archive of version 2 is
    // refused just like one of version 4.
    if (!manifest || manifest->kind != ValueKind::Object || !version ||
        version->kind != ValueKind::Int || version->integer != share_manifest_version) {
        bytebuf_set_error(im.error, "This shared container uses an unsupported format.");
        return false;
    }
    std::vector<IncludedMount> mounts;
    if (!included_mounts(im, manifest.get(), mounts)) return false;
    std::string name = import_name(arguments, manifest.get());
    ValueText given_root(value_object_get_trimmed(arguments, "mountDestinationRoot"));
    // An archive without included mounts needs no destination, and a given root is then not looked
    // at.
    if (!mounts.empty() && (!given_root || !given_root.get()[0]))
        return ask_destination(im, name, mounts, result);
    std::string root;
    if (!mounts.empty()) {
        // Normalised before the checks, so the path that is checked is also the one that settle
        // moves to and stores.
        ValueText normalized(im.host.ctrhost_path_normalize
                                 ? im.host.ctrhost_path_normalize(im.host.context, given_root.get())
                                 : container_text_dup(given_root.get()));
        root = normalized ? normalized.get() : "";
        if (!destination_checked(im, root, mounts)) return false;
    }
    return finish(im, jobs, arguments, manifest.get(), name, mounts, root, result);
}

} // namespace

bool transfer_finish_import(const ContainerHost& host, const ContainerJobs& jobs,
                            const ValueNode* arguments, ValueNode* result, ByteBuffer* error) {
    char id[container_id_size];
    if (!transfer_id_argument(arguments, id, error)) return false;
    // There is no container yet, so no record is passed and the provider is fixed; finish picks
    // the new container's runtime separately.
    ContainerProviderHold hold(host, "docker", nullptr);
    if (!hold.open) {
        bytebuf_set_error(error, "%s", container_transfer_unprepared);
        return false;
    }
    ValueText folder(
        host.ctrhost_transfer_folder ? host.ctrhost_transfer_folder(host.context, id, 0) : nullptr);
    // The export passes 1 to ctrhost_transfer_folder and fills the folder afterwards. Here it is
    // 0, and the folder has to exist already because the upload lies in it.
    if (!folder || !is_folder(host, folder.get())) {
        bytebuf_set_error(error, "The import is no longer available.");
        return false;
    }
    Import im{host, hold.provider, error, folder.get(),
              join(hold.provider, folder.get(), "Extracted")};
    return import_run(im, jobs, arguments, result);
}

bool container_op_finish_import(ContainerOperationCall& call) {
    return transfer_finish_import(*call.host, *call.jobs, call.request->arguments, call.result,
                                  call.error);
}
