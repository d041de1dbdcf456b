/*
 * Runs a shell command and captures its combined output while the calling thread polls instead of
 * blocking in a plain wait. Both public runners go through run(), which picks sudo or a direct
 * shell, makes the pipes, spawns the child and hands over to wait_serving(). That loop drains the
 * output, lets the API answer connections and reaps the child. The parent has to close its copies
 * of the child's pipe ends before the wait, or end of file would never arrive. A served request
 * can start another command inside the wait, so run state stays in locals and caller buffers.
 */
#include "daemon/priv_command.h"

#include "common/fd_util.h"
#include "common/unique_fd.h"
#include "daemon/api_worker.h"
#include "daemon/child_process.h"
#include "daemon/daemon_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// After the child ended, a background process of it may keep the output pipe open: the rest
// is read for at most this long so the reactor never hangs on it.
constexpr int kFinalReadMs = 3000;
constexpr int kPollMs = 100;

struct Output {
    char* text;
    size_t size;
    size_t length = 0;
};

// Keeps length at most size - 1 so the terminator fits: with size 8 and length 5, two more bytes
// are taken and the rest is dropped. The callers go on draining the pipe after that, so a
// talkative child does not block on a full one.
void output_append(Output& out, const char* bytes, size_t n) {
    if (out.size == 0) return;
    size_t room = out.size - 1 - out.length;
    if (n > room) n = room;
    std::memcpy(out.text + out.length, bytes, n);
    out.length += n;
    out.text[out.length] = 0;
}

void output_message(Output& out, const char* format, int error) {
    char line[256];
    std::snprintf(line, sizeof line, format, std::strerror(error));
    output_append(out, line, std::strlen(line));
}

// One read of what the pipe holds; false at end of file or on an error.
bool read_some(int fd, Output& out) {
    char chunk[1024];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // An empty non-blocking pipe is still open, so this is true and the caller polls again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        output_append(out, chunk, static_cast<size_t>(n));
        return true;
    }
}

int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void read_rest_bounded(int fd, Output& out) {
    int64_t deadline = monotonic_ms() + kFinalReadMs;
    for (;;) {
        // The deadline is fixed once, so neither interrupted polls nor a steady writer extend it:
        // 2400 ms in, the next poll gets 600 ms.
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return;
        pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !read_some(fd, out)) return;
    }
}

// Exit code 3 gives 3, death by SIGKILL (9) gives 137. The -1 is wait_serving's starting value,
// left when waitpid reported nothing.
int status_of(int wait_status) {
    if (wait_status == -1) return -1;
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Polls the output and the API socket until the child ends; the exit status. A worker thread
// waits for the output alone: the connections and the client table belong to the reactor.
int wait_serving(pid_t pid, int out_fd, Output& out) {
    int listen_fd = api_worker_thread_current() ? -1 : daemon_settings().listen_fd;
    bool out_open = true;
    bool poll_failed = false;
    int wait_status = -1;
    for (;;) {
        pollfd entries[2];
        nfds_t count = 0;
        int out_index = -1, listen_index = -1;
        // After end of file the pipe leaves the set; its hang-up would end every poll at once and
        // turn this into a busy loop.
        if (out_open) {
            out_index = static_cast<int>(count);
            entries[count++] = {out_fd, POLLIN, 0};
        }
        if (listen_fd >= 0) {
            listen_index = static_cast<int>(count);
            entries[count++] = {listen_fd, POLLIN, 0};
        }
        // The child's end need not wake a descriptor, for example when a background process holds
        // the pipe, so the timeout brings the loop back to waitpid.
        int ready = poll(entries, count, kPollMs);
        if (ready < 0 && errno != EINTR) {
            poll_failed = true;
            break;
        }
        if (ready > 0 && out_index >= 0 && entries[out_index].revents)
            out_open = read_some(out_fd, out);
        if (ready > 0 && listen_index >= 0 && (entries[listen_index].revents & POLLIN))
            api_serve_one_during_wait();
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        while (done < 0 && errno == EINTR)
            done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid || done < 0) break;
    }
    if (out_open) read_rest_bounded(out_fd, out);
    // After a poll error the child may still be running; the blocking wait reaps it and gets its
    // real status.
    if (poll_failed) {
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
    }
    return status_of(wait_status);
}

