// Opening a registry read-only or for writing, its lock file, and the atomic commit.
//
// A writer holds an exclusive lock on "<registry>.lock" from the open until registry_close,
// so one writer at a time changes a registry on the whole machine; each process has one
// writer slot. Readers take no lock: every save replaces the file by a rename, so they see
// the old file or the new one, never a mix.
#pragma once

#include "common/registry_model.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// The largest file the reader accepts; the writer refuses to produce a larger one.
#ifdef _WIN32
constexpr uint64_t registry_file_limit = 33554432;
constexpr const char* registry_file_limit_message = "Registry exceeds the 32 MiB size limit.";
#else
constexpr uint64_t registry_file_limit = 8388608;
constexpr const char* registry_file_limit_message = "Registry exceeds the 8 MiB size limit.";
#endif

// The user and system registries that registry_open_user/_locked/_system open, chosen at
// start-up. An empty system path turns the system registry off.
void registry_set_paths(const char* user_path, const char* system_path);
std::string registry_user_path();
std::string registry_system_path();

// "registry.qrwa" in the folder of the path (the path itself when it already names it).
// False when the result is empty or does not fit in registry_path_capacity.
bool registry_path_normalize(const char* path, std::string& out);
// The normalised path names a regular file.
bool registry_path_is_file(const char* path);

// Opens the registry at path into the model; for writing, takes the lock file and the
// process writer slot first. On failure the model is cleared and error holds one message.
// An image that fails as a format error, opened for writing on Linux, is moved aside to
// "<path>.invalid-<seconds>" and the open succeeds with an empty model.
bool registry_load(RegistryModel& model, const char* path, bool for_writing, std::string& error);
bool registry_open_user(RegistryModel& model, std::string& error);
bool registry_open_user_locked(RegistryModel& model, std::string& error);
bool registry_open_system(RegistryModel& model, std::string& error);

#ifdef _WIN32
// The registry at path read-only, with registry_load's results and messages, as a state that
// this process shares while the file is unchanged instead of a copy of its own.
bool registry_load_shared(const char* path, std::shared_ptr<const RegistryModel>& out,
                          std::string& error);
#endif

// Saves the model to its path when `save` is set, then frees the writer slot and clears the
// model (lock released). The save's result, or true when not saving.
bool registry_close(RegistryModel& model, bool save, std::string& error);

// Replaces the registry file at path by the image atomically and durably. Takes the path's
// lock for its own duration unless this process's writer slot already holds it. A failure
// leaves the old file in place and no temporary file behind.
bool registry_commit(const char* path, const uint8_t* image, uint64_t length, std::string& error);

// Opens and locks the lock file of a registry path; the descriptor, or -1 with error set.
// By default it waits as long as another holder keeps the lock (quernctl and other tools). A
// thread that must never stall (the daemon's reactor) selects the bounded try below.
int registry_lock_open(const char* path, std::string& error);
// For the calling thread: when `bounded`, a writer tries the lock without blocking and retries
// with short sleeps for at most registry_lock_try_ms, stopping early once *stop is set; then it
// fails with "Failed to lock <lock path>: Resource temporarily unavailable" and writes nothing.
// Anyone may hold a lock file that others can open, so a waiting lock would let them freeze
// the thread. Off (waiting) by default; `stop` may be null.
#ifndef _WIN32
constexpr int registry_lock_try_ms = 2000;
void registry_lock_wait_bounded(bool bounded, const std::atomic<bool>* stop);
#endif
// Unlocks and closes a descriptor from registry_lock_open (freeing the process writer slot
// when it is the slot's) and sets it to -1. Does nothing for -1.
void registry_lock_release(int& fd);

#ifndef _WIN32
// The identity of a registry file from one stat. A commit renames a new file into place (a new
// inode); writing into the file changes its size or its times (ctime changes on every write).
struct RegistryFileId {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const RegistryFileId&) const = default;
};
// A registry decoded read-only, shared by the requests that read the same state of its file.
struct RegistrySnapshot {
    RegistryModel model;
    RegistryFileId id;
    uint64_t serial = 0; // one per reusable state in this process; 0: used once, never kept
};
constexpr size_t registry_snapshot_slots = 4;
// The registry at `path` read-only (registry_load's results and messages), reused while the
// file stays the same: its identity is taken on every call, and a kept state serves only when
// it matches. A state is kept only when the file was the same before and after reading it and
// had not changed just before (file times are coarse, so a change in the same tick would not
// show). At most registry_snapshot_slots states are kept.
bool registry_snapshot(const char* path, std::shared_ptr<const RegistrySnapshot>& out,
                       std::string& error);

// A change stamp of the registry's file: the stamps of the path as given and of its normalised
// form, combined. The web-UI long-poll compares it.
uint64_t registry_stamp(const char* path);
#endif

// Shared by the platform implementations.
// Clears the model and puts the normalised path into it; false with "Registry path is too
// long." (the model cleared) when the path is empty or too long.
bool registry_load_begin(RegistryModel& model, const char* path, std::string& error);
// Locks the lock file of the model's path into the model, then takes the process writer slot;
// false with the message when either fails (clearing the model lets the lock go).
bool registry_writer_take(RegistryModel& model, std::string& error);
// The lock that a commit takes for its own duration, released when it goes out of scope.
struct RegistryCommitLock {
    int fd = -1;
    // Locks the path's lock file unless this process's writer slot already holds it; false
    // with the lock's message when it cannot be taken.
    bool take(const std::string& path, std::string& error);
    RegistryCommitLock() = default;
    RegistryCommitLock(const RegistryCommitLock&) = delete;
    RegistryCommitLock& operator=(const RegistryCommitLock&) = delete;
    ~RegistryCommitLock() { registry_lock_release(fd); }
};
// The process writer slot.
// Takes the slot for a locked descriptor; false when another model holds it.
bool registry_slot_take(int fd, const std::string& path);
// Frees the slot when fd is the slot's descriptor.
void registry_slot_free_if(int fd);
// The slot is taken and names this registry path.
bool registry_slot_holds(const std::string& path);
