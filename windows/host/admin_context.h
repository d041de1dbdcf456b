// The administrator scope of the Windows host: a HostState whose folder lies under Program
// Files, where only administrators can change anything, with the folders and files of that
// scope secured so. Only the elevated copy of the host (--apply-admin-command) writes it.
#pragma once

#include "windows/host/host_state.h"

#include <windows.h>

inline constexpr const char* ADMIN_COMMANDS_FOLDER = "QuernHaven Commands";

// Fills `state` with the administrator scope of the current user: state folder = Program Files
// joined with "QuernHaven Commands" and the user's SID, its registry file, an empty web folder.
// Read-only: true when the registry file exists. Writer: both folders are made (or corrected)
// with admin_dir_ensure and the writer flag is set. On false nothing stays filled.
bool admin_context_open(HostState& state, bool writer);
// Frees the command-app list, the texts and the lock of the record.
void admin_context_free(HostState& state);

// The descriptors of the scope, "%s" the user's SID.
inline constexpr const char* ADMIN_DIR_DESCRIPTOR =
    "O:BAG:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;GRGX;;;%s)";
inline constexpr const char* ADMIN_FILE_DESCRIPTOR =
    "O:BAG:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;GRGX;;;%s)";

// Makes the folder (an existing one is fine) with the administrators' folder descriptor, then,
// opened without following a link, requires a real folder there and sets owner and protected
// DACL again. A link or a file in its place is refused (access denied).
bool admin_dir_ensure(const char* path);
// Owner and protected DACL of a file from the administrators' file descriptor. The file is
// opened without following a link and must be a plain file.
bool admin_file_secure(const wchar_t* path);
