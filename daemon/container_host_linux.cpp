/*
 * Builds the table of functions through which the container code reaches this Linux host. Most
 * slots are thin adapters that drop the unused context, check for null and pass on to a registry,
 * Docker, state or file helper; the folder functions derive each path from one container root. The
 * table is made on first use and then shared by all callers, as is the one operation mutex. Some
 * adapters call back into the finished table, so they may run only after it has been built.
 */
#include "daemon/container_host_linux.h"

#include "common/clock.h"
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/str_util.h"
#include "containers/container_configuration.h"
#include "containers/container_registration.h"
#include "containers/container_registry_records.h"
#include "containers/container_storage.h"
#include "containers/container_view.h"
#include "daemon/container_apps.h"
#include "daemon/container_archives.h"
#include "daemon/container_daemon_call.h"
#include "daemon/container_state_store.h"
#include "daemon/docker_provider.h"
#include "daemon/registry_resources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char* const provider_ids[] = {"docker"};
std::mutex operation_mutex;

// The copy belongs to the caller, who releases it with std::free, as build_context_folder does.
char* new_text(const std::string& text) {
    return str_dup(text.c_str());
}

// The mode is set on each call, not just at creation, so a folder that already exists with wider
// rights is narrowed to its owner.
bool private_folder(const std::string& path) {
    return path_mkdir_all(path.c_str()) && chmod(path.c_str(), 0700) == 0;
}

// An unknown provider gets a general name instead of null, so the result can go straight into a
// message.
const char* display_name(void*, const char* provider_id) {
    const ProviderDescriptor* descriptor = docker_provider_find(provider_id);
    return descriptor ? descriptor->display_name : "The container runtime";
}

// An unknown provider counts as one that cannot update resources, just like a limited one.
bool updates_resources(void*, const char* provider_id) {
    const ProviderDescriptor* descriptor = docker_provider_find(provider_id);
    return descriptor && !descriptor->limited;
}

bool records_list(void*, ContainerRecord** out, uint64_t* count, ByteBuffer* error) {
    return container_registry_records_list(provider_ids, 1, out, count, error);
}

bool folder_facts_real(void*, const char* path) {
    return path && path_is_dir_nofollow(path);
}

// With a null buffer realpath allocates the result, which the caller frees. A path that does not
// exist gives null.
char* folder_facts_canonical(void*, const char* path) {
    return path ? realpath(path, nullptr) : nullptr;
}

bool record_save(void*, const ContainerRecord* record, ByteBuffer* error) {
    // The facts point into this object's own arrays, so it must stay alive until the save has
    // returned.
    LinuxFolderFacts facts;
    return container_record_save(linux_container_host(), facts.facts, record, error);
}

bool record_remove(void*, const char* id, ByteBuffer* error) {
    return container_registry_record_remove(id, error);
}

// The reason for a failed removal is dropped, since the slot returns nothing; without a key
// nothing is removed.
void configuration_delete(void*, const char* id) {
    ValueText key(container_configuration_key(id));
    std::string error;
    if (key) registry_resource_remove(key.get(), error);
}

// A null id leaves just the prefix, and a long one is cut to the buffer size.
void runtime_name(void*, const char* id, char out[container_runtime_name_size]) {
    std::snprintf(out, container_runtime_name_size, "quernhaven-container-%s", id ? id : "");
}

void image_name(void*, const char* id, char out[container_image_name_size]) {
    std::snprintf(out, container_image_name_size, "quernhaven/container-%s:latest", id ? id : "");
}

// Gives the path of the record's folder as text the caller frees. Without `create` that folder may
// not exist, yet the container root is made in either case, because container_root_folder makes
// it. Null means that a folder could not be prepared.
char* container_folder(void*, const ContainerRecord* record, int create) {
    std::string root;
    if (!record || !container_root_folder(root)) return nullptr;
    std::string folder = root + "/" + record->id;
    if (create && !private_folder(folder)) return nullptr;
    return new_text(folder);
}

char* build_context_folder(void* context, const ContainerRecord* record, int create) {
    if (!record) return nullptr;
    // A path set in the record wins and is returned as it stands; it is not created, even when
    // `create` is set.
    if (record->build_context_path && *record->build_context_path)
        return new_text(record->build_context_path);
    // With `create` this makes the record's folder first, with 0700, so the build context below it
    // lies inside a private folder.
    char* folder = container_folder(context, record, create);
    if (!folder) return nullptr;
    std::string path = std::string(folder) + "/BuildContext";
    std::free(folder);
    if (create && !path_mkdir_all(path.c_str())) return nullptr;
    return new_text(path);
}

