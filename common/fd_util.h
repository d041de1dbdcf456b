// Descriptor flags.
#pragma once

// Set or clear O_NONBLOCK; true when it already had the wanted state or the change succeeded.
bool fd_set_nonblocking(int fd, bool on);
