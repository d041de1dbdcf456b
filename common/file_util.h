// File writes that replace a file atomically, bounded reads that refuse links, folder creation
// and removal, path tests and joins, and the file stamp used for change detection.
// Every write goes through the sys_calls table so that tests can inject failures.
#pragma once

#include "common/byte_buffer.h"
#include "common/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

enum : uint64_t { FILE_LOAD_LIMIT = 8388608 };

// Replace the path (which must contain "/") through a temporary ".<name>.XXXXXX" in its folder
// with the given mode. No flush to disk. The temporary file never outlives a failure.
bool file_write_atomic(const char* path, const void* bytes, uint64_t n, mode_t mode);
// Replace the path through "<path>.tmp.XXXXXX" (mode 0600), flushing the file and then its
// folder to disk; the result is the folder flush's success.
bool file_write_durable(const char* path, const ByteBuffer& buffer);
// Copy source to destination atomically with the given mode, creating the destination folder.
bool file_copy_atomic(const char* source, const char* destination, mode_t mode, std::string& error);
// Create the folder, then create or truncate the path (0644) and write the text. Not atomic.
bool file_write_text(const char* path, const char* text, std::string& error);

// A whole file (links followed) as a new NUL-terminated block (free() it), or absent when it
// cannot be opened or stated, is larger than FILE_LOAD_LIMIT, or a read fails.
char* file_load(const char* path, uint64_t* out_length);
// Append a regular file (final link not followed) of at most `limit` bytes to the buffer.
// On failure the buffer keeps its old length.
bool file_read_all_no_links(const char* path, uint64_t limit, ByteBuffer& buffer);
// The path (final link not followed) is a regular file with exactly this mode, size and content.
bool file_matches(const char* path, const void* bytes, uint64_t n, mode_t mode);
// 0 for an empty or unstatable path; else a hash of size, modification time and inode.
uint64_t file_stamp(const char* path);

// Remove a path recursively without following links; a missing path is success; a folder
// 65 levels below the path is not entered and makes the removal fail.
bool path_remove_tree(const char* path);

// Create a folder and its missing parents (0755); an existing folder is success.
bool path_mkdir_all(const char* path);
// Create the folder that holds the path. Messages: "path is empty", "failed to create %s: %s".
bool path_mkdir_parent(const char* path, std::string& error);

// Creates "<pattern without its XXXXXX>" + six random characters exclusively, close-on-exec
// (never inherited by a child), with exactly `mode`; the pattern must end in "XXXXXX". On
// success `fd` owns the descriptor and `name` is the file's path; false with errno set and
// `name` the last name tried. Mode 0 leaves the creation mode (0600 less the umask) to a caller
// that sets the mode itself.
// Every temporary file of the host is made here.
bool file_temp_create(const std::string& pattern, mode_t mode, UniqueFd& fd, std::string& name);

// Portable text helpers (file_util.cpp).
// The folder that holds a path: the text before its last "/", "/" for a top-level entry and
// "." for a bare name.
std::string path_folder_of(const std::string& path);
// folder + "/" + name without a doubled "/"; a new text (free() it), absent when out of memory.
char* path_join(const char* folder, const char* name);
// The length without trailing slashes, never below 1 for a non-empty path ("/" stays "/").
size_t path_trimmed_length(const char* path);
void path_trim_slashes(char* path);
// A path inside a container: begins with "/", is longer than "/", holds no ',', CR, LF or '"'.
bool path_guest_valid(const char* path);

bool path_is_dir(const char* path);
// path_is_dir for a path that begins with "/".
bool provider_is_directory(const char* path);
// Status without following a final link: exists (a dangling link counts), regular file, folder.
bool path_exists_nofollow(const char* path);
bool path_is_file_nofollow(const char* path);
bool path_is_dir_nofollow(const char* path);
