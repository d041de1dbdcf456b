/*
 * Builds the value trees that describe providers, runtimes and workspaces, and reshapes a finished
 * snapshot for the web. Summaries are put together from a record, an optional saved state and what
 * the host's hooks report, with defaults filling the gaps. The builders return a new tree that the
 * caller owns, or null when its root object cannot be made. The web form works in place on an
 * array of workspaces: it drops some members and swaps icon bytes for addresses named by their
 * hash, storing the icons in a folder if one is given.
 */
#include "containers/container_view.h"

#include "common/hash.h"
#include "common/json_reader.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lets the callers use strlen, strcmp and "%s" on optional text without testing for null.
const char* text_or_empty(const char* text) {
    return text ? text : "";
}

bool set_empty_array(ValueNode* object, const char* key) {
    return value_object_set(object, key, value_new_array());
}

// Cuts text that does not fit, always leaving a final null.
void copy_text(char out[container_os_text_size], const char* text) {
    std::snprintf(out, container_os_text_size, "%s", text);
}

} // namespace

// Null text is stored as an empty string, so the member is present rather than left out when a
// value is unknown.
bool value_object_set_text(ValueNode* object, const char* key, const char* text) {
    const char* t = text_or_empty(text);
    return value_object_set(object, key, value_new_string_lossy(t, std::strlen(t)));
}

// An attached container (not managed) keeps apps and shell but loses mounts, definitions, sharing
// and deletion. The caller owns the object and may add to it, as container_provider_object does.
ValueNode* container_capabilities(bool managed, bool live_mounts_allowed) {
    ValueNode* object = value_new_object();
    if (!object) return nullptr;
    value_object_set_bool(object, "supportsApps", true);
    value_object_set_bool(object, "supportsShell", true);
    value_object_set_bool(object, "supportsLiveMounts", managed && live_mounts_allowed);
    value_object_set_bool(object, "supportsMounts", managed);
    value_object_set_bool(object, "supportsDefinitions", managed);
    value_object_set_bool(object, "canChangeRuntime", false);
    value_object_set_bool(object, "canShare", managed);
    value_object_set_bool(object, "canDeleteRuntime", managed);
    return object;
}

// Guesses the system from the image's name and tag alone. "debian:12-slim" gives "Debian
// GNU/Linux" and "12 (bookworm)", "ubuntu:24.04" gives "Ubuntu" and "24.04", and an unknown image
// gives its own reference as the name with no version.
void container_os_from_base_image(const char* reference, char name[container_os_text_size],
                                  char version[container_os_text_size]) {
    char lower[container_os_text_size];
    copy_text(lower, text_or_empty(reference));
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char* p = lower; *p; p++)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // The last colon is taken, so a registry port before it does no harm: "host:5000/debian:12"
    // still gives the tag "12".
    const char* colon = std::strrchr(lower, ':');
    const char* tag = colon ? colon + 1 : nullptr;
    // Cleared up front because some paths below, such as "ubuntu" without a tag, never set it.
    version[0] = '\0';
    if (std::strstr(lower, "debian")) {
        copy_text(name, "Debian GNU/Linux");
        // The prefix test accepts "12", "12.5" and "12-slim" alike. Debian without a tag, or with
        // "latest" or a tag starting with "stable", is shown as 13; other tags, such as
        // "bullseye", are shown as they are.
        if (tag && (std::strstr(tag, "bookworm") || std::strncmp(tag, "12", 2) == 0))
            copy_text(version, "12 (bookworm)");
        else if (!tag || std::strstr(tag, "trixie") || std::strncmp(tag, "13", 2) == 0 ||
                 std::strncmp(tag, "stable", 6) == 0 || std::strcmp(tag, "latest") == 0)
            copy_text(version, "13 (trixie)");
        else
            copy_text(version, tag);
    } else if (std::strstr(lower, "ubuntu")) {
        copy_text(name, "Ubuntu");
        if (tag) copy_text(version, tag);
    } else if (std::strstr(lower, "alpine")) {
        copy_text(name, "Alpine Linux");
        if (tag) copy_text(version, tag);
    } else {
        // Uses the reference as given, not the lower-cased copy, so its capitals are kept. Null or
        // empty falls back to "Linux".
        copy_text(name, reference && *reference ? reference : "Linux");
    }
}

