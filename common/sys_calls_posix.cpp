#include "common/sys_calls.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int real_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

static const SysCalls real_table = {real_open, ::write,  ::fsync,   ::rename, ::close,
                                    ::fchmod,  ::unlink, ::geteuid, ::getuid};

SysCalls sys_calls = real_table;

const SysCalls& sys_calls_real() {
    return real_table;
}
