// A stand-in service: "qh-launch-probe REPORT STATUS [MODE]" writes its process id, working
// folder, environment and open descriptors to REPORT and exits with STATUS. MODE "say" also
// writes one line to standard output and one to standard error; "segv" raises SIGSEGV instead
// of exiting; "hang" waits until a signal ends it (SIGTERM exits with STATUS); "ignore-term"
// ignores SIGTERM and waits for SIGKILL; "pause" waits with every signal at its default;
// "serve-late PORT DELAY_MS" stays silent for DELAY_MS, then listens on 127.0.0.1:PORT and
// answers every connection with "HTTP/1.1 503 Service Unavailable\r\n\r\n", echoes what it
// receives and, once the peer has half-closed, sends "end\n" and closes.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

// "fd N socket listening PATH", "fd N socket other PATH" or "fd N other".
static void report_descriptor(FILE* out, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(out, "fd %d other\n", fd);
        return;
    }
    int listening = 0;
    socklen_t size = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    const char* path = "";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX)
        path = address.sun_path;
    std::fprintf(out, "fd %d socket %s %s\n", fd, listening ? "listening" : "other", path);
}

static int exit_status = 0;

static void exit_on_term(int) {
    _exit(exit_status);
}

static void echo_connection(int fd) {
    static const char banner[] = "HTTP/1.1 503 Service Unavailable\r\n\r\n";
    if (send(fd, banner, sizeof banner - 1, MSG_NOSIGNAL) < 0) _exit(0);
    char bytes[4096];
    for (ssize_t got; (got = read(fd, bytes, sizeof bytes)) > 0;)
        if (send(fd, bytes, size_t(got), MSG_NOSIGNAL) != got) _exit(0);
    send(fd, "end\n", 4, MSG_NOSIGNAL);
    _exit(0);
}

// One child per connection, so that many clients are served at once.
static int serve_late(int port, int delay_ms) {
    signal(SIGCHLD, SIG_IGN);
    usleep(useconds_t(delay_ms) * 1000);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 512) != 0)
        return 3;
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (fork() == 0) echo_connection(fd);
        close(fd);
    }
}

static void report_descriptors(FILE* out) {
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return;
    int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own && fd != fileno(out)) report_descriptor(out, fd);
    }
    closedir(folder);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // Descriptors are listed before the report file adds one of its own.
    FILE* fds = std::tmpfile();
    if (!fds) return 2;
    report_descriptors(fds);
    FILE* out = std::fopen(argv[1], "w");
    if (!out) return 2;
    std::fprintf(out, "pid %ld\n", long(getpid()));
    char folder[4096];
    std::fprintf(out, "cwd %s\n", getcwd(folder, sizeof folder) ? folder : "?");
    for (char** at = environ; *at; at++)
        std::fprintf(out, "env %s\n", *at);
    std::rewind(fds);
    for (int c; (c = std::fgetc(fds)) != EOF;)
        std::fputc(c, out);
    std::fclose(out);
    if (argc > 3 && std::strcmp(argv[3], "say") == 0) {
        std::printf("probe says out\n");
        std::fflush(stdout);
        std::fprintf(stderr, "probe says err\n");
    }
    exit_status = std::atoi(argv[2]);
    const char* mode = argc > 3 ? argv[3] : "";
    if (std::strcmp(mode, "segv") == 0) {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (std::strcmp(mode, "serve-late") == 0 && argc > 5)
        return serve_late(std::atoi(argv[4]), std::atoi(argv[5]));
    if (std::strcmp(mode, "hang") == 0) signal(SIGTERM, exit_on_term);
    if (std::strcmp(mode, "ignore-term") == 0) signal(SIGTERM, SIG_IGN);
    if (std::strcmp(mode, "hang") == 0 || std::strcmp(mode, "ignore-term") == 0 ||
        std::strcmp(mode, "pause") == 0)
        for (;;)
            pause();
    return exit_status;
}
