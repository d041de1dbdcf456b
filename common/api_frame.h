// Framing of one API message on a stream: u32 little-endian length, then the message.
#pragma once

#include "common/byte_buffer.h"
#include "common/fd_util.h" // fd_write_all

// False when the buffer is absent, its length does not fit in 32 bits, or a write fails.
bool api_frame_send(int fd, const ByteBuffer* buffer);
