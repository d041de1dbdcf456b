// Running the runtime's command-line client: the child-process runner, finding the client and
// giving it its environment, the guarded run that every wrapper goes through, and the one rule
// that turns a failed command into a message.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The static description of one runtime provider of the Linux host.
struct ProviderDescriptor {
    const char* id;           // also the provider id of records and the provider's label
    const char* display_name; // "Docker"
    const char* program;      // the client searched in PATH
    const char* remove_verb;  // removes containers and volumes
    const char* runtime_kind; // shown as runtimeKind
    const char* setup_url;    // the runtime's page on rootless set-up
    uint8_t limited;
};

// One run. Both buffers hold text (possibly empty) after every run.
struct CommandResult {
    ByteBuffer out;
    ByteBuffer err;           // empty when merged into `out`
    int32_t exit_status = -1; // -1: not run, signalled, timed out or too much output
    uint8_t timed_out = 0;
};
void command_result_free(CommandResult& result);

constexpr uint64_t command_stream_limit = 67108864; // per stream
constexpr uint64_t command_read_piece = 65536;
constexpr size_t command_args_limit = 1024;

// Called after each piece of standard output with everything kept so far.
using CommandOutputFn = void (*)(void* argument, const ByteBuffer& output);

struct CommandRunOptions {
    const char* const* environment = nullptr; // null: the daemon's own
    uint64_t time_limit_ms = 0;               // 0: none
    bool merge = false;                       // standard error into standard output
    CommandOutputFn on_output = nullptr;
    void* output_argument = nullptr;
    // When set, standard output is also written here as it comes, and only its last
    // `output_tail` bytes stay in memory (no stream limit then applies to it).
    int output_fd = -1;
    uint64_t output_tail = 0;
};

// True when the child was started and reaped (whatever its status). The first argument is
// searched in PATH when it holds no "/".
bool command_run_with(const char* const* argv, const CommandRunOptions& options,
                      CommandResult& out);
bool command_run(const char* const* argv, const char* const* environment, uint64_t time_limit_ms,
                 bool merge, CommandOutputFn on_output, void* output_argument, CommandResult& out);

// An argument list that refuses to grow past command_args_limit entries; a refused append
// marks it failed, and a failed list is never run.
struct CommandArgs {
    std::vector<std::string> items;
    bool failed = false;
};
bool command_args_add(CommandArgs& args, const char* text);
bool command_args_add_all(CommandArgs& args, std::initializer_list<const char*> texts);
// The null-terminated view of the list (valid while the list is unchanged).
std::vector<const char*> command_args_view(const CommandArgs& args);

// The first <dir>/<program> of PATH (or of the fixed list when PATH is unset or empty) that is
// executable and no folder; false when there is none or the path is longer than 4095 bytes.
constexpr size_t command_path_size = 4096;
bool runtime_client_find(const char* program, char out[command_path_size]);
// The rootless engine's address: QUERN_HAVEN_DOCKER_HOST, else the user's runtime folder.
std::string docker_host_text();
// The daemon's environment without DOCKER_CONTEXT, DOCKER_HOST and DOCKER_BUILDKIT, then the
// engine's DOCKER_HOST and DOCKER_BUILDKIT=1.
std::vector<std::string> runtime_client_environment();

// The time limit of a guarded command: none for the long transfers and builds (which report
// progress), two minutes for everything else, so that a wedged container cannot hold a
// request worker for ever.
constexpr uint64_t runtime_command_default_limit_ms = 120000;
uint64_t runtime_command_time_limit(const char* const* arguments);

// Finds the client and runs it with the client environment; false (and an empty result with
// exit status -1) when it could not be found or run.
bool runtime_cli_exec(const ProviderDescriptor& descriptor, const char* const* arguments,
                      const CommandRunOptions& options, CommandResult& out);
// The guarded run: the client must be in PATH and the engine check must say "ready"; then the
// command runs with its time limit. False with a message when it did not run. A time-out
// counts as a run that exited -1.
bool runtime_cli_run_with(const ProviderDescriptor& descriptor, const char* const* arguments,
                          CommandRunOptions options, CommandResult& out, ByteBuffer* error);
bool runtime_cli_run(const ProviderDescriptor& descriptor, const char* const* arguments, bool merge,
                     CommandOutputFn on_output, void* output_argument, CommandResult& out,
                     ByteBuffer* error);

// The message for a command that exited non-zero: its standard error, else its standard
// output, trimmed; "<program> exited with status <n>." when both are blank.
void command_failure_message(const char* program, const CommandResult& result, ByteBuffer* error);
// The container's identifier in `docker create` output: a line of 64 lower-case hex digits,
// else a line that is the container name itself.
bool runtime_id_from_output(const char* output, const char* container_name, char out[65]);
// The override when it is not empty, else "quernhaven/support".
const char* support_image_name(const char* override_name);
