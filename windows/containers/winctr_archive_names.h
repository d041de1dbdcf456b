// The checks that a share archive passes before the Windows host extracts it with tar.exe:
// every name must be a relative path that Windows can create as it reads (no device names, no
// drive or stream colons, no trailing dots or spaces), and every entry a plain file or folder.
#pragma once

#include <cstddef>

// At most this many entry names go into one archive the host makes; more are refused, since an
// archive that silently misses content must not be reported as made.
constexpr size_t winctr_archive_entry_limit = 7;

// One listed name.
bool winctr_archive_name_safe(const char* name, size_t length);
// The output of `tar -tzf`: every name (lines end at LF, a trailing CR is dropped) is safe.
bool winctr_archive_names_safe(const char* listing, size_t length);
// The output of `tar -tvzf`: every line up to the first empty one starts with "-" or "d".
bool winctr_archive_entries_plain(const char* listing, size_t length);
