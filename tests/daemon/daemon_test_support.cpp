/*
 * Forks a child that runs a program as the test user, and talks to a daemon over a Unix socket in
 * frames: a four-byte length, then the message. A test starts the daemon, waits until its socket
 * accepts, then uses one connection per request or keeps a descriptor for several frames. The
 * process object keeps the exit status once it is collected; until then its destructor kills and
 * reaps the child. Failures come back as return values, so the calling test decides what to
 * assert.
 */
#include "tests/daemon/daemon_test_support.h"

#include "common/byte_buffer.h"
#include "common/fd_util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::string build_path(const std::string& relative) {
    const char* root = std::getenv("QH_BUILD_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

std::vector<uint8_t> hex_bytes(const char* hex) {
    std::vector<uint8_t> out;
    // Two digits make one byte, so "c8000000" gives c8 00 00 00; a last digit without a partner is
    // dropped.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        out.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return out;
}

int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The closing NUL must fit too: sun_path holds 108 bytes on Linux, so 107 characters is the
    // longest path.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// With MSG_NOSIGNAL a send to a closed peer fails with EPIPE; without it SIGPIPE could end the
// whole test run.
static ssize_t send_no_signal(int fd, const void* bytes, size_t n) {
    return send(fd, bytes, n, MSG_NOSIGNAL);
}

bool send_all(int fd, const void* bytes, size_t n) {
    return fd_write_all_with(send_no_signal, fd, bytes, n);
}

bool send_frame(int fd, const std::vector<uint8_t>& message) {
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(message.size()));
    return send_all(fd, head, 4) && send_all(fd, message.data(), message.size());
}

// The timeout limits each wait for more bytes, not the read as a whole. End of file before n bytes
// counts as closed, and an n of 0 succeeds without touching the descriptor.
static Reply read_exact(int fd, uint8_t* into, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Reply::timeout;
        ssize_t r = read(fd, into + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Reply::closed;
        got += static_cast<size_t>(r);
    }
    return Reply::answer;
}

Reply read_answer(int fd, std::vector<uint8_t>& message, int timeout_ms) {
    uint8_t head[4];
    Reply state = read_exact(fd, head, 4, timeout_ms);
    if (state != Reply::answer) return state;
    message.assign(bytebuf_load_u32(head), 0);
    return read_exact(fd, message.data(), message.size(), timeout_ms);
}

Reply exchange(const std::string& socket, const std::vector<uint8_t>& message,
               std::vector<uint8_t>& answer, int timeout_ms) {
    int fd = connect_unix(socket);
    // A failed connect or send is reported like a peer that hangs up without an answer.
    if (fd < 0) return Reply::closed;
    Reply state = send_frame(fd, message) ? read_answer(fd, answer, timeout_ms) : Reply::closed;
    close(fd);
    return state;
}

uint32_t answer_status(const std::vector<uint8_t>& answer) {
    // The status sits in bytes 2 to 5, so an answer needs at least 6 bytes to have one.
    return answer.size() >= 6 ? bytebuf_load_u32(answer.data() + 2) : 0xffffffffu;
}

std::string answer_ref(const std::vector<uint8_t>& answer, size_t at) {
    const uint8_t* bytes;
    uint64_t n;
    if (!request_view_string(answer.data(), answer.size(), at, &bytes, &n)) return "<bad ref>";
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

DaemonProcess::~DaemonProcess() {
    // Once the status has been collected the pid may belong to another process, so it must not be
    // signalled.
    if (pid > 0 && exit_status < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int DaemonProcess::wait_exit(int timeout_ms) {
    // A reaped child cannot be waited for again, so the first result is kept and returned from
    // then on.
    if (exit_status >= 0) return exit_status;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A child ended by SIGKILL, signal 9, gives 137.
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

bool DaemonProcess::running() {
    return wait_exit(0) < 0;
}

std::string DaemonProcess::log() const {
    std::ifstream file(log_path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool daemon_spawn(DaemonProcess& process, const TestUser& user, const TestHome& home,
                  const std::vector<std::string>& env, const std::function<void()>& body) {
    process.log_path = home.root + "/daemon-" + std::to_string(std::rand()) + ".log";
    int log = open(process.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) return false;
    process.pid = fork();
    if (process.pid < 0) return false;
    if (process.pid == 0) {
        // The copy on descriptor 2 lacks the close-on-exec flag of the original, so the log stays
        // open across exec.
        dup2(log, 2);
        clearenv();
        for (const std::string& entry : env) {
            size_t equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        // Exit status 125 means the change of user failed; 126 means the body returned, as it does
        // when execv fails.
        if (!test_user_drop(user)) _exit(125);
        body();
        _exit(126);
    }
    close(log);
    return true;
}

bool daemon_start(DaemonProcess& process, const TestUser& user, const TestHome& home,
                  const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::string binary = build_path("daemon/quernhavend");
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return daemon_spawn(process, user, home, test_home_environment(user, home, extra_env), [&] {
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        execv(binary.c_str(), pointers.data());
    });
}

bool wait_for_socket(const std::string& path, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The first attempt is made even with a timeout of 0. A successful probe reaches the daemon as
    // a client that connects and leaves.
    do {
        int fd = connect_unix(path);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}
