#include "common/registry_store.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/hash.h"
#include "common/log.h"
#include "common/registry_file.h"
#include "common/str_util.h"
#include "common/sys_calls.h"
#include "common/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Another user must be able to read the root daemon's registry (it is the system registry);
// every other registry is private state.
static bool registry_is_private() {
    return sys_calls.geteuid() != 0;
}

static bool path_fits(const std::string& path) {
    return path.size() < registry_path_capacity;
}

// The folder that holds the registry, with its parents; a private one is made 0700.
static bool registry_folder_create(const std::string& path, std::string& error) {
    char folder[registry_path_capacity];
    if (!path_dirname(path.c_str(), folder, sizeof folder)) return true; // the current folder
    if (path_is_dir(folder)) return true; // every write: one look instead of a walk of mkdir
    if (registry_is_private()) {
        if (!path_mkdir_parent(folder, error)) return false;
        if (::mkdir(folder, 0700) != 0 && errno != EEXIST) {
            error = "failed to create " + std::string(folder) + ": " + errno_text(errno);
            return false;
        }
    }
    return path_mkdir_parent(path.c_str(), error);
}

namespace {
struct LockWait {
    bool bounded = false;
    const std::atomic<bool>* stop = nullptr;
};
thread_local LockWait lock_wait;

bool lock_stopped() {
    return lock_wait.stop && lock_wait.stop->load();
}

// Blocks until the lock is ours, or, bounded, polls it every few milliseconds until the time
// is up or the stop flag is set. The errno of the last failure when it gives up.
bool lock_take(int fd) {
    if (!lock_wait.bounded) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t waited =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= registry_lock_try_ms || lock_stopped()) break;
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr); // a signal cuts it short; the loop checks the flag again
    }
    errno = EWOULDBLOCK;
    return false;
}
} // namespace

void registry_lock_wait_bounded(bool bounded, const std::atomic<bool>* stop) {
    lock_wait.bounded = bounded;
    lock_wait.stop = stop;
}

int registry_lock_open(const char* path, std::string& error) {
    std::string lock_path = std::string(path ? path : "") + ".lock";
    if (!path_fits(lock_path)) {
        error = "Registry lock path is too long.";
        return -1;
    }
    mode_t mode = registry_is_private() ? 0600 : 0666;
    int fd = sys_calls.open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "Failed to open " + lock_path + ": " + errno_text(errno);
        return -1;
    }
    (void)sys_calls.fchmod(fd, mode); // an older file keeps working even when this fails
    if (!lock_take(fd)) {
        error = "Failed to lock " + lock_path + ": " + errno_text(errno);
        sys_calls.close(fd);
        return -1;
    }
    return fd;
}

void registry_lock_release(int& fd) {
    if (fd < 0) return;
    registry_slot_free_if(fd);
    ::flock(fd, LOCK_UN);
    sys_calls.close(fd);
    fd = -1;
}

static int temporary_create(const std::string& path, std::string& temp, std::string& error) {
    UniqueFd fd;
    // The mode is set apart, so that its failure has a message of its own.
    if (!file_temp_create(path + ".tmp.XXXXXX", 0, fd, temp)) {
        error = "Failed to open " + temp + ": " + errno_text(errno);
        return -1;
    }
    return fd.release();
}

// Writes, flushes and closes the temporary file; the descriptor is closed in every case.
static bool temporary_fill(int fd, const std::string& temp, const uint8_t* image, uint64_t length,
                           std::string& error) {
    mode_t mode = registry_is_private() ? 0600 : 0644;
    if (sys_calls.fchmod(fd, mode) != 0) {
        error = "Failed to chmod " + temp + ": " + errno_text(errno);
        sys_calls.close(fd);
        return false;
    }
    bool ok = sys_calls_write_all(fd, image, length) && sys_calls.fsync(fd) == 0;
    int saved = errno;
    if (sys_calls.close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) error = "Failed to write " + temp + ": " + errno_text(saved);
    return ok;
}

// Makes the rename itself durable; a failure here is not the commit's.
static void folder_flush(const std::string& path) {
    char folder[registry_path_capacity];
    if (!path_dirname(path.c_str(), folder, sizeof folder)) std::strcpy(folder, ".");
    int fd = sys_calls.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    (void)sys_calls.fsync(fd);
    sys_calls.close(fd);
}

