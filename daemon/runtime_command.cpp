/*
 * Runs a command-line client as a child process and collects its output under size and time
 * limits. The runs meet in command_run_with, which makes the pipes, starts the child, reads in
 * gather until the streams close and then reaps it. In front of it, runtime_cli_run_with checks
 * the client and the engine and picks the time limit from the verb, and runtime_cli_exec builds
 * the argument vector and environment. The return value says whether the child ran; the exit
 * status counts only after that, and -1 means that no normal exit was recorded.
 */
#include "daemon/runtime_command.h"

#include "common/clock.h"
#include "common/fd_util.h"
#include "common/str_util.h"
#include "common/unique_fd.h"
#include "containers/container_error.h"
#include "daemon/child_process.h"
#include "daemon/docker_provider.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Also puts the status back to -1, so a result can be reused and a run that returns early leaves
// it reading as not run.
void command_result_free(CommandResult& result) {
    bytebuf_free(result.out);
    bytebuf_free(result.err);
    result.exit_status = -1;
    result.timed_out = 0;
}

namespace {

// An empty `fd` marks a stream that has ended, and gather skips it. `is_output` limits the log
// copy, the tail and the callback to standard output.
struct Stream {
    UniqueFd fd;
    ByteBuffer* buffer;
    bool is_output;
};

bool spawn_child(const char* const* argv, const char* const* environment, int out_fd, int err_fd,
                 pid_t& pid) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawnattr_t attributes;
    if (!child_spawnattr_init(attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // Standard input comes from /dev/null, so a client that asks a question sees end of file and
    // does not wait on the daemon's input. The pipe ends are close-on-exec; their copies on 1 and
    // 2 are what the child keeps.
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, out_fd, 1) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, err_fd, 2) == 0;
    char* const* args = const_cast<char* const*>(argv);
    char* const* env = const_cast<char* const*>(environment ? environment : environ);
    if (ok) {
        int rc = std::strchr(argv[0], '/')
                     ? posix_spawn(&pid, argv[0], &actions, &attributes, args, env)
                     : posix_spawnp(&pid, argv[0], &actions, &attributes, args, env);
        ok = rc == 0;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

// Keeps the last `tail` bytes once the buffer holds twice that, so trimming stays rare.
void keep_tail(ByteBuffer& buffer, uint64_t tail) {
    // With a tail of 1000, a buffer of 2000 bytes stays as it is, and one of 2001 is cut to its
    // last 1000. Memory thus holds up to twice the tail between trims.
    if (tail == 0 || buffer.length <= 2 * tail) return;
    std::memmove(buffer.data, buffer.data + buffer.length - tail, tail);
    buffer.length = tail;
    buffer.data[tail] = 0;
}

// One piece from a readable stream. False when the run must end as a failure.
bool read_piece(Stream& stream, const CommandRunOptions& options, uint8_t* piece) {
    ssize_t n = read(stream.fd.get(), piece, command_read_piece);
    // An interrupted read leaves the stream open, and the next poll reports it again.
    if (n < 0 && errno == EINTR) return true;
    // End of file and a read error both just close this stream; the run goes on with the other
    // one.
    if (n <= 0) {
        stream.fd.reset();
        return true;
    }
    bool logged = stream.is_output && options.output_fd >= 0;
    if (logged) {
        // The log is kept best-effort: a full disk must not end the build itself.
        (void)fd_write_all(options.output_fd, piece, static_cast<uint64_t>(n));
    } else if (stream.buffer->length + static_cast<uint64_t>(n) > command_stream_limit) {
        // A stream may fill the limit exactly; the piece that would pass it ends the run, and
        // command_run_with then kills the child.
        return false;
    }
    if (!bytebuf_append(*stream.buffer, piece, static_cast<uint64_t>(n))) return false;
    // Trimming comes before the callback, so the callback sees the shortened text.
    if (logged) keep_tail(*stream.buffer, options.output_tail);
    if (stream.is_output && options.on_output)
        options.on_output(options.output_argument, *stream.buffer);
    return true;
}

// Reads both streams to their end. False on a failure; sets the flag on a time-out.
bool gather(Stream* streams, int count, const CommandRunOptions& options, uint8_t& timed_out) {
    uint64_t deadline =
        options.time_limit_ms ? time_monotonic_ms_unchecked() + options.time_limit_ms : 0;
    uint8_t* piece = static_cast<uint8_t*>(std::malloc(command_read_piece));
    if (!piece) return false;
    bool ok = true;
    for (;;) {
        // Closed streams are left out of `fds`, and `map` leads from a poll slot back to its
        // stream. Once standard output has ended, slot 0 holds standard error and map[0] is 1.
        pollfd fds[2];
        int map[2], used = 0;
        for (int i = 0; i < count; i++) {
            if (!streams[i].fd) continue;
            fds[used] = {streams[i].fd.get(), POLLIN, 0};
            map[used++] = i;
        }
        if (used == 0) break;
        int wait = -1;
        if (deadline) {
            // The deadline is checked before each poll, so a child that keeps writing without a
            // pause still times out.
            uint64_t now = time_monotonic_ms_unchecked();
            if (now >= deadline) {
                timed_out = 1;
                break;
            }
            uint64_t left = deadline - now;
            // The cap keeps the cast to int in range. With 120000 ms left, a silent child is
            // waited for in rounds of at most 60000 ms, and each round computes the rest anew.
            wait = left > 60000 ? 60000 : static_cast<int>(left);
        }
        int ready = poll(fds, static_cast<nfds_t>(used), wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ok = false;
            break;
        }
        // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and
        // without the read that finds end of file the loop would spin.
        for (int j = 0; j < used && ok; j++)
            if (fds[j].revents) ok = read_piece(streams[map[j]], options, piece);
        if (!ok) break;
    }
    std::free(piece);
    return ok;
}

} // namespace

bool command_run_with(const char* const* argv, const CommandRunOptions& options,
                      CommandResult& out) {
    command_result_free(out);
    if (!argv || !argv[0]) return false;
    int out_pipe[2], err_pipe[2] = {-1, -1};
    // Close-on-exec keeps these ends out of children that other threads start meanwhile; a write
    // end inherited there would hold back end of file here.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read, err_write;
    if (!options.merge) {
        if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
        err_read.reset(err_pipe[0]);
        err_write.reset(err_pipe[1]);
    }
    pid_t pid = -1;
    bool started = spawn_child(argv, options.environment, out_write.get(),
                               options.merge ? out_write.get() : err_write.get(), pid);
    // The daemon's own write ends must be closed before reading starts. While one is open, the
    // pipe cannot reach end of file and gather would wait for ever.
    out_write.reset();
    err_write.reset();
    if (!started) return false;
    Stream streams[2] = {{std::move(out_read), &out.out, true},
                         {std::move(err_read), &out.err, false}};
    bool ok = gather(streams, options.merge ? 1 : 2, options, out.timed_out);
    streams[0].fd.reset();
    streams[1].fd.reset();
    // A child given up on may still be running, so it is killed before the wait below. It has not
    // been reaped yet, so its pid cannot have passed to another process.
    if (!ok || out.timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; death by a signal gives -1. After a time-out or a failed read the
    // result is -1 even if the child managed to exit by itself.
    out.exit_status = (!ok || out.timed_out || !WIFEXITED(status)) ? -1 : WEXITSTATUS(status);
    if (!out.out.data) bytebuf_append(out.out, "", 0);
    if (!out.err.data) bytebuf_append(out.err, "", 0);
    return true;
}

bool command_run(const char* const* argv, const char* const* environment, uint64_t time_limit_ms,
                 bool merge, CommandOutputFn on_output, void* output_argument, CommandResult& out) {
    // `output_fd` stays -1 here, so the stream limit applies to standard output as well.
    CommandRunOptions options;
    options.environment = environment;
    options.time_limit_ms = time_limit_ms;
    options.merge = merge;
    options.on_output = on_output;
    options.output_argument = output_argument;
    return command_run_with(argv, options, out);
}

bool command_args_add(CommandArgs& args, const char* text) {
    // One entry is kept free for the closing null: 1023 texts fit, and the next is refused. The
    // failed mark stays, so a later text cannot slip in behind a gap.
    if (args.failed || args.items.size() + 1 >= command_args_limit) {
        args.failed = true;
        return false;
    }
    // A null text becomes an empty argument, which keeps the positions of those after it.
    args.items.emplace_back(text ? text : "");
    return true;
}

bool command_args_add_all(CommandArgs& args, std::initializer_list<const char*> texts) {
    for (const char* text : texts)
        if (!command_args_add(args, text)) return false;
    return true;
}

std::vector<const char*> command_args_view(const CommandArgs& args) {
    std::vector<const char*> view;
    view.reserve(args.items.size() + 1);
    for (const std::string& item : args.items)
        view.push_back(item.c_str());
    view.push_back(nullptr);
    return view;
}

bool runtime_client_find(const char* program, char out[command_path_size]) {
    out[0] = 0;
    const char* path = std::getenv("PATH");
    if (!path || !*path) path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::string list = path;
    size_t start = 0;
    // The `<=` lets an empty last entry have its turn. An empty entry yields "/" plus the program,
    // a path in the root folder.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string candidate = list.substr(start, end - start) + "/" + program;
        start = end + 1;
        struct stat info {};
        // A path of 4095 bytes just fits with its terminator. Folders usually pass the X_OK test
        // too, so the file type is checked separately.
        if (candidate.size() >= command_path_size || access(candidate.c_str(), X_OK) != 0 ||
            stat(candidate.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        std::memcpy(out, candidate.c_str(), candidate.size() + 1);
        return true;
    }
    return false;
}

std::string docker_host_text() {
    const char* chosen = std::getenv("QUERN_HAVEN_DOCKER_HOST");
    if (chosen && *chosen) return chosen;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && *runtime
                             ? std::string(runtime)
                             : "/run/user/" + std::to_string(static_cast<unsigned>(getuid()));
    if (folder.size() > 4064) folder.resize(4064);
    return "unix://" + folder + "/docker.sock";
}

std::vector<std::string> runtime_client_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; entry++) {
        const char* text = *entry;
        // The inherited values have to go, not just be followed by new ones: lookups commonly take
        // the first of two equal names, and DOCKER_CONTEXT overrides DOCKER_HOST. The compared
        // lengths include the "=", so a longer name such as DOCKER_HOSTNAME is kept.
        if (std::strncmp(text, "DOCKER_CONTEXT=", 15) == 0 ||
            std::strncmp(text, "DOCKER_HOST=", 12) == 0 ||
            std::strncmp(text, "DOCKER_BUILDKIT=", 16) == 0)
            continue;
        env.emplace_back(text);
    }
    env.push_back("DOCKER_HOST=" + docker_host_text());
    env.emplace_back("DOCKER_BUILDKIT=1");
    return env;
}

namespace {

bool is_one_of(const char* text, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (std::strcmp(text, word) == 0) return true;
    return false;
}

} // namespace

uint64_t runtime_command_time_limit(const char* const* arguments) {
    if (!arguments || !arguments[0]) return runtime_command_default_limit_ms;
    const char* verb = arguments[0];
    // Builds, pulls, saves, loads, exports, imports and the data-copy runs move whole images
    // or volumes and may take as long as they need.
    if (is_one_of(verb, {"build", "pull", "push", "save", "load", "export", "import", "run"}))
        return 0;
    // For these groups the second word decides: "image pull" has no limit, "image inspect" gets
    // 120000 ms.
    if (arguments[1] && is_one_of(verb, {"image", "container", "buildx"}) &&
        is_one_of(arguments[1], {"build", "pull", "push", "save", "load", "export", "import"}))
        return 0;
    return runtime_command_default_limit_ms;
}

bool runtime_cli_exec(const ProviderDescriptor& descriptor, const char* const* arguments,
                      const CommandRunOptions& options, CommandResult& out) {
    command_result_free(out);
    char program[command_path_size];
    if (!runtime_client_find(descriptor.program, program)) return false;
    // The found path holds a "/", so spawn_child starts exactly this file and does not search PATH
    // again.
    std::vector<const char*> argv = {program};
    for (const char* const* arg = arguments; arg && *arg; arg++)
        argv.push_back(*arg);
    argv.push_back(nullptr);
    // The count includes the program and the closing null, which leaves room for 1022 arguments.
    if (argv.size() > command_args_limit) return false;
    std::vector<std::string> env = runtime_client_environment();
    std::vector<const char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& entry : env)
        envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    CommandRunOptions run = options;
    // Replaces any environment the caller set. `envp` points into the strings of `env`, so both
    // must live until the run returns.
    run.environment = envp.data();
    if (command_run_with(argv.data(), run, out)) return true;
    command_result_free(out);
    return false;
}

