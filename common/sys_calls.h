// The system calls behind every durable file write, in one replaceable table, so that tests
// can fail the Nth open, write, fsync or rename and check that the old file survived.
// The user ids are here too, so that root-only rules can be exercised without being root.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct SysCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* bytes, size_t n);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*close)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*unlink)(const char* path);
    uid_t (*geteuid)();
    uid_t (*getuid)();
};

// The table in use; it starts as the real calls.
extern SysCalls sys_calls;
// The real calls, to restore the table or to forward to from a test's wrapper.
const SysCalls& sys_calls_real();

// Writes every byte through the table, repeating interrupted and short writes; a write of
// nothing counts as EIO. False with errno set on failure.
bool sys_calls_write_all(int fd, const void* bytes, uint64_t n);
