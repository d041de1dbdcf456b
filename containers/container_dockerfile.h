// Dockerfiles of managed containers: which support lines a Dockerfile still lacks, adding them
// or telling the user to, migrating the older bootstrap layout before a build, the base image,
// and reading and writing the build context's Dockerfile through the tables.
//
// New texts are malloc()ed (free() them); null means memory ran out unless said otherwise.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"
#include "containers/container_record.h"

struct BuildDescription;

constexpr const char* dockerfile_support_copy_line =
    "COPY --from=quernhaven/support /quernhaven-rootfs/ /";
constexpr const char* dockerfile_init_path = "/usr/local/bin/quernhaven-container-init";
constexpr const char* dockerfile_instructions_heading =
    "To start Quern Haven's support, add this to the end of the Dockerfile:\n";
constexpr const char* dockerfile_out_of_memory = "Quern Haven ran out of memory.";

// The lines still missing ("USER root\n" and/or the init ENTRYPOINT line), possibly "".
// `needs_entry_point` tells whether the ENTRYPOINT line is among them.
char* dockerfile_support_lines(const char* text, bool* needs_entry_point);
// The text with the missing lines appended, or null with the instructions in `error` when the
// Dockerfile has its own entry point or `force_instructions` is set and lines are missing.
char* dockerfile_ensure_support(const char* text, bool force_instructions, ByteBuffer* error);
// The final text of one build: old bootstrap lines migrated, support lines added. The
// container's own Dockerfile is updated when that changed it; a registered build context is
// never written to (the text serves this build only). Null with the message in `message`.
char* dockerfile_migrate_for_build(const RuntimeProvider& provider, const BuildDescription& build,
                                   const char* text, ByteBuffer* message);
// The image of the first FROM line, "" when there is none.
char* dockerfile_base_image(const char* text);

// The build context's Dockerfile (at most 64 MiB, no NUL byte), or null.
char* dockerfile_read(const ContainerHost& host, const ContainerRecord& record,
                      const RuntimeProvider& provider);
// Replaces it atomically; false with "The Dockerfile could not be saved.".
bool dockerfile_write(const ContainerHost& host, const ContainerRecord& record, const char* text,
                      ByteBuffer* error);
// Copies a definition folder tree through host slot 29 (callers pass depth 0).
bool container_tree_copy(const ContainerHost& host, const char* source, const char* destination,
                         int depth, ByteBuffer* error);