bool runtime_cli_run_with(const ProviderDescriptor& descriptor, const char* const* arguments,
                          CommandRunOptions options, CommandResult& out, ByteBuffer* error) {
    command_result_free(out);
    char program[command_path_size];
    if (!runtime_client_find(descriptor.program, program)) {
        bytebuf_set_error(error, "%s is not installed or is not available in PATH.",
                          descriptor.display_name);
        return false;
    }
    DockerEngineStatus status = docker_engine_check(false);
    if (std::strcmp(status.status, "ready") != 0) {
        bytebuf_set_error(error, "%s", status.detail);
        return false;
    }
    // The verb alone sets the limit; a value from the caller is overwritten.
    options.time_limit_ms = runtime_command_time_limit(arguments);
    if (!runtime_cli_exec(descriptor, arguments, options, out)) {
        bytebuf_set_error(error, "Could not run %s.", descriptor.program);
        return false;
    }
    return true;
}

bool runtime_cli_run(const ProviderDescriptor& descriptor, const char* const* arguments, bool merge,
                     CommandOutputFn on_output, void* output_argument, CommandResult& out,
                     ByteBuffer* error) {
    CommandRunOptions options;
    options.merge = merge;
    options.on_output = on_output;
    options.output_argument = output_argument;
    return runtime_cli_run_with(descriptor, arguments, options, out, error);
}

