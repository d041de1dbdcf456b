// Framing of one API message on a stream: u32 little-endian length, then the message.
#pragma once

#include "common/byte_buffer.h"

// Write every byte, repeating interrupted and short writes; false on any other error.
bool fd_write_all(int fd, const void* bytes, uint64_t n);
// False when the buffer is absent, its length does not fit in 32 bits, or a write fails.
bool api_frame_send(int fd, const ByteBuffer* buffer);
