// The operations that change a managed container's definition: its Dockerfile, its whole
// configuration or parts of it, and the folders mounted into it. Every change of the
// configuration reloads, changes and saves it under the configuration lock, so two edits at
// once (or an edit during a build recording what it used) never drop each other's work.
#include "common/value_tree.h"
#include "containers/container_configuration.h"
#include "containers/container_dockerfile.h"
#include "containers/container_error.h"
#include "containers/container_operations.h"
#include "containers/container_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kEmptyDockerfile = "The Dockerfile cannot be empty.";
const char* const kNotSaved = "The container configuration could not be saved.";
const char* const kMountList =
    "Each mounted folder needs an existing local folder and a unique absolute container path.";
// In bytes, and equal to the limit that create applies to its initial Dockerfile. Change both
// together.
constexpr uint64_t kDockerfileLimit = 1000000;
constexpr size_t kCandidateSize = 512;

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool blank(const char* text, uint64_t length) {
    for (uint64_t i = 0; i < length; i++)
        if (!is_space(text[i])) return false;
    return true;
}

ValueNode* text_value(const std::string& text) {
    return value_new_data(ValueKind::String, text.data(), text.size());
}

// A missing member and an empty one both come back as an empty string, so callers that must tell
// them apart use value_object_get instead.
std::string text_member(const ValueNode* object, const char* key) {
    ValueText text(value_object_get_string(object, key));
    return text ? std::string(text.get()) : std::string();
}

bool is_uuid_text(const std::string& text) {
    return text.size() == 36 && str_is_uuid(text.c_str());
}

// One edit of the configuration as it is on disk when the lock is held.
struct Edit {
    ContainerOperationCall* call;
    // Points into the hold that edit_run keeps open, so it is valid only during that run.
    const RuntimeProvider* provider;
    // Changes the loaded configuration in memory. True lets it be saved, unless `changed` was
    // cleared; false drops all changes, including those already made before the refusal.
    bool (*apply)(Edit& edit, ValueNode* configuration);
    const void* data = nullptr; // what the operation read before taking the lock
    bool changed = true;        // false: nothing to save
    bool failed = false;        // the edit refused with its message in the call's error
};

// Adapts an Edit to the callback of container_configuration_update, whose return value says
// whether to save. False therefore has two meanings, a refusal and nothing to save, and `failed`
// is what lets edit_run tell them apart afterwards.
bool edit_change(ValueNode* configuration, void* argument) {
    Edit& edit = *static_cast<Edit*>(argument);
    if (!edit.apply(edit, configuration)) {
        edit.failed = true;
        return false;
    }
    return edit.changed;
}

// Opens the record's runtime and runs the edit under the configuration lock.
bool edit_run(ContainerOperationCall& call, bool (*apply)(Edit&, ValueNode*),
              const void* data = nullptr) {
    ContainerProviderHold hold(*call.host, call.record->provider, call.record);
    if (!hold.open) {
        bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
        return false;
    }
    Edit edit{&call, &hold.provider, apply, data};
    bool saved = container_configuration_update(hold.provider, call.record->id, edit_change, &edit);
    // An edit that found nothing to change counts as success although nothing was saved. `changed`
    // starts out true, so if the update fails before the edit has run, this test is false and the
    // general message below is set. A refused edit keeps its own message.
    if (saved || (!edit.failed && !edit.changed)) return true;
    if (!edit.failed) bytebuf_set_error(call.error, "%s", kNotSaved);
    return false;
}

// The value is cloned because the source belongs to the request, while the configuration needs a
// node of its own. A null source writes an empty array, which replace_apply uses to clear lists.
bool set_copy(ValueNode* configuration, const char* key, const ValueNode* from) {
    ValueNode* copy = from ? value_clone(from) : value_new_array();
    return copy && value_object_set(configuration, key, copy);
}

bool copy_options(ValueNode* configuration, const ValueNode* arguments) {
    return container_copy_runtime_options(configuration, arguments);
}

// Runs after all parts of an edit have been applied, so the configuration is judged as the whole
// that would be saved. A message from the check becomes the call's error, and the false result
// prevents the save.
bool validated(Edit& edit, const ValueNode* configuration) {
    const char* message = container_configuration_validate(*edit.provider, configuration);
    if (message) bytebuf_set_error(edit.call->error, "%s", message);
    return message == nullptr;
}

