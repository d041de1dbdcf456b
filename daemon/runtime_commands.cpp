/*
 * Builds and runs the client commands for containers, images and volumes. The run wrappers stack
 * up: runtime_run tells whether the command ran, runtime_run_checked also demands exit status 0
 * and turns other results into a message, and the forms above it drop the output or the message.
 * Commands inside a container take the same path with a fixed root environment. The argument
 * builders start nothing: they append to the caller's list, so it should be empty beforehand, and
 * false means that the list was refused and must not be run.
 */
#include "daemon/runtime_commands.h"

#include "common/shell_quote.h"
#include "containers/container_create_arguments.h"
#include "containers/container_error.h"
#include "daemon/docker_provider.h"

#include <cstdio>
#include <cstring>
#include <vector>

// True says no more than that the command ran: a non-zero exit and a time-out also return true,
// with the outcome in `out.exit_status`.
bool runtime_run(const ProviderDescriptor& descriptor, const char* const* arguments,
                 CommandResult& out, ByteBuffer* error) {
    return runtime_cli_run(descriptor, arguments, false, nullptr, nullptr, out, error);
}

bool runtime_run_checked(const ProviderDescriptor& descriptor, const char* const* arguments,
                         CommandResult& out, ByteBuffer* error) {
    if (!runtime_run(descriptor, arguments, out, error)) return false;
    // On a non-zero exit `out` keeps its contents, so the caller can still look at the status and
    // the output after a false.
    if (out.exit_status == 0) return true;
    command_failure_message(descriptor.program, out, error);
    return false;
}

bool runtime_run_quiet(const ProviderDescriptor& descriptor, const char* const* arguments,
                       ByteBuffer* error) {
    CommandResult result;
    return runtime_run_checked(descriptor, arguments, result, error);
}

// False covers a missing client, an engine that is not ready and a failed command alike; use a
// form with `error` where the difference matters.
bool runtime_run_ok(const ProviderDescriptor& descriptor, const char* const* arguments) {
    CommandResult result;
    ByteBuffer error;
    return runtime_run_checked(descriptor, arguments, result, &error);
}

