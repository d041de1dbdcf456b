#include "common/sys_calls.h"

#include <cerrno>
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

bool sys_calls_write_all(int fd, const void* bytes, uint64_t n) {
    const char* at = static_cast<const char*>(bytes);
    while (n > 0) {
        // Pieces of at most 1 GiB: write() may not take more in one call.
        size_t piece = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        ssize_t written = sys_calls.write(fd, at, piece);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        at += written;
        n -= static_cast<uint64_t>(written);
    }
    return true;
}