// Replaces instead of merging: a list the request leaves out becomes empty. A request with just
// "environment" therefore clears the mounts and the published ports. Mounts are taken over as
// given, with their ids and names, unlike in configure_apply.
bool replace_apply(Edit& edit, ValueNode* configuration) {
    const ValueNode* arguments = edit.call->request->arguments;
    for (const char* key : {"mounts", "environment", "publishedPorts"})
        if (!set_copy(configuration, key, value_object_get(arguments, key))) {
            bytebuf_set_error(edit.call->error, "%s", kNotSaved);
            return false;
        }
    if (!copy_options(configuration, arguments)) {
        bytebuf_set_error(edit.call->error, "%s", kNotSaved);
        return false;
    }
    return validated(edit, configuration);
}

// The text after the last separator that is followed by more text.
std::string last_component(const RuntimeProvider& provider, const std::string& path) {
    const char* separators = provider.path_separators ? provider.path_separators : "/";
    size_t end = path.size();
    // Steps back over trailing separators first, then to the separator before the last name.
    // "/home/me/src/" gives "src". A path of separators only, such as "/", gives an empty string,
    // which merged_mount replaces with "Folder".
    while (end > 0 && std::strchr(separators, path[end - 1]))
        end--;
    size_t start = end;
    while (start > 0 && !std::strchr(separators, path[start - 1]))
        start--;
    return path.substr(start, end - start);
}

// Returns the first entry whose member is a string of exactly the same bytes, or null. The pointer
// leads into `mounts` and lasts only as long as that list is unchanged.
const ValueNode* old_by(const ValueNode* mounts, const char* key, const std::string& text) {
    for (uint64_t i = 0; i < value_count(mounts); i++) {
        const ValueNode* entry = value_array_at(mounts, i);
        const ValueNode* member = value_object_get(entry, key);
        if (member && member->kind == ValueKind::String && member->data.length == text.size() &&
            std::memcmp(member->data.bytes, text.data(), text.size()) == 0)
            return entry;
    }
    return nullptr;
}

// A given mount rebuilt from its paths and mode; id and name come from the old entry.
ValueNode* merged_mount(Edit& edit, const ValueNode* old_mounts, const ValueNode* given) {
    std::string host_path = text_member(given, "hostPath");
    std::string guest_path = text_member(given, "guestPath");
    // The guest path is a mount's identity across edits: the same container path keeps its id even
    // when the local folder behind it changes. An id sent in the request is not used.
    const ValueNode* previous = old_by(old_mounts, "guestPath", guest_path);
    std::string id = previous ? text_member(previous, "id") : std::string();
    // Reached for a new guest path, and also for an old entry whose id is missing or not a UUID,
    // which gets a fresh one on this occasion.
    if (!is_uuid_text(id)) {
        char fresh[container_id_size];
        if (!edit.provider->provider_new_identifier ||
            !edit.provider->provider_new_identifier(edit.provider->context, fresh)) {
            bytebuf_set_error(edit.call->error, "%s", kNotSaved);
            return nullptr;
        }
        id = fresh;
    }
    std::string name;
    // The old name is kept only while the local folder stays the same too. Take an old mount
    // "Code" from /home/a/src at /data: sent again unchanged it stays "Code", but with /home/a/lib
    // at /data it keeps its id and is renamed "lib".
    if (previous && text_member(previous, "hostPath") == host_path)
        name = text_member(previous, "name");
    else
        name = last_component(*edit.provider, host_path);
    if (name.empty()) name = "Folder";
    const ValueNode* read_only = value_object_get(given, "isReadOnly");
    ValuePtr entry(value_new_object());
    if (!entry) return nullptr;
    value_object_set(entry.get(), "id", text_value(id));
    value_object_set(entry.get(), "name", text_value(name));
    value_object_set(entry.get(), "hostPath", text_value(host_path));
    value_object_set(entry.get(), "guestPath", text_value(guest_path));
    // A given value is copied as it is, whatever its kind, and is part of what validated() sees
    // later. Without one the mount is writable.
    if (read_only)
        value_object_set(entry.get(), "isReadOnly", value_clone(read_only));
    else
        value_object_set_bool(entry.get(), "isReadOnly", false);
    // The set calls above are not tested one by one; the object's own flag tells whether it lacks
    // a part. An incomplete entry is dropped, and merge_mounts reports the null.
    return entry->incomplete ? nullptr : entry.release();
}