// The isolation members are fixed here; the rest comes from the provider view and the two system
// texts, where null becomes empty text.
ValueNode* container_runtime_descriptor(const ContainerProviderView& provider, const char* os_name,
                                        const char* os_version) {
    ValueNode* object = value_new_object();
    if (!object) return nullptr;
    value_object_set_text(object, "providerID", provider.id);
    value_object_set_text(object, "providerName", provider.display_name);
    value_object_set_text(object, "isolationKind", "container");
    value_object_set_text(object, "isolationName", "");
    value_object_set_text(object, "operatingSystemName", os_name);
    value_object_set_text(object, "operatingSystemVersion", os_version);
    value_object_set_text(object, "architecture", provider.architecture);
    return object;
}

ValueNode* container_runtime_descriptor_linux(const ContainerProviderView& provider,
                                              const char* base_image) {
    char name[container_os_text_size];
    char version[container_os_text_size];
    // Null and empty are treated alike, so an unset base image is described as the default one.
    bool given = base_image && *base_image;
    container_os_from_base_image(given ? base_image : container_default_base_image, name, version);
    return container_runtime_descriptor(provider, name, version);
}

ValueNode* ctrhost_runtime_descriptor(const ContainerHost& host, const char* provider_id,
                                      const char* base_image) {
    // The host's own descriptor wins. Without that hook the base image is ignored, and the result
    // is plain "Linux" with no version or architecture.
    if (host.ctrhost_runtime_descriptor)
        return host.ctrhost_runtime_descriptor(host.context, provider_id, base_image);
    ContainerProviderView view{provider_id, ctrhost_display_name_of(host, provider_id), provider_id,
                               "", 0};
    return container_runtime_descriptor(view, "Linux", "");
}

namespace {

// Called only when the host knows its limits; otherwise the provider object has no "resources"
// member at all, rather than one full of zeros.
bool set_resources(ValueNode* object, const HostLimits& limits) {
    ValueNode* resources = value_new_object();
    if (!resources) return false;
    value_object_set_int(resources, "maxCPUs", limits.max_cpus);
    value_object_set_int(resources, "maxMemoryInMB", limits.max_memory_mb);
    value_object_set_int(resources, "defaultCPUs", limits.default_cpus);
    value_object_set_int(resources, "defaultMemoryInMB", limits.default_memory_mb);
    return value_object_set(object, "resources", resources);
}

} // namespace

ValueNode* container_provider_object(const ContainerHost& host,
                                     const ContainerProviderView& provider, const char* status,
                                     const char* detail, const char* setup_url) {
    // Held by an owner until release() at the end, so that an early return would free the partly
    // built tree.
    ValuePtr object(value_new_object());
    if (!object) return nullptr;
    ValueNode* o = object.get();
    value_object_set_text(o, "id", provider.id);
    value_object_set_text(o, "name", provider.display_name);
    value_object_set_text(o, "detail", detail);
    value_object_set_text(o, "defaultBaseImage", container_default_base_image);
    HostLimits limits = ctrhost_limits(host, provider.id);
    if (limits.known) set_resources(o, limits);
    value_object_set_text(o, "isolationName", "");
    // Derived from the status, so the two cannot disagree: only the exact text "ready" counts, and
    // a null status means unavailable.
    value_object_set_bool(o, "isAvailable", std::strcmp(text_or_empty(status), "ready") == 0);
    value_object_set_text(o, "status", status);
    value_object_set_text(o, "setupURL", setup_url);
    // Asked for as managed, because this describes the provider itself and not one attached
    // container. A limited provider loses live mounts.
    ValueNode* capabilities = container_capabilities(true, !provider.limited);
    if (capabilities) {
        // These two members belong to providers only; the capabilities in a workspace summary do
        // not have them.
        value_object_set_bool(capabilities, "supportsStorageCleanup", true);
        value_object_set_bool(capabilities, "supportsResourceUpdates", true);
    }
    value_object_set(o, "capabilities", capabilities);
    return object.release();
}

