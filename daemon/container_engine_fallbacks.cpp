// Stand-ins for the Linux host's container table, the support image and the registered-runtime
// resolution, for a daemon built without the full Linux host. They serve what the user
// registry alone can: records, names, clocks, the operation lock and icon files. A runtime
// they cannot open makes each runtime operation answer "The container runtime is
// unavailable."; the real definitions (strong symbols) replace these where they are linked in.
#include "common/daemon_paths.h"
#include "common/fd_util.h"
#include "common/file_util.h"
#include "common/unique_fd.h"
#include "containers/container_record.h"
#include "containers/container_registry_records.h"
#include "containers/container_view.h"
#include "daemon/container_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The record listing and the host table both pass this list with a fixed count of 1, so another
// entry is seen only when both counts are raised.
const char* const kProviders[] = {"docker"};

// Answers null for an id other than "docker"; the id itself must not be null, because strcmp reads
// it.
const char* display_name(void*, const char* id) {
    return std::strcmp(id, "docker") == 0 ? "Docker" : nullptr;
}

bool records_list(void*, ContainerRecord** out, uint64_t* count, ByteBuffer* error) {
    return container_registry_records_list(kProviders, 1, out, count, error);
}

// The two vectors are declared here so that they outlive the save, which works with the facts made
// from them.
bool record_save(void*, const ContainerRecord* record, ByteBuffer* error) {
    std::vector<std::string> folders;
    std::vector<const char*> texts;
    ContainerFolderFacts facts = daemon_container_folder_facts(folders, texts);
    return container_record_save(linux_container_host(), facts, record, error);
}

bool record_remove(void*, const char* id, ByteBuffer* error) {
    return container_registry_record_remove(id, error);
}

// A longer id is cut to the buffer size and still terminated; the id "web" gives
// "quernhaven-container-web".
void runtime_name(void*, const char* id, char out[container_runtime_name_size]) {
    std::snprintf(out, container_runtime_name_size, "quernhaven-container-%s", id);
}

void image_name(void*, const char* id, char out[container_image_name_size]) {
    std::snprintf(out, container_image_name_size, "quernhaven/container-%s:latest", id);
}

// Follows links, so a link to a regular file reports its target's size. A missing path or a folder
// gives -1, which keeps it apart from an empty file's 0.
int64_t file_size(void*, const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
}

bool file_write_at(void*, const char* path, uint64_t offset, const uint8_t* data, uint64_t length,
                   uint64_t* new_size) {
    // A new file is made with 0600, and a link as the last path component is refused. Nothing is
    // truncated: 5 bytes written at offset 10 of a 4-byte file give a size of 15, with bytes 4 to
    // 9 reading as zero.
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ||
        !fd_write_all(fd.get(), data, length))
        return false;
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return false;
    *new_size = static_cast<uint64_t>(info.st_size);
    return true;
}

// A plain rename: a move to another file system fails and leaves the source where it was.
bool path_move(void*, const char* from, const char* to) {
    return rename(from, to) == 0;
}

bool tree_remove(void*, const char* path) {
    return path_remove_tree(path);
}

// The root alone does not count: "/" ends at index 1, while "/a" passes. Null and empty text fail
// too.
bool is_absolute(void*, const char* path) {
    return path && path[0] == '/' && path[1] != '\0';
}

uint64_t wall_ms(void*) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are cut down, not rounded: 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void sleep_ms(void*, uint64_t milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep stores the time left in its second argument, so an interrupted pause goes on with
    // the rest instead of starting anew. Another error ends the loop.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

std::mutex operation_mutex;

// The mutex is not recursive: a thread that holds it must not lock it again, and the same thread
// has to unlock it.
void operation_lock(void*) {
    operation_mutex.lock();
}

void operation_unlock(void*) {
    operation_mutex.unlock();
}

ValueNode* runtime_descriptor(void*, const char*, const char* base_image) {
    static char architecture[MACHINE_ARCH_SIZE] = "";
    static std::once_flag once;
    // Threads may ask at the same time, so the architecture is read once under the flag. A failed
    // read leaves empty text.
    std::call_once(once, [] {
        if (!sys_machine_arch(architecture, sizeof architecture)) architecture[0] = '\0';
    });
    ContainerProviderView view{"docker", "Docker", "docker", architecture, 0};
    return container_runtime_descriptor_linux(view, base_image);
}

// Slots not assigned here, among them ctrhost_provider_open, keep the value that the empty braces
// give them.
ContainerHost registry_host_table() {
    ContainerHost host{};
    host.host_noun = "server";
    host.provider_ids = kProviders;
    host.provider_count = 1;
    host.ctrhost_provider_display_name = display_name;
    host.ctrhost_records_list = records_list;
    host.ctrhost_record_save = record_save;
    host.ctrhost_record_remove = record_remove;
    host.ctrhost_runtime_name = runtime_name;
    host.ctrhost_image_name = image_name;
    host.ctrhost_operation_lock = operation_lock;
    host.ctrhost_operation_unlock = operation_unlock;
    host.ctrhost_tree_remove = tree_remove;
    host.ctrhost_path_move = path_move;
    host.ctrhost_is_absolute_path = is_absolute;
    host.ctrhost_file_size = file_size;
    host.ctrhost_file_write_at = file_write_at;
    host.ctrhost_time_wall_ms = wall_ms;
    host.ctrhost_sleep_ms = sleep_ms;
    host.ctrhost_runtime_descriptor = runtime_descriptor;
    return host;
}

} // namespace

__attribute__((weak)) const ContainerHost& linux_container_host() {
    static const ContainerHost host = registry_host_table();
    return host;
}

__attribute__((weak)) ValueNode* docker_provider_object() {
    return nullptr;
}

// Writes through both pointers without a test, so neither may be null.
__attribute__((weak)) bool docker_support_image_ensure(const RuntimeProvider&, bool* built,
                                                       ByteBuffer* output) {
    *built = false;
    bytebuf_append_str(*output, "The support image cannot be prepared on this server.");
    return false;
}

__attribute__((weak)) void daemon_registered_runtime_resolve(void*, RegisteredRuntime& entry,
                                                             const char*) {
    entry.state = "unavailable";
    entry.error = "This provider cannot resolve the registered runtime.";
}
