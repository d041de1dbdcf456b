/*
 * Checks a container's configuration document piece by piece and builds the record that later
 * decides whether its image is out of date. The main validator requires an object, then goes
 * through mounts, environment, ports, persistent data and runtime options, and stops at the first
 * message. Small readers at the top turn a member into a kind-checked view, so a missing member
 * and one of the wrong kind fail alike. The option readers serve both halves: validation looks at
 * their valid flag, while the realized record takes their fallback value. The rebuild test makes a
 * new record from the current inputs and compares its encoding with the stored one.
 */
#include "containers/container_configuration.h"

#include "common/byte_buffer.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char* const kInvalid = "The container configuration is invalid.";
const char* const kMounts =
    "Each mounted folder needs an existing local folder and a unique absolute container path.";
const char* const kWritableOwn =
    "A writable folder mount cannot include or be inside Quern Haven's own folders.";
const char* const kEnvironment = "Environment variable names must be unique shell identifiers.";
const char* const kPorts =
    "Published ports need a unique host port and values from 1 through 65535.";
const char* const kPersistent = "The container's persistent data list is invalid.";

// Accepts null, so the result of a member lookup can be tested directly without a separate check
// for absence.
bool is_kind(const ValueNode* node, ValueKind kind) {
    return node && node->kind == kind;
}

// An array of at most 128 entries, each an object.
bool is_entry_list(const ValueNode* node) {
    // The kind is tested before the count, so array members are read only from an array. 128
    // entries pass and 129 fail; an empty array passes, an absent one does not.
    if (!is_kind(node, ValueKind::Array) || node->array.count > container_configuration_list_limit)
        return false;
    for (uint64_t i = 0; i < node->array.count; i++)
        if (!is_kind(node->array.items[i], ValueKind::Object)) return false;
    return true;
}

// The member as a text without NUL bytes (never valid here); false for anything else.
bool text_of(const ValueNode* entry, const char* key, std::string_view& out) {
    const ValueNode* node = value_object_get(entry, key);
    if (!is_kind(node, ValueKind::String)) return false;
    // The view borrows the node's bytes and must not outlive the tree. A node without bytes
    // becomes an empty text instead of a view on a null pointer.
    out = std::string_view(node->data.bytes ? node->data.bytes : "", node->data.length);
    return out.find('\0') == std::string_view::npos;
}

bool text_equals(const ValueNode* entry, const char* key, const char* want) {
    std::string_view text;
    return text_of(entry, key, text) && text == want;
}

bool uuid_member(const ValueNode* entry, const char* key) {
    std::string_view text;
    // The length is fixed before the copy, because the view has no terminator and str_is_uuid
    // takes a C string.
    if (!text_of(entry, key, text) || text.size() != 36) return false;
    char id[container_id_size];
    std::memcpy(id, text.data(), 36);
    id[36] = '\0';
    return str_is_uuid(id);
}

// A comma separates the fields of a --mount value, and guest paths are later appended there
// without quoting. Refusing these characters keeps a path within its own field.
bool has_forbidden(std::string_view text) {
    return text.find_first_of(",\r\n\"") != std::string_view::npos;
}

// An absolute path with something after the slash: "/data" passes, "/" and "data" do not.
bool guest_path_valid(std::string_view path) {
    return path.size() > 1 && path[0] == '/' && !has_forbidden(path);
}

// The text of the key in an earlier entry equals this one.
bool is_member_of(const ValueNode* list, uint64_t before, const char* key, std::string_view text) {
    // Callers pass the index of the entry being checked, so each pair is compared once and an
    // entry never meets itself. The comparison is exact, including letter case.
    for (uint64_t i = 0; i < before; i++) {
        std::string_view earlier;
        if (text_of(list->array.items[i], key, earlier) && earlier == text) return true;
    }
    return false;
}

bool mount_entry_valid(const RuntimeProvider& provider, const ValueNode* entry) {
    std::string_view name, host_path, guest_path;
    if (!uuid_member(entry, "id") || !text_of(entry, "name", name)) return false;
    if (!text_of(entry, "hostPath", host_path) || has_forbidden(host_path)) return false;
    // The project path is refused because a self-modifying container gets its build folder mounted
    // there, and two mounts cannot share one target.
    if (!text_of(entry, "guestPath", guest_path) || !guest_path_valid(guest_path) ||
        guest_path.find(':') != std::string_view::npos ||
        guest_path == container_project_guest_path)
        return false;
    if (!is_kind(value_object_get(entry, "isReadOnly"), ValueKind::Bool)) return false;
    // The provider takes a terminated C string, so the path is fetched again as an owned text
    // instead of passing the view.
    ValueText folder(value_object_get_string(entry, "hostPath"));
    // A provider without the directory slot cannot confirm the folder, so the mount is refused.
    return folder && provider.provider_is_directory &&
           provider.provider_is_directory(provider.context, folder.get());
}

bool is_shell_identifier(std::string_view name) {
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        // A digit is accepted from the second character on: "A1" passes, "1A" fails. The empty
        // name passes the loop and is refused by the return below.
        if (!letter && (i == 0 || c < '0' || c > '9')) return false;
    }
    return !name.empty();
}