void command_failure_message(const char* program, const CommandResult& result, ByteBuffer* error) {
    // The choice goes by length before trimming. If standard error holds just a newline and the
    // status is 1, the message is "<program> exited with status 1."
    const ByteBuffer& source = result.err.length ? result.err : result.out;
    std::string text = str_trimmed(source.c_str(), source.length);
    if (text.empty()) {
        bytebuf_set_error(error, "%s exited with status %d.", program, result.exit_status);
        return;
    }
    // The output goes in through "%s" because it may itself contain percent signs.
    bytebuf_set_error(error, "%s", text.c_str());
}

bool runtime_id_from_output(const char* output, const char* container_name, char out[65]) {
    out[0] = 0;
    size_t name_length = container_name ? std::strlen(container_name) : 0;
    const char* line = output ? output : "";
    // The whole output is searched for an identifier before the name gets a chance, so warnings or
    // a name printed earlier do not hide it.
    while (*line) {
        size_t length = std::strcspn(line, "\r\n");
        bool hex = length == 64;
        for (size_t i = 0; hex && i < length; i++)
            hex = (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f');
        if (hex) {
            std::memcpy(out, line, 64);
            out[64] = 0;
            return true;
        }
        line += length;
        while (*line == '\r' || *line == '\n')
            line++;
    }
    line = output ? output : "";
    // `out` has 65 bytes, so a name longer than 64 is not looked for. The line must match in full:
    // "web" does not match "web1".
    while (*line && name_length > 0 && name_length <= 64) {
        size_t length = std::strcspn(line, "\r\n");
        if (length == name_length && std::memcmp(line, container_name, length) == 0) {
            std::memcpy(out, container_name, length + 1);
            return true;
        }
        line += length;
        while (*line == '\r' || *line == '\n')
            line++;
    }
    return false;
}

// The result may be the caller's own pointer, and then it is valid just as long as that text.
const char* support_image_name(const char* override_name) {
    return override_name && *override_name ? override_name : "quernhaven/support";
}