bool registry_commit(const char* path_text, const uint8_t* image, uint64_t length,
                     std::string& error) {
    std::string path = path_text ? path_text : "";
    RegistryCommitLock lock;
    if (!lock.take(path, error)) return false;
    if (!path_fits(path + ".tmp.XXXXXX")) {
        error = "Registry binary path is too long.";
        return false;
    }
    std::string temp;
    int fd = temporary_create(path, temp, error);
    if (fd < 0) return false;
    if (!temporary_fill(fd, temp, image, length, error)) {
        sys_calls.unlink(temp.c_str());
        return false;
    }
    if (sys_calls.rename(temp.c_str(), path.c_str()) != 0) {
        error = "Failed to rename " + temp + " to " + path + ": " + errno_text(errno);
        sys_calls.unlink(temp.c_str());
        return false;
    }
    folder_flush(path);
    return true;
}

// The first free name of "<base>", "<base>-1", "<base>-2", ...: an earlier copy is never
// overwritten. Writers hold the lock, so no other writer picks the same name meanwhile.
static bool quarantine_name(const std::string& base, std::string& name, std::string& error) {
    name = base;
    for (int i = 1; i <= 1000; i++) {
        if (!path_fits(name)) break;
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return true;
        name = base + "-" + std::to_string(i);
    }
    error = "Registry quarantine path is too long.";
    return false;
}

// Moves an unreadable registry aside so that the writer can start afresh without losing it.
static bool registry_quarantine(RegistryModel& model, std::string& error) {
    std::string reason = error.empty() ? "unknown error" : error;
    const std::string& path = model.path;
    std::string base = path + ".invalid-" + std::to_string(static_cast<long long>(time(nullptr)));
    if (!path_fits(base)) base = path + ".invalid";
    std::string name;
    if (!path_fits(base)) {
        error = "Registry quarantine path is too long.";
        return false;
    }
    if (!quarantine_name(base, name, error)) return false;
    if (sys_calls.rename(path.c_str(), name.c_str()) != 0) {
        if (errno != ENOENT) {
            error = "Failed to quarantine invalid registry " + path + ": " + errno_text(errno);
            return false;
        }
    } else {
        log_print("Moved invalid registry %s to %s%s%s.", path.c_str(), name.c_str(), ": ",
                  reason.c_str());
    }
    registry_clear_tables(model);
    error.clear();
    return true;
}

enum class ReadOutcome { ok, format_error, failed };

// Reads the whole regular file behind a descriptor, at most registry_file_limit bytes.
static bool read_regular(int fd, const struct stat& st, std::vector<uint8_t>& bytes) {
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > registry_file_limit) return false;
    try {
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return true;
}

static RegistryFileId file_id_of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev),
            static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

namespace {
// What one read of the registry file found.
struct FileRead {
    bool found = false;  // a regular file was read; otherwise the registry is empty
    bool stable = false; // the file was the same before and after the read
    RegistryFileId id;
    std::vector<uint8_t> bytes;
};
} // namespace

// Reads the file; a missing path or one that is not a regular file is empty. What is read is
// what was opened: the type is checked on the descriptor, and the open does not wait, so a FIFO
// put in the file's place after the first look cannot stop the reader.
static ReadOutcome registry_file_read(const std::string& path, FileRead& read, std::string& error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ReadOutcome::ok;
        error = "Failed to inspect " + path + ": " + errno_text(errno);
        return ReadOutcome::failed;
    }
    if (!S_ISREG(st.st_mode)) return ReadOutcome::ok;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    bool opened = fd && ::fstat(fd.get(), &st) == 0;
    if (opened && !S_ISREG(st.st_mode)) return ReadOutcome::ok;
    if (!opened || !read_regular(fd.get(), st, read.bytes)) {
        error = "Failed to read " + path + ".";
        return ReadOutcome::failed;
    }
    read.found = true;
    read.id = file_id_of(st);
    struct stat after;
    read.stable = ::fstat(fd.get(), &after) == 0 && file_id_of(after) == read.id &&
                  read.bytes.size() == read.id.size;
    return ReadOutcome::ok;
}

static ReadOutcome registry_decode_read(RegistryModel& model, const FileRead& read,
                                        std::string& error) {
    if (!read.found) return ReadOutcome::ok;
    RegistryDecode decoded = registry_decode(model, read.bytes.data(), read.bytes.size(), error);
    if (decoded == RegistryDecode::ok) return ReadOutcome::ok;
    return decoded == RegistryDecode::invalid ? ReadOutcome::format_error : ReadOutcome::failed;
}

