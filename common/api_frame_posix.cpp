/*
 * Writes the header, then any message bytes; a failure midway leaves a partial frame on the
 * stream.
 */
#include "common/api_frame.h"

bool api_frame_send(int fd, const ByteBuffer* buffer) {
    if (!buffer || buffer->length > UINT32_MAX) return false;
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(buffer->length));
    if (!fd_write_all(fd, head, sizeof head)) return false;
    return buffer->length == 0 || fd_write_all(fd, buffer->data, buffer->length);
}
