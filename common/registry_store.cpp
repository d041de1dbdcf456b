/*
 * Holds the process-wide writer slot and the configured registry paths, each behind its own mutex,
 * and the opening and closing steps built on them. For a writer, registry_load_begin must fill
 * model.path before registry_writer_take locks that path and claims the slot. registry_close saves
 * before it frees the slot, so a commit of the same path during the save finds the lock already
 * held.
 */
#include "common/registry_store.h"

#include "common/daemon_paths.h"
#include "common/registry_file.h"

#include <memory>
#include <mutex>
#include <new>

namespace {
// An fd of -1 means free; path counts only while fd is set.
struct WriterSlot {
    int fd = -1;
    std::string path;
};
struct RegistryPaths {
    std::string user;
    std::string system;
};
} // namespace

static std::mutex slot_mutex;
static WriterSlot writer_slot;
static std::mutex paths_mutex;
static RegistryPaths registry_paths;

bool registry_slot_take(int fd, const std::string& path) {
    std::lock_guard<std::mutex> guard(slot_mutex);
    if (writer_slot.fd >= 0) return false;
    // The path is copied before fd is set, so a failed allocation leaves the slot free.
    try {
        writer_slot.path = path;
    } catch (const std::bad_alloc&) {
        return false;
    }
    writer_slot.fd = fd;
    return true;
}

void registry_slot_free_if(int fd) {
    std::lock_guard<std::mutex> guard(slot_mutex);
    // The negative test keeps a model without a lock from matching a free slot, whose fd is also
    // -1.
    if (fd < 0 || writer_slot.fd != fd) return;
    writer_slot.fd = -1;
    writer_slot.path.clear();
}

// Compares text exactly, so the path must have the normalised form that model.path has.
bool registry_slot_holds(const std::string& path) {
    std::lock_guard<std::mutex> guard(slot_mutex);
    return writer_slot.fd >= 0 && writer_slot.path == path;
}

void registry_set_paths(const char* user_path, const char* system_path) {
    std::lock_guard<std::mutex> guard(paths_mutex);
    registry_paths.user = user_path ? user_path : "";
    registry_paths.system = system_path ? system_path : "";
}

// Returns a copy made under the mutex, so a later registry_set_paths cannot change it under the
// caller.
std::string registry_user_path() {
    std::lock_guard<std::mutex> guard(paths_mutex);
    return registry_paths.user;
}

std::string registry_system_path() {
    std::lock_guard<std::mutex> guard(paths_mutex);
    return registry_paths.system;
}

bool registry_path_normalize(const char* path, std::string& out) {
    if (!path || !*path) return false;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[registry_path_capacity]);
    if (!buffer || !path_registry_file(path, buffer.get(), registry_path_capacity)) return false;
    try {
        out = buffer.get();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !out.empty();
}

bool registry_load_begin(RegistryModel& model, const char* path, std::string& error) {
    registry_clear(model);
    error.clear();
    if (registry_path_normalize(path, model.path)) return true;
    error = "Registry path is too long.";
    registry_clear(model);
    return false;
}

bool registry_writer_take(RegistryModel& model, std::string& error) {
    // The slot is claimed second because it records this descriptor. If it is refused, the
    // descriptor stays in the model for the caller to clear.
    model.lock_fd = registry_lock_open(model.path.c_str(), error);
    if (model.lock_fd < 0) return false;
    if (registry_slot_take(model.lock_fd, model.path)) return true;
    error = "registry writer lock is already held";
    return false;
}

bool RegistryCommitLock::take(const std::string& path, std::string& error) {
    // fd stays -1 here, so the destructor leaves the writer's lock alone. Locking again through a
    // new descriptor would, with flock, conflict with this process's own lock.
    if (registry_slot_holds(path)) return true;
    fd = registry_lock_open(path.c_str(), error);
    return fd >= 0;
}

bool registry_open_user(RegistryModel& model, std::string& error) {
    return registry_load(model, registry_user_path().c_str(), false, error);
}

bool registry_open_user_locked(RegistryModel& model, std::string& error) {
    return registry_load(model, registry_user_path().c_str(), true, error);
}

bool registry_open_system(RegistryModel& model, std::string& error) {
    return registry_load(model, registry_system_path().c_str(), false, error);
}

bool registry_close(RegistryModel& model, bool save, std::string& error) {
    bool ok = true;
    if (save) ok = registry_save(model, model.path.c_str(), error);
    // The slot is recognised by the descriptor number, so it is freed before the model is cleared.
    // This happens after a failed save too, and the unsaved changes are dropped.
    registry_slot_free_if(model.lock_fd);
    registry_clear(model);
    return ok;
}