const char* environment_validate(const ValueNode* environment) {
    if (!is_entry_list(environment)) return kEnvironment;
    for (uint64_t i = 0; i < environment->array.count; i++) {
        const ValueNode* entry = environment->array.items[i];
        std::string_view name;
        // The value must be a string but may be empty; only the name has a syntax to keep.
        if (!text_of(entry, "name", name) || !is_shell_identifier(name) ||
            !is_kind(value_object_get(entry, "value"), ValueKind::String))
            return kEnvironment;
        if (is_member_of(environment, i, "name", name)) return kEnvironment;
    }
    return nullptr;
}

bool port_valid(uint32_t port) {
    return port >= 1 && port <= 65535;
}

const char* ports_validate(const ValueNode* ports) {
    if (!is_entry_list(ports)) return kPorts;
    for (uint64_t i = 0; i < ports->array.count; i++) {
        const ValueNode* entry = ports->array.items[i];
        // Read on the whole value: 2^32 + 8080 is not port 8080.
        uint32_t host_port = value_object_get_u32(entry, "hostPort");
        // Zero falls outside the range, so port 0 is refused like 65536.
        if (!port_valid(host_port) || !port_valid(value_object_get_u32(entry, "containerPort")))
            return kPorts;
        // Only host ports must differ. 8080 to 80 together with 8081 to 80 passes, while two
        // entries with host port 8080 fail.
        for (uint64_t j = 0; j < i; j++)
            if (value_object_get_u32(ports->array.items[j], "hostPort") == host_port) return kPorts;
    }
    return nullptr;
}

const char* persistent_data_validate(const ValueNode* data) {
    // This list may be absent, unlike mounts, environment and publishedPorts, whose validators
    // refuse null.
    if (!data) return nullptr;
    if (!is_entry_list(data)) return kPersistent;
    for (uint64_t i = 0; i < data->array.count; i++) {
        const ValueNode* entry = data->array.items[i];
        std::string_view guest_path;
        if (!uuid_member(entry, "id") || !text_of(entry, "guestPath", guest_path) ||
            !guest_path_valid(guest_path))
            return kPersistent;
    }
    return nullptr;
}

// Each option as validated, or its default when absent or invalid.
const char* network_mode_of(const ValueNode* configuration, bool* valid) {
    // The result is one of two static texts, not the node's own bytes, so it stays usable after
    // the configuration tree is freed.
    const ValueNode* node = value_object_get(configuration, "networkMode");
    *valid = true;
    if (!node) return "bridge";
    if (text_equals(configuration, "networkMode", "bridge")) return "bridge";
    if (text_equals(configuration, "networkMode", "host")) return "host";
    *valid = false;
    return "bridge";
}

uint8_t use_init_of(const ValueNode* configuration, bool* valid) {
    const ValueNode* node = value_object_get(configuration, "useInit");
    *valid = !node || is_kind(node, ValueKind::Bool);
    // Absent gives 1 and is valid; a wrong kind gives 1 and is invalid. The flag is read only from
    // a Bool node.
    return node && *valid ? node->flag : 1;
}

const char* restart_policy_of(const ValueNode* configuration, bool* valid) {
    const ValueNode* node = value_object_get(configuration, "restartPolicy");
    *valid = true;
    if (!node || text_equals(configuration, "restartPolicy", "no")) return "no";
    if (text_equals(configuration, "restartPolicy", "unless-stopped")) return "unless-stopped";
    *valid = false;
    return "no";
}

} // namespace

const char* container_mounts_validate(const RuntimeProvider& provider, const ValueNode* mounts) {
    if (!is_entry_list(mounts)) return kMounts;
    for (uint64_t i = 0; i < mounts->array.count; i++) {
        const ValueNode* entry = mounts->array.items[i];
        std::string_view guest_path;
        // This must come first: it proves that guestPath is readable and isReadOnly is a Bool,
        // which the lines below use without testing again.
        if (!mount_entry_valid(provider, entry)) return kMounts;
        text_of(entry, "guestPath", guest_path);
        if (is_member_of(mounts, i, "guestPath", guest_path)) return kMounts;
        // A read-only mount may overlap the program's own folders, so the overlap test applies to
        // writable ones alone.
        if (value_object_get(entry, "isReadOnly")->flag != 0) continue;
        ValueText folder(value_object_get_string(entry, "hostPath"));
        // Without the slot nothing shows that the folder is safe to hand out for writing.
        if (!folder || !provider.provider_overlaps_own_folders ||
            provider.provider_overlaps_own_folders(provider.context, folder.get()))
            return kWritableOwn;
    }
    return nullptr;
}

const char* container_runtime_options_validate(const ValueNode* configuration,
                                               ContainerRuntimeOptions& out) {
    bool valid = true;
    // The fields are filled in order and the first invalid one ends the call, so after a message
    // the later fields still hold what the caller put there.
    out.network_mode = network_mode_of(configuration, &valid);
    if (!valid) return "Network mode must be bridge or host.";
    out.use_init = use_init_of(configuration, &valid);
    if (!valid) return "Use init must be a boolean.";
    out.restart_policy = restart_policy_of(configuration, &valid);
    if (!valid) return "Restart policy must be no or unless-stopped.";
    // Only a non-empty list conflicts with host networking; an empty publishedPorts array is
    // accepted.
    if (std::strcmp(out.network_mode, "host") == 0 &&
        value_count(value_object_get(configuration, "publishedPorts")) > 0)
        return "Host networking uses server ports directly; remove published port mappings.";
    return nullptr;
}

