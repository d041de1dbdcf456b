// Path rules of the Windows host table that need no system call.
#pragma once

#include <cstdint>
#include <string>

// A letter, ":", "\" or "/", and at least one more character.
bool winctr_is_absolute_path(const char* path);
// The text after the last separator that is followed by more text; the whole path when none.
// Points into `path`; a trailing separator is ignored, so the answer may end in one.
const char* winctr_path_base_name(const char* path);
// The base name without a trailing separator.
std::string winctr_path_base_text(const char* path);
// The profile folder (or "C:\" when there is none) and "\Quern Haven Containers\", with one
// separator between them.
std::string winctr_share_folder_default(const char* profile);
// A system file time (100 ns since 1601) as Unix milliseconds.
uint64_t winctr_file_time_to_unix_ms(uint64_t file_time);
