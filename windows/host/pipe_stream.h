// A buffered, cancellable byte stream over one connected pipe (a pipe client of the host, or a
// child process's pipe). The stream functions here make no system call themselves: they move
// bytes through pipe_stream_transfer, which uses the stream's byte source when one is set (an
// in-memory peer) and the pipe handle otherwise, so the reading and reply logic above them is
// the same code on every build.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>

inline constexpr uint64_t PIPE_STREAM_BUFFER_SIZE = 8192;
// No single read or write is larger: it matches the pipes' buffers.
inline constexpr uint64_t PIPE_TRANSFER_MAX = 65536;
// A client that moves nothing for this long loses its connection.
inline constexpr uint32_t PIPE_STREAM_WAIT_MS = 35000;

// A peer that is not a pipe. `transfer` moves at most `length` bytes into (or, with `write`,
// out of) `buffer` and reports how many; false or 0 bytes is the end of the stream.
struct PipeByteSource {
    bool (*transfer)(void* context, uint8_t* buffer, uint64_t length, uint64_t* transferred,
                     bool write);
    void* context;
};

// A stream lives on the stack of the thread that serves it; all zero with the pipe and the
// cancel event filled in is a fresh stream.
struct PipeStream {
    void* pipe;         // HANDLE of the connected pipe
    void* cancel_event; // for server clients the server's stop event
    void* extra_event;  // optional second abort event (a child process's), else null
    uint8_t read_buffer[PIPE_STREAM_BUFFER_SIZE];
    uint64_t read_position; // bytes [position, end) of the buffer are unread
    uint64_t read_end;
    uint8_t head_sent;            // a response head was written on this stream
    ByteBuffer* capture;          // in-process calls: reply bodies land here, nothing is written
    const PipeByteSource* source; // null: the pipe handle
};

// One read or write of at most `length` bytes (callers pass at most PIPE_TRANSFER_MAX).
// Moving 0 bytes is a failure: for a read it is the end of the pipe.
bool pipe_stream_transfer(PipeStream& stream, void* buffer, uint64_t length, uint64_t* transferred,
                          bool write);
// The pipe form of the transfer; only Windows has one.
bool pipe_handle_transfer(PipeStream& stream, void* buffer, uint64_t length, uint64_t* transferred,
                          bool write);

// Buffered bytes first (up to max); with none buffered, one transfer straight into `buffer`.
bool pipe_stream_read_some(PipeStream& stream, void* buffer, uint64_t max, uint64_t* count);
bool pipe_stream_read_exact(PipeStream& stream, void* buffer, uint64_t n);
// One buffered byte, refilling the read buffer with one read when it is empty.
bool pipe_stream_read_byte(PipeStream& stream, uint8_t* byte);
bool pipe_stream_write_all(PipeStream& stream, const void* bytes, uint64_t n);
// For a reply that carries its own head: no head may follow it on this stream.
bool pipe_stream_write_raw(PipeStream& stream, const void* bytes, uint64_t n);
