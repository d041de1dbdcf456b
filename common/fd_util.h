// Descriptor flags and the one write-all loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Set or clear O_NONBLOCK; true when it already had the wanted state or the change succeeded.
bool fd_set_nonblocking(int fd, bool on);

using FdWriteFn = ssize_t (*)(int fd, const void* bytes, size_t n);
// Writes every byte with `write_fn`, repeating interrupted and short writes in pieces of at most
// 1 GiB; a write of nothing counts as EIO. False with errno set on any other error.
bool fd_write_all_with(FdWriteFn write_fn, int fd, const void* bytes, uint64_t n);
// fd_write_all_with the plain write(2).
bool fd_write_all(int fd, const void* bytes, uint64_t n);
