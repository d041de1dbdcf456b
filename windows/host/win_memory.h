// Allocation, text and record helpers of the Windows host that cannot fail: the host ends the
// process instead of returning empty-handed, so callers never carry an out-of-memory path.
//
// Exit codes: 8 when memory runs out or a buffer cannot grow (the memory, text and path
// functions first write "Out of memory.\n" to standard error), 13 when a record writer is asked
// for a position outside its record (a programming error, never a reaction to input).
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int WIN_EXIT_NO_MEMORY = 8;
inline constexpr int WIN_EXIT_BAD_RECORD = 13;

[[noreturn]] void win_out_of_memory();

// Zeroed memory of n bytes (1 byte when n is 0); free() it.
void* win_xmalloc(size_t n);
char* win_xstrdup(const char* text);
// An owned text (free()) taken over as a string; null gives "".
std::string win_taken(char* text);
// The first n bytes of `text` as a NUL-terminated copy.
char* win_xstrndup(const char* text, size_t n);
// "%s/%s": the host joins with "/" also on Windows, which the system accepts. Unlike the
// common path_join it never drops or merges a separator.
char* win_path_join(const char* a, const char* b);
// Appends that end the process when the buffer cannot grow.
void win_append(ByteBuffer& buffer, const void* bytes, uint64_t n);
void win_append_str(ByteBuffer& buffer, const char* text);

// Record writers for the host's answer records.
ByteBuffer bytebuf_record_new(uint64_t n);
void bytebuf_put_str_or_exit(ByteBuffer& record, uint64_t position, const char* text);
void bytebuf_put_blob_or_exit(ByteBuffer& record, uint64_t position, const void* bytes, uint64_t n);
void bytebuf_put_u32_or_exit(ByteBuffer& record, uint64_t position, uint32_t value);
void bytebuf_put_u64_or_exit(ByteBuffer& record, uint64_t position, uint64_t value);