bool merge_mounts(Edit& edit, ValueNode* configuration, const ValueNode* given) {
    if (!value_is_object_array(given) || value_count(given) > container_configuration_list_limit) {
        bytebuf_set_error(edit.call->error, "%s", kMountList);
        return false;
    }
    // This points into the configuration that is being edited. The new list is therefore built
    // apart and put in place only after the last lookup. Old mounts that the request doesn't list
    // are not carried over.
    const ValueNode* old_mounts = value_object_get(configuration, "mounts");
    ValuePtr mounts(value_new_array());
    for (uint64_t i = 0; mounts && i < value_count(given); i++) {
        ValueNode* entry = merged_mount(edit, old_mounts, value_array_at(given, i));
        if (!entry || !value_array_push(mounts.get(), entry)) {
            bytebuf_set_error(edit.call->error, "%s", kNotSaved);
            return false;
        }
    }
    return mounts && value_object_set(configuration, "mounts", mounts.release());
}

// Changes only the lists that the request contains, so a request with just "environment" leaves
// mounts and published ports as they are. A list that is present replaces the old one entirely; it
// is not added to it.
bool configure_apply(Edit& edit, ValueNode* configuration) {
    const ValueNode* arguments = edit.call->request->arguments;
    if (const ValueNode* given = value_object_get(arguments, "mounts"))
        if (!merge_mounts(edit, configuration, given)) return false;
    for (const char* key : {"environment", "publishedPorts"})
        if (const ValueNode* given = value_object_get(arguments, key))
            if (!set_copy(configuration, key, given)) {
                bytebuf_set_error(edit.call->error, "%s", kNotSaved);
                return false;
            }
    if (!copy_options(configuration, arguments)) {
        bytebuf_set_error(edit.call->error, "%s", kNotSaved);
        return false;
    }
    return validated(edit, configuration);
}

// mountFolder's request, read before the lock is taken.
struct MountRequest {
    // Trimmed or picked by the user, without trailing separators, and already tested to be
    // absolute when mount_apply sees it.
    std::string host_path;
    // Stored as the mount's display name and also the source of the last part of its container
    // path.
    std::string name;
    bool read_only = false;
};

// The display name's letters and digits, lower-cased, other runs turned into one "-".
std::string short_name(const std::string& display) {
    std::string out;
    // A separator is only remembered here and written when another letter or digit follows, so
    // none appears at the start or the end. "My  Code (2)!" becomes "my-code-2". Bytes outside
    // ASCII count as separators, and a name without a usable character becomes "folder".
    bool gap = false;
    for (unsigned char c : display) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += '-';
        gap = false;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out.empty() ? "folder" : out;
}

