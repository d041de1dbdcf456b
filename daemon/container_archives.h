// Share archives on the Linux host: `tar` creates them and, after the listing of an archive
// from elsewhere has been checked entry by entry, unpacks them without owners, modes or links.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>

// Runs "tar" (found in PATH) with the daemon's environment and no time limit.
bool archive_tar_run(const char* const* argv, ByteBuffer* error);

// Slot 37: `tar -czf <archive> -C <folder> <entries>`, the archive then mode 0600.
bool container_archive_create(void* context, const char* archive, const char* folder,
                              const char* const* entries, ByteBuffer* error);
// Slot 38: the two listings checked, then the checked extraction into the destination.
bool container_archive_extract(void* context, const char* archive, const char* destination,
                               ByteBuffer* error);

// The name listing of `tar -tzf`: null when every name is safe, else the message. Only the
// empty piece after the last line feed ends the listing.
const char* archive_names_check(const char* listing, uint64_t length);
// The verbose listing of `tar -tvzf`: null when every line is a regular file or a folder.
const char* archive_kinds_check(const char* listing, uint64_t length);