namespace {

// The returned text may point into `holder`, so the caller must keep the holder alive, unchanged,
// for as long as it uses the text. A null state or a missing member gives "".
const char* state_text(const ValueNode* state, const char* key, ValueText& holder) {
    holder.reset(state ? value_object_get_string(state, key) : nullptr);
    return holder ? holder.get() : "";
}

bool set_build_context(const ContainerHost& host, ValueNode* summary,
                       const ContainerRecord& record) {
    // A path in the record takes precedence over the host's folder. If neither exists the member
    // is still set, as empty text.
    const char* own = text_or_empty(record.build_context_path);
    if (*own) return value_object_set_text(summary, "buildContextPath", own);
    ValueText folder(host.ctrhost_build_context_folder
                         ? host.ctrhost_build_context_folder(host.context, &record, 0)
                         : nullptr);
    return value_object_set_text(summary, "buildContextPath", folder.get());
}

bool set_shell_command(const ContainerSummarySource& source, ValueNode* summary,
                       const ContainerRecord& record, const ValueNode* state) {
    ValueText shell;
    // The shell saved in the state is used if there is one, else /bin/sh. `shell` owns that text
    // and so has to live until the command has been built.
    const char* chosen = state_text(state, "terminalShell", shell);
    if (!*chosen) chosen = "/bin/sh";
    ValueText command(source.shell_command
                          ? source.shell_command(source.shell_context, record, chosen)
                          : nullptr);
    return value_object_set_text(summary, "shellCommand", command.get());
}

// The status is always "unknown" here; only the detail text comes from the caller.
bool set_support(ValueNode* summary, const char* support_detail) {
    ValueNode* support = value_new_object();
    if (!support) return false;
    value_object_set_text(support, "status", "unknown");
    value_object_set_text(support, "detail", support_detail);
    return value_object_set(summary, "quernHavenSupport", support);
}

} // namespace

// Works from what is already at hand: the record, the state and the runtime state passed in.
// `state` may be null, but `source.host` may not.
ValueNode* container_workspace_summary(const ContainerSummarySource& source,
                                       const ContainerRecord& record, const ValueNode* state,
                                       const char* runtime_state, const char* support_detail) {
    const ContainerHost& host = *source.host;
    ValuePtr summary(value_new_object());
    if (!summary) return nullptr;
    ValueNode* s = summary.get();
    bool managed = (record.flags & container_record_managed) != 0;
    // Live mounts need both a managed container and a provider that is not limited.
    bool live = managed && !source.provider.limited;
    ValueText transient;
    const char* state_member = state_text(state, "transientState", transient);
    value_object_set_text(s, "id", record.id);
    value_object_set_text(s, "name", record.display_name);
    // A transient state hides the runtime's own: with "starting" saved and "running" reported, the
    // summary says "starting".
    value_object_set_text(s, "state", *state_member ? state_member : runtime_state);
    // Zero in the record means not set, and is shown as 4 CPUs here and 8192 MB below.
    value_object_set_int(s, "cpus", record.cpus ? record.cpus : 4);
    value_object_set_int(s, "memoryInMB", record.memory_mb ? record.memory_mb : 8192);
    value_object_set_text(s, "runtimeKind", source.provider.runtime_kind);
    value_object_set_text(s, "managementKind", managed ? "managed" : "attached");
    value_object_set_bool(s, "ownsContainer", managed);
    // True only for a managed container whose record names no build path, the same case in which
    // set_build_context asks the host for the folder.
    value_object_set_bool(s, "ownsBuildContext",
                          managed && !*text_or_empty(record.build_context_path));
    value_object_set_bool(s, "selfModifying",
                          managed && (record.flags & container_record_self_modifying));
    // An attached container gets no "buildContextPath" member at all.
    if (managed) set_build_context(host, s, record);
    char name_buffer[container_runtime_name_size];
    value_object_set_text(s, "runtimeName", ctrhost_runtime_name_of(host, record, name_buffer));
    value_object_set_bool(s, "supportsLiveMounts", live);
    value_object_set(s, "capabilities", container_capabilities(managed, live));
    value_object_set(s, "runtime", container_runtime_descriptor(source.provider, "Linux", ""));
    set_shell_command(source, s, record, state);
    // Apps come from the copy cached in the state, or are an empty array without a state. The
    // three lists below start empty, so readers find an array under each key.
    value_object_set(s, "apps",
                     state ? value_object_copy_array(state, "cachedApps") : value_new_array());
    set_empty_array(s, "commands");
    set_empty_array(s, "mounts");
    set_empty_array(s, "persistentData");
    set_support(s, support_detail);
    return summary.release();
}