// Compares only the end of each container path, from the slash on. The candidate "src" is taken by
// "/workspaces/mounts/src" and also by "/home/src", but not by "/workspaces/mounts/my-src".
bool guest_taken(const ValueNode* mounts, const std::string& candidate) {
    std::string tail = "/" + candidate;
    for (uint64_t i = 0; i < value_count(mounts); i++) {
        std::string guest = text_member(value_array_at(mounts, i), "guestPath");
        if (guest.size() >= tail.size() &&
            guest.compare(guest.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

std::string unique_candidate(const ValueNode* mounts, const std::string& base) {
    std::string candidate = base;
    // Numbers start at 2 and are always added to the base name: "src", "src-2", "src-3". The test
    // for 0 ends the loop should the counter ever wrap around.
    for (unsigned n = 2; guest_taken(mounts, candidate) && n != 0; n++) {
        char text[kCandidateSize];
        std::snprintf(text, sizeof text, "%s-%u", base.c_str(), n);
        candidate = text;
    }
    return candidate;
}

bool mount_apply(Edit& edit, ValueNode* configuration) {
    const MountRequest& request = *static_cast<const MountRequest*>(edit.data);
    const ValueNode* mounts = value_object_get(configuration, "mounts");
    // The free path is chosen from the configuration just loaded under the lock. Chosen earlier,
    // two mounts of folders with the same name could both get the same container path.
    std::string guest = "/workspaces/mounts/" + unique_candidate(mounts, short_name(request.name));
    char id[container_id_size];
    if (!edit.provider->provider_new_identifier ||
        !edit.provider->provider_new_identifier(edit.provider->context, id)) {
        bytebuf_set_error(edit.call->error, "Could not create a mount identifier.");
        return false;
    }
    ValuePtr list(mounts ? value_clone(mounts) : value_new_array());
    ValuePtr entry(value_new_object());
    if (!list || !entry) {
        bytebuf_set_error(edit.call->error, "%s", kNotSaved);
        return false;
    }
    value_object_set(entry.get(), "id", text_value(id));
    value_object_set(entry.get(), "name", text_value(request.name));
    value_object_set(entry.get(), "hostPath", text_value(request.host_path));
    value_object_set(entry.get(), "guestPath", text_value(guest));
    value_object_set_bool(entry.get(), "isReadOnly", request.read_only);
    if (!value_array_push(list.get(), entry.release())) {
        bytebuf_set_error(edit.call->error, "%s", kNotSaved);
        return false;
    }
    // The complete list is checked with the new entry in it, so a conflict with an existing mount
    // is found as well. Only a list that passes goes into the configuration.
    if (const char* message = container_mounts_validate(*edit.provider, list.get())) {
        bytebuf_set_error(edit.call->error, "%s", message);
        return false;
    }
    return value_object_set(configuration, "mounts", list.release());
}

bool unmount_apply(Edit& edit, ValueNode* configuration) {
    const ValueNode* mounts = value_object_get(configuration, "mounts");
    ValuePtr kept(value_new_array());
    if (!kept) return false;
    bool removed = false;
    for (uint64_t i = 0; i < value_count(mounts); i++) {
        const ValueNode* entry = value_array_at(mounts, i);
        ValueText id(value_object_get_string(entry, "id"));
        char normalized[container_id_size];
        // The stored id is normalized before comparing, and the caller has already lower-cased the
        // requested one. An entry without a usable id never matches and is kept. If several
        // entries carry the id, all of them are removed.
        bool same = id && container_id_normalize_text(id.get(), normalized) &&
                    std::strcmp(normalized, static_cast<const char*>(edit.data)) == 0;
        if (same) {
            removed = true;
            continue;
        }
        if (!value_array_push(kept.get(), value_clone(entry))) return false;
    }
    // When no mount had the id, `changed` becomes false: the copied list is discarded, nothing is
    // saved and edit_run still reports success. Unmounting the same folder twice is therefore no
    // error.
    edit.changed = removed;
    return !removed || value_object_set(configuration, "mounts", kept.release());
}

// For text of white space only, the first loop runs to the end and the result is empty, which the
// callers treat as not given.
void trim_in_place(std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && is_space(text[start]))
        start++;
    while (end > start && is_space(text[end - 1]))
        end--;
    text = text.substr(start, end - start);
}

// The path to mount: the argument, or the host's folder picker. False with nothing to do when
// the picker gave no folder (`picked_nothing`) or with a message.
bool mount_host_path(ContainerOperationCall& call, std::string& out, bool& picked_nothing) {
    out = text_member(call.request->arguments, "hostPath");
    trim_in_place(out);
    picked_nothing = false;
    // A path in the request wins and the picker is not shown. One of white space only counts as
    // missing.
    if (!out.empty()) return true;
    if (!call.host->ctrhost_choose_folder) {
        bytebuf_set_error(call.error, "Enter the path of the folder to mount.");
        return false;
    }
    ValueText chosen(call.host->ctrhost_choose_folder(call.host->context));
    if (chosen) out = chosen.get();
    picked_nothing = out.empty();
    return !picked_nothing;
}

void strip_trailing_separators(std::string& path) {
    // "/a/b//" becomes "/a/b", while "/" keeps its only character. "C:\" stays whole because of
    // the colon test, as "C:" alone would no longer name the root of the drive.
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') &&
           path[path.size() - 2] != ':')
        path.pop_back();
}

} // namespace

bool container_op_update_dockerfile(ContainerOperationCall& call) {
    if (!container_op_require_managed(call)) return false;
    const ValueNode* given = value_object_get(call.request->arguments, "dockerfile");
    // The NUL test matters because dockerfile_write gets a C string: everything after an embedded
    // NUL would be lost without a message.
    if (!given || given->kind != ValueKind::String || given->data.length > kDockerfileLimit ||
        blank(given->data.bytes, given->data.length) ||
        std::memchr(given->data.bytes, 0, given->data.length)) {
        bytebuf_set_error(call.error, "%s", kEmptyDockerfile);
        return false;
    }
    std::string text(given->data.bytes, given->data.length);
    return dockerfile_write(*call.host, *call.record, text.c_str(), call.error);
}

bool container_op_update_configuration(ContainerOperationCall& call) {
    if (!container_op_require_managed(call)) return false;
    return edit_run(call, replace_apply);
}

bool container_op_configure(ContainerOperationCall& call) {
    if (!container_op_require_managed(call)) return false;
    return edit_run(call, configure_apply);
}

bool container_op_mount_folder(ContainerOperationCall& call) {
    if (!container_op_require_managed(call)) return false;
    MountRequest request;
    bool picked_nothing = false;
    // Closing the picker without a folder returns true, so the operation ends as a success with
    // nothing mounted. The picker runs before the configuration lock is taken, so other edits
    // don't wait for the user.
    if (!mount_host_path(call, request.host_path, picked_nothing)) return picked_nothing;
    strip_trailing_separators(request.host_path);
    request.name = text_member(call.request->arguments, "name");
    trim_in_place(request.name);
    // The name falls back from the argument to the folder's base name and then to the whole path,
    // so it is not empty when mount_apply derives the container path from it.
    if (request.name.empty() && call.host->ctrhost_path_base_name)
        request.name =
            call.host->ctrhost_path_base_name(call.host->context, request.host_path.c_str());
    if (request.name.empty()) request.name = request.host_path;
    const ValueNode* read_only = value_object_get(call.request->arguments, "readOnly");
    // Only a real boolean true makes the mount read-only. A missing value or one of another kind,
    // such as the text "true", leaves it writable.
    request.read_only = read_only && read_only->kind == ValueKind::Bool && read_only->flag;
    {
        // The absolute-path test comes before any edit, with the runtime open as for the edit.
        ContainerProviderHold hold(*call.host, call.record->provider, call.record);
        if (!hold.open) {
            bytebuf_set_error(call.error, "%s", container_runtime_unavailable);
            return false;
        }
    }
    // Relative paths are refused here, after the cleanup of the path and before the edit. A host
    // that can't answer the question is treated as if the path were not absolute.
    if (!call.host->ctrhost_is_absolute_path ||
        !call.host->ctrhost_is_absolute_path(call.host->context, request.host_path.c_str())) {
        bytebuf_set_error(call.error, "Choose a folder with an absolute path.");
        return false;
    }
    return edit_run(call, mount_apply, &request);
}

bool container_op_unmount_folder(ContainerOperationCall& call) {
    if (!container_op_require_managed(call)) return false;
    ValueText given(value_object_get_string(call.request->arguments, "mountID"));
    char id[container_id_size] = {};
    size_t length = given ? std::strlen(given.get()) : 0;
    // Only a text of exactly 36 characters is copied, so it can't run past the buffer. The buffer
    // starts zeroed, which leaves the terminator in place after the copy. Upper-case letters
    // become lower-case to suit the comparison in unmount_apply.
    if (length == 36) {
        for (size_t i = 0; i < 36; i++) {
            char c = given.get()[i];
            id[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    if (!str_is_uuid(id)) {
        bytebuf_set_error(call.error, "The mount identifier is invalid.");
        return false;
    }
    // `id` is a local array passed by pointer. That works because edit_run finishes the edit
    // before it returns.
    return edit_run(call, unmount_apply, id);
}

bool container_op_choose_folder(ContainerOperationCall& call) {
    if (!call.host->ctrhost_choose_folder) {
        bytebuf_set_error(call.error,
                          "This server cannot show a folder picker. Enter the folder's path "
                          "instead.");
        return false;
    }
    ValueText chosen(call.host->ctrhost_choose_folder(call.host->context));
    // A picker closed without a choice is a success with an empty path, so the caller has to test
    // the text. Nothing is mounted or saved here; the path is only returned in the result.
    const char* text = chosen ? chosen.get() : "";
    return value_object_set(call.result, "selectedFolderPath",
                            value_new_data(ValueKind::String, text, std::strlen(text)));
}