namespace {

std::string runtime_name_of(const ContainerRecord& record) {
    // A recorded name wins. Without one, the record with id "42" gets "quernhaven-container-42".
    if (record.runtime_name && *record.runtime_name) return record.runtime_name;
    char name[container_runtime_name_size];
    std::snprintf(name, sizeof name, "quernhaven-container-%s", record.id);
    return name;
}

// `argv` keeps a pointer into `name`, so the caller owns both and must leave `name` unchanged
// until the run is over.
bool exec_arguments(const ContainerRecord& record, const char* const* command,
                    std::vector<const char*>& argv, std::string& name) {
    name = runtime_name_of(record);
    // `env -i` starts from nothing, so the command sees just the variables listed here and none
    // from the container's configuration. `env` takes the first word without "=" as the program,
    // which is why the command must follow the assignments.
    argv = {"exec",
            "--user",
            "root",
            name.c_str(),
            "/usr/bin/env",
            "-i",
            "HOME=/root",
            "USER=root",
            "LOGNAME=root",
            "XDG_RUNTIME_DIR=/run/user/0",
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api"};
    for (const char* const* word = command; word && *word; word++)
        argv.push_back(*word);
    argv.push_back(nullptr);
    // Twelve fixed words and the closing null leave 1011 for the command. runtime_cli_exec adds
    // the client's path and checks the limit again, so one fewer gets through.
    return argv.size() <= command_args_limit;
}

} // namespace

bool container_exec_root(const ContainerRecord& record, const char* const* command,
                         CommandResult& out, ByteBuffer* error) {
    std::vector<const char*> argv;
    std::string name;
    if (!exec_arguments(record, command, argv, name)) {
        bytebuf_set_error(error, "Out of memory.");
        return false;
    }
    bool ran = runtime_run(docker_provider_descriptor(), argv.data(), out, error);
    if (!ran) bytebuf_set_error(error, "Out of memory.");
    return ran;
}

bool container_exec_root_checked(const ContainerRecord& record, const char* const* command,
                                 CommandResult& out, ByteBuffer* error) {
    if (!container_exec_root(record, command, out, error)) return false;
    if (out.exit_status == 0) return true;
    command_failure_message("docker", out, error);
    return false;
}

bool container_exec_root_ok(const ContainerRecord& record, const char* const* command) {
    CommandResult result;
    ByteBuffer error;
    return container_exec_root_checked(record, command, result, &error);
}

char* container_shell_command(const ContainerRecord& record, const char* shell) {
    ByteBuffer text;
    std::string host = docker_host_text();
    std::string name = runtime_name_of(record);
    // The `${...}` parts are appended unquoted because the shell that runs this line has to expand
    // them; host, name and shell are quoted as words. The host is spelled out because a terminal
    // does not have the environment from runtime_client_environment.
    bool ok = bytebuf_append_str(text, "TERM=${TERM:-xterm-256color} "
                                       "COLORTERM=${COLORTERM:-truecolor} "
                                       "COLORFGBG=${COLORFGBG:-} ") &&
              bytebuf_append_str(text, docker_provider_descriptor().program) &&
              bytebuf_append_str(text, " --host ") && bytebuf_append_shell_word(text, host.c_str());
    // `--env TERM` without a value makes the client pass on its own TERM, which the assignments at
    // the start of the line have set. The same holds for the two colour variables.
    const char* words[] = {"exec",      "-it",   "--env",     "TERM",       "--env",
                           "COLORTERM", "--env", "COLORFGBG", name.c_str(), shell};
    for (const char* word : words)
        ok = ok && bytebuf_append_str(text, " ") && bytebuf_append_shell_word(text, word);
    if (!ok) return nullptr;
    // The text passes to the caller, who has to free it.
    return reinterpret_cast<char*>(bytebuf_release(text));
}

std::string runtime_mount_field(const char* key, const char* value) {
    return container_mount_field(key, value ? value : "");
}

std::string runtime_bind_mount(const char* host_path, const char* guest_path, bool read_only) {
    return "type=bind," + runtime_mount_field("source", host_path) +
           ",target=" + (guest_path ? guest_path : "") + (read_only ? ",readonly" : "");
}

bool runtime_args_runtime_state(const char* name, CommandArgs& out) {
    return command_args_add_all(out,
                                {"container", "inspect", "--format", "{{.State.Status}}", name});
}

// Prints identifier, status and image on one line with tabs between them. The "--" ends the
// options, so a name that begins with "-" is still read as a name.
bool runtime_args_registered_runtime(const char* name, CommandArgs& out) {
    return command_args_add_all(out, {"container", "inspect", "--format",
                                      "{{.Id}}\t{{.State.Status}}\t{{.Config.Image}}", "--", name});
}

bool runtime_args_image_inspect(const char* image, CommandArgs& out) {
    return command_args_add_all(out, {"image", "inspect", image});
}

bool runtime_args_support_build(const char* image, const char* dockerfile, const char* folder,
                                CommandArgs& out) {
    return command_args_add_all(
        out, {"build", "--progress", "plain", "--tag", image, "--file", dockerfile, folder});
}

bool runtime_args_image_build(const RuntimeImageBuild& build, CommandArgs& out) {
    bool ok = command_args_add(out, "build");
    if (build.label_filter) ok = ok && command_args_add_all(out, {"--label", build.label_filter});
    ok = ok && command_args_add_all(out, {"--progress", "plain", "--tag", build.image_tag, "--file",
                                          build.dockerfile});
    if (build.helpers_folder) {
        // A local string is enough here, because command_args_add copies the text into the list.
        std::string context = std::string("quernhaven-helpers=") + build.helpers_folder;
        ok = ok && command_args_add_all(out, {"--build-context", context.c_str()});
    }
    if (build.support_override) {
        std::string context =
            std::string("quernhaven/support=docker-image://") + build.support_override;
        ok = ok && command_args_add_all(out, {"--build-context", context.c_str()});
    }
    return ok && command_args_add(out, build.context_folder);
}

// With the flag, the container has 30 seconds to end before it is killed; otherwise the engine's
// default applies. "stop" falls under the two-minute command limit, so a longer grace period must
// stay below that.
bool runtime_args_stop(bool stop_timeout, const char* name, CommandArgs& out) {
    if (stop_timeout) return command_args_add_all(out, {"stop", "--time", "30", name});
    return command_args_add_all(out, {"stop", name});
}

bool runtime_args_remove(const char* remove_verb, const char* name, CommandArgs& out) {
    return command_args_add_all(out, {remove_verb, "--force", name});
}

bool runtime_args_update(uint32_t cpus, uint32_t memory_mb, const char* name, CommandArgs& out) {
    char cpu_text[16], memory[24], swap[24];
    std::snprintf(cpu_text, sizeof cpu_text, "%u", cpus);
    std::snprintf(memory, sizeof memory, "%um", memory_mb);
    // --memory-swap is the total of memory and swap, so doubling allows as much swap as memory:
    // 2048 gives "2048m" and "4096m". The 2ull makes the product 64-bit; in 32 bits it would wrap
    // from 2147483648 up.
    std::snprintf(swap, sizeof swap, "%llum", 2ull * memory_mb);
    return command_args_add_all(
        out, {"update", "--cpus", cpu_text, "--memory", memory, "--memory-swap", swap, name});
}

bool runtime_args_rename(const char* old_name, const char* new_name, CommandArgs& out) {
    return command_args_add_all(out, {"rename", old_name, new_name});
}

bool runtime_args_volume(const char* verb, const char* volume, CommandArgs& out) {
    return command_args_add_all(out, {"volume", verb, volume});
}

// The status is a single word, so the first space separates it from the path, which may contain
// spaces itself.
bool runtime_args_start_wait_inspect(const char* name, CommandArgs& out) {
    return command_args_add_all(out, {"inspect", "--format", "{{.State.Status}} {{.Path}}", name});
}

bool runtime_args_logs_tail(const char* name, CommandArgs& out) {
    return command_args_add_all(out, {"logs", "--tail", "40", name});
}

bool runtime_args_base_image(const char* name, CommandArgs& out) {
    return command_args_add_all(out,
                                {"container", "inspect", "--format", "{{.Config.Image}}", name});
}
