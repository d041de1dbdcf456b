/*
 * Moves bytes between callers and one peer, with pipe_stream_transfer as the single way out: it
 * picks the byte source or the pipe handle and turns the answer into either failure with 0 bytes
 * or success with 1 to `length` bytes. Exact and single-byte reads go through the read buffer that
 * refill fills; read_some drains that buffer before it transfers directly, so the reads can be
 * mixed without bytes changing order. Writes are not buffered.
 */
#include "windows/host/pipe_stream.h"

#include <algorithm>
#include <cstring>

bool pipe_stream_transfer(PipeStream& stream, void* buffer, uint64_t length, uint64_t* transferred,
                          bool write) {
    *transferred = 0;
    if (length == 0 || length > PIPE_TRANSFER_MAX) return false;
    bool ok = stream.source
                  ? stream.source->transfer(stream.source->context, static_cast<uint8_t*>(buffer),
                                            length, transferred, write)
                  : pipe_handle_transfer(stream, buffer, length, transferred, write);
    // A source that claims more than it was offered would overrun the caller.
    if (!ok || *transferred == 0 || *transferred > length) {
        *transferred = 0;
        return false;
    }
    return true;
}

static bool refill(PipeStream& stream) {
    uint64_t got = 0;
    // Both go to 0 before the transfer, so a failed read leaves an empty buffer and not stale
    // bytes.
    stream.read_position = 0;
    stream.read_end = 0;
    if (!pipe_stream_transfer(stream, stream.read_buffer, PIPE_STREAM_BUFFER_SIZE, &got, false))
        return false;
    stream.read_end = got;
    return true;
}

bool pipe_stream_read_some(PipeStream& stream, void* buffer, uint64_t max, uint64_t* count) {
    *count = 0;
    uint64_t buffered = stream.read_end - stream.read_position;
    if (buffered > 0) {
        uint64_t n = std::min(buffered, max);
        if (n) std::memcpy(buffer, stream.read_buffer + stream.read_position, n);
        stream.read_position += n;
        *count = n;
        return true;
    }
    if (max == 0) return false;
    return pipe_stream_transfer(stream, buffer, std::min(max, PIPE_TRANSFER_MAX), count, false);
}

// On false, the bytes already copied are gone from the stream. With 100 bytes buffered and n =
// 300, it takes 100, refills, then takes up to 200 and leaves any surplus buffered.
bool pipe_stream_read_exact(PipeStream& stream, void* buffer, uint64_t n) {
    uint8_t* at = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        if (stream.read_position >= stream.read_end && !refill(stream)) return false;
        uint64_t take = std::min(n, stream.read_end - stream.read_position);
        std::memcpy(at, stream.read_buffer + stream.read_position, take);
        stream.read_position += take;
        at += take;
        n -= take;
    }
    return true;
}

bool pipe_stream_read_byte(PipeStream& stream, uint8_t* byte) {
    if (stream.read_position >= stream.read_end && !refill(stream)) return false;
    *byte = stream.read_buffer[stream.read_position++];
    return true;
}

bool pipe_stream_write_all(PipeStream& stream, const void* bytes, uint64_t n) {
    // The transfer takes a mutable pointer for both directions; a write never changes it.
    uint8_t* at = static_cast<uint8_t*>(const_cast<void*>(bytes));
    while (n > 0) {
        uint64_t put = 0;
        if (!pipe_stream_transfer(stream, at, std::min(n, PIPE_TRANSFER_MAX), &put, true))
            return false;
        at += put;
        n -= put;
    }
    return true;
}

bool pipe_stream_write_raw(PipeStream& stream, const void* bytes, uint64_t n) {
    // Set before the write: even a failed one may have sent part of a head.
    stream.head_sent = 1;
    return pipe_stream_write_all(stream, bytes, n);
}
