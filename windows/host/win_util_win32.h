// What the Windows host adds to the common utilities: strict conversions at the system
// boundary, system folders and identity, per-user pipe names, secured folders, files replaced
// with write-through, whole-file reads, error texts and exact transfers on overlapped pipes.
// Texts are UTF-8 and new (free() them); none means failure.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <windows.h>

#include <shlobj.h>

// Strict: invalid input gives none, nothing is ever replaced.
wchar_t* win_utf8_to_wide(const char* text);
char* win_wide_to_utf8(const wchar_t* text);

// FOLDERID_LocalAppData, FOLDERID_ProgramData, FOLDERID_ProgramFiles, FOLDERID_Profile, ...
char* win_known_folder(const KNOWNFOLDERID& folder);
// The running executable's folder (its module path cut at the last "\").
char* win_exe_directory();
// "S-1-5-..." of the process token's user.
char* win_current_user_sid();
// "\\.\pipe\<base>.<user SID>", lower-cased as a whole.
char* pipe_user_name(const char* base);
char* pipe_name_for_sid(const char* base, const char* sid);
// The administrator-scope pipe of an app: the user's pipe name and ".s-1-5-32-544".
char* pipe_admin_name(const char* base);
inline constexpr const char* PIPE_ADMIN_SUFFIX = ".s-1-5-32-544";

// "message (0x%08lx)", or "0x%08lx" when the system has no message for the code.
void win_error_text(unsigned long code, char* buffer, size_t size);

// The last folder of `path` exists, is a real folder (never a reparse point) and carries the
// user's descriptor (owner the user; the user, SYSTEM and Administrators in full) or, with
// `system`, SYSTEM's (read and execute for authenticated users). An existing folder is
// corrected. On failure the last error tells why.
bool win_dir_ensure(const char* path, bool system);
bool win_user_dir_ensure(const char* path);
const char* win_dir_descriptor_format(bool system);
// The same with a descriptor of its own (SDDL text).
bool win_dir_ensure_sddl(const char* path, const char* sddl);
// Owner and protected DACL of a plain file from the SDDL text; the file is opened without
// following a link, and a folder, a link or a device in its place is refused (access denied).
bool win_file_secure_sddl(const wchar_t* path, const char* sddl);

// Writes a temporary file next to the target, flushes it and moves it over the target with
// write-through. A target that is a folder or a reparse point fails with access denied.
bool file_write_atomic(const char* path, const void* bytes, uint64_t n);
// Appends the whole file to `buffer`; larger than `limit` fails. With `no_links` the file is
// opened without following a reparse point and must be a plain disk file.
bool file_read_all_ex(const char* path, uint64_t limit, bool no_links, ByteBuffer& buffer);
bool file_read_all(const char* path, uint64_t limit, ByteBuffer& buffer);
bool file_read_all_no_links(const char* path, uint64_t limit, ByteBuffer& buffer);

// Exactly n bytes on an overlapped pipe handle, each piece waited for at most 120 s.
inline constexpr DWORD PIPE_TRANSFER_WAIT_MS = 120000;
bool pipe_transfer_exact(HANDLE handle, void* buffer, uint64_t n, bool write);
