// The parts of the Windows host table that live in their own files.
#pragma once

#include "containers/container_host.h"

struct ContainerHostContext;

// Slots 29 to 46: files, folders, archives, clocks and the runtime descriptor.
void winslot_fill_files(ContainerHost& host);
// Whether the runtime of a kind (1 or 2) answers as a Linux container engine.
bool winslot_runtime_check(ContainerHostContext* context, int kind);
// Slot 38's checks and extraction, for tests that hold an archive.
bool winslot_archive_extract(ContainerHostContext* context, const char* archive,
                             const char* destination, ByteBuffer* error);
bool winslot_archive_create(ContainerHostContext* context, const char* archive, const char* folder,
                            const char* const* entries, ByteBuffer* error);
