// The small wrappers over the guarded run that the engine uses (plain run, run and check, exec
// as root inside a container) and the docker command lines that take more than a literal list.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_record.h"
#include "daemon/runtime_command.h"

#include <string>

// Ran (whatever the status); a message when it did not run.
bool runtime_run(const ProviderDescriptor& descriptor, const char* const* arguments,
                 CommandResult& out, ByteBuffer* error);
// Ran and exited 0; otherwise false with the failure message.
bool runtime_run_checked(const ProviderDescriptor& descriptor, const char* const* arguments,
                         CommandResult& out, ByteBuffer* error);
// Run and check, output dropped.
bool runtime_run_quiet(const ProviderDescriptor& descriptor, const char* const* arguments,
                       ByteBuffer* error);
// Ran and exited 0, messages dropped.
bool runtime_run_ok(const ProviderDescriptor& descriptor, const char* const* arguments);

// Runs the words as root inside the record's container with a clean environment.
bool container_exec_root(const ContainerRecord& record, const char* const* command,
                         CommandResult& out, ByteBuffer* error);
bool container_exec_root_checked(const ContainerRecord& record, const char* const* command,
                                 CommandResult& out, ByteBuffer* error);
bool container_exec_root_ok(const ContainerRecord& record, const char* const* command);

// The shell command text that opens an interactive shell in the container; null when out of
// memory.
char* container_shell_command(const ContainerRecord& record, const char* shell);

// One field of a --mount value: "key=value", where a value holding "," or a double quote is
// written as one quoted field (inner quotes doubled) so that it cannot add mount options.
std::string runtime_mount_field(const char* key, const char* value);
// "type=bind,source=<host>,target=<guest>[,readonly]".
std::string runtime_bind_mount(const char* host_path, const char* guest_path, bool read_only);

// Command lines of the table.
bool runtime_args_runtime_state(const char* name, CommandArgs& out);
bool runtime_args_registered_runtime(const char* name, CommandArgs& out);
bool runtime_args_image_inspect(const char* image, CommandArgs& out);
bool runtime_args_support_build(const char* image, const char* dockerfile, const char* folder,
                                CommandArgs& out);
// The image build of a container; null texts leave the optional parts out.
struct RuntimeImageBuild {
    const char* label_filter = nullptr;
    const char* image_tag = "";
    const char* dockerfile = "";
    const char* helpers_folder = nullptr;   // --build-context quernhaven-helpers=...
    const char* support_override = nullptr; // --build-context quernhaven/support=docker-image://...
    const char* context_folder = "";
};
bool runtime_args_image_build(const RuntimeImageBuild& build, CommandArgs& out);
bool runtime_args_stop(bool stop_timeout, const char* name, CommandArgs& out);
bool runtime_args_remove(const char* remove_verb, const char* name, CommandArgs& out);
bool runtime_args_update(uint32_t cpus, uint32_t memory_mb, const char* name, CommandArgs& out);
bool runtime_args_rename(const char* old_name, const char* new_name, CommandArgs& out);
bool runtime_args_volume(const char* verb, const char* volume, CommandArgs& out);
bool runtime_args_start_wait_inspect(const char* name, CommandArgs& out);
bool runtime_args_logs_tail(const char* name, CommandArgs& out);
bool runtime_args_base_image(const char* name, CommandArgs& out);
