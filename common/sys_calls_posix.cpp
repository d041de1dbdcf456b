/*
 * Fills the replaceable call table with the real system calls; the write helper looks up its entry
 * on each call.
 */
#include "common/sys_calls.h"

#include "common/fd_util.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The system's open is variadic, so its address does not fit the table's three-argument pointer.
static int real_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

static const SysCalls real_table = {real_open, ::write,  ::fsync,   ::rename, ::close,
                                    ::fchmod,  ::unlink, ::geteuid, ::getuid};

SysCalls sys_calls = real_table;

const SysCalls& sys_calls_real() {
    return real_table;
}

bool sys_calls_write_all(int fd, const void* bytes, uint64_t n) {
    return fd_write_all_with(sys_calls.write, fd, bytes, n);
}