const char* container_runtime_limits_check(bool supports_restart_policies,
                                           bool supports_host_networking,
                                           const ContainerRuntimeOptions& options) {
    // The defaults, bridge and no, pass for every runtime; only a departure from them needs the
    // matching support flag.
    if (std::strcmp(options.network_mode, "host") == 0 && !supports_host_networking)
        return "This container runtime does not support host networking.";
    if (std::strcmp(options.restart_policy, "no") != 0 && !supports_restart_policies)
        return "This container runtime does not restart containers; set the restart policy to "
               "no.";
    return nullptr;
}

const char* container_configuration_validate(const RuntimeProvider& provider,
                                             const ValueNode* configuration) {
    if (!is_kind(configuration, ValueKind::Object)) return kInvalid;
    const char* message =
        container_mounts_validate(provider, value_object_get(configuration, "mounts"));
    if (!message) message = environment_validate(value_object_get(configuration, "environment"));
    if (!message) message = ports_validate(value_object_get(configuration, "publishedPorts"));
    if (!message)
        message = persistent_data_validate(value_object_get(configuration, "persistentData"));
    ContainerRuntimeOptions options;
    // The options are filled here before the limits check reads them. A message from an earlier
    // step skips both calls.
    if (!message) message = container_runtime_options_validate(configuration, options);
    if (!message)
        message = container_runtime_limits_check(provider.supports_restart_policies != 0,
                                                 provider.supports_host_networking != 0, options);
    return message;
}

ValueNode* container_realized_make(const ValueNode* configuration,
                                   const ContainerRealizedInputs& inputs) {
    ValuePtr realized(value_new_object());
    if (!realized) return nullptr;
    ValueNode* root = realized.get();
    const char* dockerfile = inputs.dockerfile ? inputs.dockerfile : "";
    const char* context = inputs.build_context_path ? inputs.build_context_path : "";
    // Required by the option readers but not looked at here: an invalid option is recorded as its
    // default, which the readers return anyway.
    bool valid = true;
    value_object_set(root, "dockerfile",
                     value_new_data(ValueKind::String, dockerfile, std::strlen(dockerfile)));
    // persistentData is not copied, so a change to that list alone does not make a rebuild due.
    for (const char* list : {"mounts", "environment", "publishedPorts"})
        value_object_set(root, list, value_object_copy_array(configuration, list));
    const char* mode = network_mode_of(configuration, &valid);
    value_object_set(root, "networkMode",
                     value_new_data(ValueKind::String, mode, std::strlen(mode)));
    value_object_set_bool(root, "useInit", use_init_of(configuration, &valid) != 0);
    const char* policy = restart_policy_of(configuration, &valid);
    value_object_set(root, "restartPolicy",
                     value_new_data(ValueKind::String, policy, std::strlen(policy)));
    value_object_set_int(root, "cpus", inputs.cpus);
    value_object_set_int(root, "memoryInMB", inputs.memory_mb);
    value_object_set(root, "buildContextPath",
                     value_new_data(ValueKind::String, context, std::strlen(context)));
    value_object_set_bool(root, "selfModifying", inputs.self_modifying);
    // Single steps are not checked; a failure among them is caught once here. On success the
    // caller owns the tree, otherwise the smart pointer frees it.
    return root->incomplete ? nullptr : realized.release();
}

bool value_encodings_equal(const ValueNode* a, const ValueNode* b) {
    ByteBuffer first;
    ByteBuffer second;
    // A value that cannot be encoded equals nothing, not even itself.
    if (!qrwv_encode(a, first) || !qrwv_encode(b, second)) return false;
    return first.length == second.length &&
           (first.length == 0 || std::memcmp(first.data, second.data, first.length) == 0);
}

bool container_needs_rebuild(const ValueNode* configuration,
                             const ContainerRealizedInputs& inputs) {
    const ValueNode* stored = value_object_get(configuration, "realized");
    if (!stored) return true;
    ValuePtr now(container_realized_make(configuration, inputs));
    // Failure counts as a difference: when the new record cannot be made or encoded, a rebuild is
    // reported instead of trusting the old image. Otherwise a single changed input is enough, such
    // as cpus going from 2 to 4.
    return !now || !value_encodings_equal(now.get(), stored);
}

char* container_configuration_key(const char* id) {
    if (!id) return nullptr;
    // For an id of 36 characters this is 11 + 36 + 14 = 61, and the allocation adds one byte for
    // the terminator.
    size_t length = std::strlen("containers/") + std::strlen(id) + std::strlen("/configuration");
    char* key = static_cast<char*>(std::malloc(length + 1));
    if (key) std::snprintf(key, length + 1, "containers/%s/configuration", id);
    return key;
}