// A restarting container is reported as "running", whatever state text the query gave, so callers
// need no separate case for it. A null record is "unavailable".
const char* runtime_state(void*, const ContainerRecord* record) {
    if (!record) return "unavailable";
    bool restarting = false;
    const char* state = runtime_state_query(*record, &restarting, nullptr);
    return restarting ? "running" : state;
}

// Does nothing; the slot is filled so that a call through it is valid.
void image_removed(void*, const char*) {}

// Not recursive: an operation that already holds the lock must not take it again on the same
// thread.
void operation_lock(void*) {
    operation_mutex.lock();
}

void operation_unlock(void*) {
    operation_mutex.unlock();
}

char* choose_folder(void*) {
    return nullptr; // the daemon has no folder picker
}

bool tree_copy(void*, const char* source, const char* destination, ByteBuffer* error) {
    return linux_tree_copy(source, destination, error);
}

bool tree_remove(void*, const char* path) {
    return path && path_remove_tree(path);
}

bool tree_has_links(void*, const char* path) {
    return linux_tree_has_links(path);
}

bool path_move(void*, const char* from, const char* to) {
    return linux_path_move(from, to);
}

// A real folder: a link to one is not, so that nothing is moved or copied through it.
bool is_directory(void*, const char* path) {
    return path && path_is_dir_nofollow(path);
}

// The root folder alone is refused: "/" has its end at index 1, while "/srv" passes.
bool is_absolute_path(void*, const char* path) {
    return path && path[0] == '/' && path[1] != 0;
}

