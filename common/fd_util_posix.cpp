/*
 * Switches a descriptor between blocking and non-blocking mode, and repeats a write function until
 * all bytes are out.
 */
#include "common/fd_util.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool fd_set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // F_SETFL replaces the whole set of status flags, so the new value starts from the current
    // ones.
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

bool fd_write_all_with(FdWriteFn write_fn, int fd, const void* bytes, uint64_t n) {
    const char* at = static_cast<const char*>(bytes);
    while (n > 0) {
        // write() may not take more than about 2 GiB in one call.
        size_t piece = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        ssize_t written = write_fn(fd, at, piece);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of 0 bytes sets no errno, and trying again could loop forever. Bytes written
            // before a failure stay written.
            if (written == 0) errno = EIO;
            return false;
        }
        at += written;
        n -= static_cast<uint64_t>(written);
    }
    return true;
}

bool fd_write_all(int fd, const void* bytes, uint64_t n) {
    return fd_write_all_with(::write, fd, bytes, n);
}