static ReadOutcome registry_read(RegistryModel& model, std::string& error) {
    FileRead read;
    ReadOutcome outcome = registry_file_read(model.path, read, error);
    return outcome == ReadOutcome::ok ? registry_decode_read(model, read, error) : outcome;
}

bool registry_load(RegistryModel& model, const char* path, bool for_writing, std::string& error) {
    if (!registry_load_begin(model, path, error)) return false;
    bool ok = !for_writing ||
              (registry_folder_create(model.path, error) && registry_writer_take(model, error));
    if (ok) {
        ReadOutcome outcome = registry_read(model, error);
        ok = outcome == ReadOutcome::ok || (for_writing && outcome == ReadOutcome::format_error &&
                                            registry_quarantine(model, error));
    }
    if (!ok) registry_clear(model);
    return ok;
}

bool registry_path_is_file(const char* path) {
    std::string normalized;
    struct stat st;
    return registry_path_normalize(path, normalized) && ::stat(normalized.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

uint64_t registry_stamp(const char* path) {
    std::string normalized;
    uint64_t normalized_stamp =
        registry_path_normalize(path, normalized) ? file_stamp(normalized.c_str()) : 0;
    return hash_combine(file_stamp(path ? path : ""), normalized_stamp);
}

// ---- Shared read-only states ----

namespace {
using Snapshot = std::shared_ptr<const RegistrySnapshot>;
// A file changed this close before it was read may change again with the same times.
constexpr int64_t snapshot_settle_ns = 100 * 1000 * 1000;

struct SnapshotCache {
    std::mutex mutex;
    Snapshot slots[registry_snapshot_slots];
    size_t next = 0;
    uint64_t serial = 0;
};
SnapshotCache snapshot_cache;

int64_t ns_of(int64_t seconds, int64_t nanoseconds) {
    return seconds * 1000000000 + nanoseconds;
}

int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now.tv_sec, now.tv_nsec);
}

bool settled(const RegistryFileId& id, int64_t read_at) {
    return ns_of(id.ctime_s, id.ctime_ns) < read_at - snapshot_settle_ns &&
           ns_of(id.mtime_s, id.mtime_ns) < read_at - snapshot_settle_ns;
}

Snapshot snapshot_find(const std::string& path, const RegistryFileId& id) {
    std::lock_guard<std::mutex> guard(snapshot_cache.mutex);
    for (const Snapshot& slot : snapshot_cache.slots) {
        if (slot && slot->id == id && slot->model.path == path) return slot;
    }
    return nullptr;
}

// Keeps the state in the slot of its path, else in the next slot in turn.
void snapshot_keep(const std::shared_ptr<RegistrySnapshot>& snapshot) {
    std::lock_guard<std::mutex> guard(snapshot_cache.mutex);
    snapshot->serial = ++snapshot_cache.serial;
    for (Snapshot& slot : snapshot_cache.slots) {
        if (slot && slot->model.path == snapshot->model.path) {
            slot = snapshot;
            return;
        }
    }
    snapshot_cache.slots[snapshot_cache.next] = snapshot;
    snapshot_cache.next = (snapshot_cache.next + 1) % registry_snapshot_slots;
}

// The identity of the path now; false when there is no regular file to reuse a state of.
bool snapshot_current_id(const std::string& path, RegistryFileId& id) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id = file_id_of(st);
    return true;
}
} // namespace

bool registry_snapshot(const char* path, Snapshot& out, std::string& error) {
    out = nullptr;
    error.clear();
    std::string normalized;
    RegistryFileId now;
    // A kept state is found without building anything: most requests end here.
    if (registry_path_normalize(path, normalized) && snapshot_current_id(normalized, now)) {
        out = snapshot_find(normalized, now);
        if (out) return true;
    }
    std::shared_ptr<RegistrySnapshot> snapshot;
    try {
        snapshot = std::make_shared<RegistrySnapshot>();
    } catch (const std::bad_alloc&) {
        error = "Out of memory.";
        return false;
    }
    if (!registry_load_begin(snapshot->model, path, error)) return false;
    int64_t read_at = realtime_ns();
    FileRead read;
    ReadOutcome outcome = registry_file_read(snapshot->model.path, read, error);
    if (outcome == ReadOutcome::ok) outcome = registry_decode_read(snapshot->model, read, error);
    if (outcome != ReadOutcome::ok) {
        registry_clear(snapshot->model);
        return false;
    }
    snapshot->id = read.id;
    if (read.found && read.stable && settled(read.id, read_at)) snapshot_keep(snapshot);
    out = snapshot;
    return true;
}
