// Answer 106 from the file-opener query's output: 44-byte records whose five refs count from
// the start of a separate strings buffer.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>

// Relocates every record's refs behind the records, appends the records, the strings and the
// message. On failure the count is 0. False (nothing to send) when the strings do not fit in
// 32 bits, the records reach 4,294,967,278 bytes, or the records are not `count` x 44 bytes.
bool api_file_openers_answer_build(ByteBuffer& out, const uint8_t* records, uint64_t records_length,
                                   const uint8_t* strings, uint64_t strings_length, uint32_t count,
                                   bool failed, const char* message);
