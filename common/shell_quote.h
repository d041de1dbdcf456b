// POSIX shell words for generated scripts and command lines.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>

// Write the text (absent counts as "") as one single-quoted word, every "'" written as '\''.
// False when the whole word and its NUL do not fit; the buffer then holds "" (size > 0).
bool str_shell_quote(const char* text, char* buffer, size_t size);
// Append one shell word: '' for an empty text, the text itself when it is only letters, digits
// and "@%+=:,./-_", else single-quoted with every "'" written as '"'"'. False when out of memory.
bool bytebuf_append_shell_word(ByteBuffer& buffer, const char* text);