// The result points into `path` and lives no longer than it. "/srv/data" gives "data", and a path
// that ends in a slash gives empty text.
const char* path_base_name(void*, const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char* transfer_folder(void*, const char* transfer_id, int create) {
    std::string root;
    if (!transfer_id || !container_root_folder(root)) return nullptr;
    std::string transfers = root + "/Transfers";
    // Without `create` a missing Transfers folder is left missing and the path is still returned;
    // one that exists is set back to 0700 in both cases.
    if (path_is_dir(transfers.c_str()) || create) {
        if (!private_folder(transfers)) return nullptr;
    }
    std::string folder = transfers + "/" + transfer_id;
    if (create && !private_folder(folder)) return nullptr;
    return new_text(folder);
}

int64_t file_size(void*, const char* path) {
    struct stat info {};
    // Links are followed here, unlike in the folder tests. -1 marks a missing path or something
    // other than a regular file, so 0 is left for an empty file.
    if (!path || stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}

bool file_read_at(void*, const char* path, uint64_t offset, uint64_t length, ByteBuffer* out,
                  uint64_t* size) {
    return linux_file_read_at(path, offset, length, out, size);
}

bool file_write_at(void*, const char* path, uint64_t offset, const uint8_t* data, uint64_t length,
                   uint64_t* new_size) {
    return linux_file_write_at(path, offset, data, length, new_size);
}

char* share_folder_default(void*) {
    const char* home = std::getenv("HOME");
    // With HOME set to /srv/app this gives "/srv/app/Quern Haven Containers/". An unset or empty
    // HOME falls back to the root; the double slash that results counts as one on Linux.
    return new_text(std::string(home && *home ? home : "/") + "/Quern Haven Containers/");
}

char* path_normalize(void*, const char* path) {
    const char* text = path ? path : "";
    // Only "~" and "~/..." are expanded. Text such as "~name/data" comes back unchanged, and null
    // becomes empty text.
    if (text[0] == '~' && (text[1] == 0 || text[1] == '/')) {
        char expanded[PATH_TEXT_SIZE];
        path_expand_home(text, expanded, sizeof expanded);
        return new_text(expanded);
    }
    return new_text(text);
}

uint64_t wall_ms(void*) {
    return time_wall_ms();
}

void sleep_ms(void*, uint64_t milliseconds) {
    // 2500 ms become 2 s and 500000000 ns; the nanosecond part has to stay below one second for
    // nanosleep to accept it.
    timespec wait{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>((milliseconds % 1000) * 1000000)};
    // An interrupted sleep writes the time left back into `wait`, so the next round sleeps just
    // the rest.
    while (nanosleep(&wait, &wait) != 0) {
    }
}

// The provider's id, names and limit come from its descriptor; an unknown provider has none and
// gives null.
ValueNode* runtime_descriptor(void*, const char* provider_id, const char* base_image) {
    const ProviderDescriptor* descriptor = docker_provider_find(provider_id);
    if (!descriptor) return nullptr;
    char arch[MACHINE_ARCH_SIZE];
    sys_machine_arch(arch, sizeof arch);
    ContainerProviderView view{descriptor->id, descriptor->display_name, descriptor->runtime_kind,
                               arch, descriptor->limited};
    return container_runtime_descriptor_linux(view, base_image);
}

bool image_remove(void*, const ContainerRecord* record, const char* provider_id,
                  ByteBuffer* error) {
    // Passes the finished table on, so this runs only through a table that already exists.
    return ctrhost_image_remove_offered(linux_container_host(), record, provider_id, error);
}

// Called from the initializer of the static table. It must not call linux_container_host() itself,
// which would enter that initializer a second time.
ContainerHost make_table() {
    ContainerHost host{};
    host.context = nullptr;
    host.host_noun = "server";
    host.provider_ids = provider_ids;
    host.provider_count = 1;
    host.ctrhost_provider_display_name = display_name;
    host.ctrhost_provider_available = ctrhost_provider_available_linux;
    host.ctrhost_host_limits = ctrhost_host_limits_linux;
    host.ctrhost_provider_updates_resources = updates_resources;
    host.ctrhost_provider_open = ctrhost_provider_open_linux;
    host.ctrhost_provider_close = ctrhost_provider_close_linux;
    host.ctrhost_records_list = records_list;
    host.ctrhost_record_save = record_save;
    host.ctrhost_record_remove = record_remove;
    host.ctrhost_configuration_delete = configuration_delete;
    host.ctrhost_runtime_name = runtime_name;
    host.ctrhost_image_name = image_name;
    host.ctrhost_container_folder = container_folder;
    host.ctrhost_build_context_folder = build_context_folder;
    host.ctrhost_state_load = daemon_container_state_load;
    host.ctrhost_state_set = daemon_container_state_set;
    host.ctrhost_runtime_state = runtime_state;
    host.ctrhost_image_remove = image_remove;
    host.ctrhost_provider_image_removed = image_removed;
    host.ctrhost_container_stopped = ctrhost_container_stopped_linux;
    host.ctrhost_container_started = ctrhost_container_started_linux;
    host.ctrhost_app_starting = ctrhost_app_starting_linux;
    // These two slots stay null, so code that uses this table has to test them before a call.
    host.ctrhost_containers_changed = nullptr;
    host.ctrhost_container_deleted = nullptr;
    host.ctrhost_run_async = linux_run_async;
    host.ctrhost_operation_lock = operation_lock;
    host.ctrhost_operation_unlock = operation_unlock;
    host.ctrhost_choose_folder = choose_folder;
    host.ctrhost_service_request = ctrhost_service_request_linux;
    host.ctrhost_tree_copy = tree_copy;
    host.ctrhost_tree_remove = tree_remove;
    host.ctrhost_tree_has_links = tree_has_links;
    host.ctrhost_path_move = path_move;
    host.ctrhost_is_directory = is_directory;
    host.ctrhost_is_absolute_path = is_absolute_path;
    host.ctrhost_path_base_name = path_base_name;
    host.ctrhost_transfer_folder = transfer_folder;
    host.ctrhost_archive_create = container_archive_create;
    host.ctrhost_archive_extract = container_archive_extract;
    host.ctrhost_file_size = file_size;
    host.ctrhost_file_read_at = file_read_at;
    host.ctrhost_file_write_at = file_write_at;
    host.ctrhost_share_folder_default = share_folder_default;
    host.ctrhost_path_normalize = path_normalize;
    host.ctrhost_time_wall_ms = wall_ms;
    host.ctrhost_sleep_ms = sleep_ms;
    host.ctrhost_runtime_descriptor = runtime_descriptor;
    return host;
}

} // namespace

// Links three layers inside one object: `facts` points to `texts`, and `texts` points into
// `folders`. A copy would still point into the original, which is why copying is deleted.
LinuxFolderFacts::LinuxFolderFacts() {
    // The count must not pass 4, the size of both arrays.
    size_t count = own_folders_list(folders);
    for (size_t i = 0; i < count; i++)
        texts[i] = folders[i];
    facts.own_folders = texts;
    facts.own_folder_count = count;
    facts.is_real_folder = folder_facts_real;
    facts.canonical_path = folder_facts_canonical;
}

// `out` receives the path even when the result is false, so callers go by the result. Each call
// makes the folder if needed and sets its mode again.
bool container_root_folder(std::string& out) {
    out = container_home_folder() + "/containers";
    return private_folder(out);
}

const ContainerHost& linux_container_host() {
    // Built once, at the first call, also when several threads arrive together; the reference
    // stays valid until the program ends.
    static const ContainerHost table = make_table();
    return table;
}