namespace {

// Shared by all threads, so two temporary files made in the same millisecond, or without a clock,
// still get different names within this process.
std::atomic<uint64_t> icon_temporary_counter{0};

// Without the size hook a file counts as missing, so an icon is then written again rather than
// skipped.
bool file_missing(const ContainerHost& host, const char* path) {
    return !host.ctrhost_file_size || host.ctrhost_file_size(host.context, path) < 0;
}

// Written whole under a name of its own, then renamed: two snapshots that store the same icon
// at once, or a reader of the address, never see a short file under the final name.
void icon_store(const ContainerHost& host, const char* folder, const char* hash,
                const ValueData& bytes) {
    // Both hooks are required, since writing without the rename would leave only temporary files.
    if (!host.ctrhost_file_write_at || !host.ctrhost_path_move) return;
    std::string final_path = std::string(folder) + "/" + hash + ".png";
    // The name is the hash of the content, so a file already there holds this icon and need not be
    // written again.
    if (!file_missing(host, final_path.c_str())) return;
    uint64_t stamp = host.ctrhost_time_wall_ms ? host.ctrhost_time_wall_ms(host.context) : 0;
    uint64_t serial = icon_temporary_counter.fetch_add(1) + 1;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%llu.%llu.tmp", static_cast<unsigned long long>(stamp),
                  static_cast<unsigned long long>(serial));
    // Placed in the same folder as the final file, so the move is a rename within one directory
    // and not a copy between file systems.
    std::string temporary = std::string(folder) + "/." + hash + ".png" + suffix;
    uint64_t size = 0;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.bytes);
    bool written =
        host.ctrhost_file_write_at(host.context, temporary.c_str(), 0, data, bytes.length, &size) &&
        size == bytes.length;
    if (written && host.ctrhost_path_move(host.context, temporary.c_str(), final_path.c_str()))
        return;
    // Reached when the write failed, came up short or could not be renamed; the temporary file is
    // removed so that such leftovers do not pile up.
    if (host.ctrhost_tree_remove) host.ctrhost_tree_remove(host.context, temporary.c_str());
}

// Replaces "iconData" with an "iconURL" built from the bytes' SHA-256. Elements that are not
// objects are left alone, and an icon that is not bytes is just dropped; neither counts as a
// failure.
bool element_web_form(const ContainerHost& host, const char* folder, ValueNode* element) {
    if (!element || element->kind != ValueKind::Object) return true;
    ValueNode* icon = value_object_get(element, "iconData");
    if (!icon || icon->kind != ValueKind::Bytes) {
        value_object_remove(element, "iconData");
        return true;
    }
    // Room for 64 hex digits and the final null.
    char hash[65];
    if (!sha256_hex(icon->data.bytes, static_cast<size_t>(icon->data.length), hash)) {
        // No name for the icon: the element goes without one rather than with a wrong one.
        value_object_remove(element, "iconData");
        return false;
    }
    // Storing comes before the removal below because `icon` belongs to the element. A failed
    // store, or no folder, does not change the result: the address is set either way.
    if (folder) icon_store(host, folder, hash, icon->data);
    value_object_remove(element, "iconData");
    char url[96];
    std::snprintf(url, sizeof url, "/api/icon?key=%s", hash);
    return value_object_set_text(element, "iconURL", url);
}

bool list_web_form(const ContainerHost& host, const char* folder, ValueNode* workspace,
                   const char* key) {
    ValueNode* list = value_object_get(workspace, key);
    if (!list || list->kind != ValueKind::Array) return true;
    bool complete = true;
    // The call stands before `&& complete` on purpose: the other way round, one failure would skip
    // the remaining elements and leave their raw icon bytes in the tree.
    for (uint64_t i = 0; i < list->array.count; i++)
        complete = element_web_form(host, folder, list->array.items[i]) && complete;
    return complete;
}

} // namespace

// Changes the tree in place, so a caller that still needs the removed members must pass a copy.
// False means that some icon got no address; the rest of the tree is still converted.
bool container_snapshot_web_form(const ContainerHost& host, const char* icon_folder,
                                 ValueNode* workspaces) {
    if (!workspaces || workspaces->kind != ValueKind::Array) return true;
    bool complete = true;
    for (uint64_t i = 0; i < workspaces->array.count; i++) {
        ValueNode* workspace = workspaces->array.items[i];
        if (!workspace || workspace->kind != ValueKind::Object) continue;
        value_object_remove(workspace, "definition");
        value_object_remove(workspace, "mounts");
        value_object_remove(workspace, "persistentData");
        // As in list_web_form, the call comes first so that a failure in one list does not stop
        // the others from being converted.
        complete = list_web_form(host, icon_folder, workspace, "apps") && complete;
        complete = list_web_form(host, icon_folder, workspace, "commands") && complete;
    }
    return complete;
}
