// quernhaven-socket-bridge: reaches one allowlisted Unix socket for a host that drives it over
// standard input and output, lists the allowlisted sockets, or checks one.
#include "bridge/bridge_link.h"

#include "common/socket_allowlist.h"

#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

static void write_text(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

static int usage() {
    write_text(STDERR_FILENO, "usage: quernhaven-socket-bridge list|watch|authorize --socket "
                              "PATH|bridge --socket PATH\n"
                              "compatibility: quernhaven-socket-bridge --socket PATH\n");
    return 2;
}

static int authorize(const std::string& path) {
    std::string message;
    if (!bridge_authorize_socket(path, message)) {
        write_text(STDERR_FILENO, message + "\n");
        return 3;
    }
    write_text(STDOUT_FILENO, "allowed " + path + "\n");
    return 0;
}

static int list() {
    std::string listing;
    allowlist_list_all(listing);
    write_text(STDOUT_FILENO, listing);
    return 0;
}

static bool is(const char* arg, const char* word) {
    return std::strcmp(arg, word) == 0;
}

int main(int argc, char** argv) {
    // A write to a closed socket or pipe must fail, not end the program.
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && is(argv[1], "--version")) {
        write_text(STDOUT_FILENO, "quernhaven-socket-bridge 1\n");
        return 0;
    }
    if (argc == 2 && (is(argv[1], "list") || is(argv[1], "watch"))) return list();
    if (argc == 4 && is(argv[1], "authorize") && is(argv[2], "--socket")) return authorize(argv[3]);
    if (argc == 4 && is(argv[1], "bridge") && is(argv[2], "--socket")) return bridge_run(argv[3]);
    if (argc == 3 && is(argv[1], "--socket")) return bridge_run(argv[2]);
    return usage();
}