struct Pipe {
    UniqueFd read, write;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// Starts argv with the output pipe as standard output and error and, when given, the input
// pipe as standard input. 0 or the error number.
int spawn(const char* const* argv, int in_fd, int out_fd, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    if (!child_spawnattr_init(attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    // dup2 clears close-on-exec on the copies, so the child keeps them while the original
    // O_CLOEXEC pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    int error =
        posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// The password and its line end, without ever waiting: sudo reads it once it runs, and a pipe
// holds far more than any password.
void write_password(UniqueFd& fd, const char* password) {
    if (!fd_set_nonblocking(fd.get(), true)) return;
    size_t n = std::strlen(password);
    ssize_t ignored = write(fd.get(), password, n);
    ignored = write(fd.get(), "\n", 1);
    (void)ignored;
}

bool run(const char* command, const char* password, bool privileged, Output& out,
         int* exit_status) {
    *exit_status = -1;
    // True whenever sudo is not needed, which includes an unprivileged run as an ordinary user.
    bool as_root = !privileged || geteuid() == 0;
    bool with_password = !as_root && password && *password;
    Pipe in, output;
    if ((!as_root && !in.open()) || !output.open()) {
        output_message(
            out, as_root ? "Failed to create command pipe: %s" : "Failed to create sudo pipes: %s",
            errno);
        return false;
    }
    const char* sudo_password[] = {"sudo", "-S", "-p", "", "sh", "-c", command, nullptr};
    const char* sudo_no_prompt[] = {"sudo", "-n", "sh", "-c", command, nullptr};
    const char* direct[] = {"sh", "-c", command, nullptr};
    const char* const* argv = as_root ? direct : with_password ? sudo_password : sudo_no_prompt;
    pid_t pid = -1;
    int error = spawn(argv, as_root ? -1 : in.read.get(), output.write.get(), pid);
    in.read.reset();
    output.write.reset();
    // posix_spawnp returns its error instead of setting errno. A failed start reports 127, while
    // failed pipes above leave -1.
    if (error != 0) {
        output_message(out, as_root ? "Failed to fork command: %s" : "Failed to fork sudo: %s",
                       error);
        *exit_status = 127;
        return false;
    }
    if (with_password) write_password(in.write, password);
    // Gives sudo end of file after the single line, so a rejected password ends the run instead of
    // waiting for another try.
    in.write.reset();
    fcntl(output.read.get(), F_SETFL, fcntl(output.read.get(), F_GETFL) | O_NONBLOCK);
    *exit_status = wait_serving(pid, output.read.get(), out);
    return *exit_status == 0;
}

bool contains_ignoring_case(const char* text, const char* word) {
    size_t n = std::strlen(word);
    for (const char* p = text; *p; p++) {
        if (strncasecmp(p, word, n) == 0) return true;
    }
    return false;
}

} // namespace

// A null command runs as an empty one. With output_size 0 the buffer is never touched, so it may
// be null.
bool priv_run_command(const char* command, const char* password, char* output, size_t output_size,
                      int* exit_status) {
    Output out{output, output_size};
    if (output_size) output[0] = 0;
    return run(command ? command : "", password, true, out, exit_status);
}

bool priv_run_unprivileged(const char* command, char* output, size_t output_size,
                           int* exit_status) {
    Output out{output, output_size};
    if (output_size) output[0] = 0;
    return run(command ? command : "", nullptr, false, out, exit_status);
}

// The words are looked for in the mixed output of sudo and the command: "sudo: a password is
// required" with status 1 matches, while status 0 is never a demand.
bool sudo_needs_password(const char* output, int exit_status) {
    if (exit_status == 0 || !output) return false;
    static const char* const kWords[] = {"password", "authentication", "try again", "sudo:"};
    for (const char* word : kWords) {
        if (contains_ignoring_case(output, word)) return true;
    }
    return false;
}
