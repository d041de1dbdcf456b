// The container engine's error text: the caller's buffer, where the first message wins.
//
// Deep helpers and the operation around them may both want to explain a failure; the deepest
// one knows most, so a later message never replaces an earlier one. A text is at most
// container_error_limit bytes, cut at a character boundary.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>

constexpr size_t container_error_limit = 2048;

// Sets the message unless one is set already; does nothing for a null error.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void bytebuf_set_error(ByteBuffer* error, const char* format, ...);
// Adds a line feed and the text behind a message already set (or sets it when none is).
void bytebuf_append_error_line(ByteBuffer* error, const char* text);
// A message was set.
bool bytebuf_has_error(const ByteBuffer* error);
