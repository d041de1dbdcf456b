#include "common/api_frame.h"

#include <cerrno>
#include <unistd.h>

bool fd_write_all(int fd, const void* bytes, uint64_t n) {
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        ssize_t written = write(fd, at, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        at += written;
        n -= static_cast<uint64_t>(written);
    }
    return true;
}

bool api_frame_send(int fd, const ByteBuffer* buffer) {
    if (!buffer || buffer->length > UINT32_MAX) return false;
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(buffer->length));
    if (!fd_write_all(fd, head, sizeof head)) return false;
    return buffer->length == 0 || fd_write_all(fd, buffer->data, buffer->length);
}
