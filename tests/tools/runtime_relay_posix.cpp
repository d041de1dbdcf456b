// The Linux side of the Windows runtime stand-ins: each connection brings one command line
// written by the Windows host and the stand-in's own file name. The line is split by the
// Windows rules (so the host's quoting is checked on every call), logged, its C:\ and Z:\
// paths are mapped into the Wine prefix and the Linux root, and the real program runs:
// Debian's docker client against the test engine for docker.exe and wslc.exe (whose verbs are
// mapped to the client's) and for wsl.exe (whose distributions are containers), tar for tar.exe.
// Its output, errors and exit code go back; for an interactive command the stand-in's standard
// input comes in as it is read.
//
//   runtime_relay_posix --port-file PATH --log PATH --prefix WINEPREFIX [--idle-exit SECONDS]
#include "windows/containers/winctr_command_line.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

bool read_exact(int fd, void* bytes, size_t n) {
    char* at = static_cast<char*>(bytes);
    while (n > 0) {
        ssize_t got = read(fd, at, n);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool write_exact(int fd, const void* bytes, size_t n) {
    const char* at = static_cast<const char*>(bytes);
    while (n > 0) {
        ssize_t wrote = write(fd, at, n);
        if (wrote <= 0) return false;
        at += wrote;
        n -= static_cast<size_t>(wrote);
    }
    return true;
}

bool read_text(int fd, std::string& out) {
    uint32_t n = 0;
    if (!read_exact(fd, &n, 4) || n > (1u << 24)) return false;
    out.assign(n, '\0');
    return n == 0 || read_exact(fd, out.data(), n);
}

bool frame(int fd, uint8_t kind, const void* bytes, uint32_t n) {
    return write_exact(fd, &kind, 1) && write_exact(fd, &n, 4) &&
           (n == 0 || write_exact(fd, bytes, n));
}

// "C:\x\y" -> <prefix>/drive_c/x/y, "Z:\x" -> /x; other text unchanged.
std::string path_mapped(const std::string& text, const std::string& prefix) {
    if (text.size() < 3 || text[1] != ':' || (text[2] != '\\' && text[2] != '/')) return text;
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    std::string rest = text.substr(3);
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    if (drive == 'c') return prefix + "/drive_c/" + rest;
    if (drive == 'z') return "/" + rest;
    return text;
}

// Mount fields ("type=bind,source=C:\x,target=/y") map each value.
std::string argument_mapped(const std::string& argument, const std::string& prefix) {
    if (argument.find('=') == std::string::npos) return path_mapped(argument, prefix);
    std::string out;
    size_t start = 0;
    while (start <= argument.size()) {
        size_t comma = argument.find(',', start);
        std::string field =
            argument.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t equals = field.find('=');
        if (equals != std::string::npos) {
            field = field.substr(0, equals + 1) + path_mapped(field.substr(equals + 1), prefix);
        } else {
            field = path_mapped(field, prefix);
        }
        out += field;
        if (comma == std::string::npos) break;
        out += ',';
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> program_words(const std::string& own, std::vector<std::string> words) {
    std::vector<std::string> out;
    bool tar = own == "tar.exe";
    const char* docker = std::getenv("QH_DOCKER_CLIENT");
    out.push_back(tar ? (access("/usr/bin/bsdtar", X_OK) == 0 ? "/usr/bin/bsdtar" : "/usr/bin/tar")
                      : (docker && *docker ? docker : "/usr/bin/docker"));
    if (own == "wsl.exe") {
        // A fake distribution is a container of the engine: "--distribution N [--user root]
        // --exec ARGS" runs ARGS in it, as root or as its default user (uid 1000).
        std::string name;
        bool root = false;
        size_t at = 0;
        for (; at < words.size(); ++at) {
            if (words[at] == "--distribution" && at + 1 < words.size())
                name = words[++at];
            else if (words[at] == "--user" && at + 1 < words.size())
                root = words[++at] == "root";
            else if (words[at] == "--exec")
                break;
        }
        out.insert(out.end(),
                   {"exec", "--interactive", "--user", root ? "0" : "1000", "--env",
                    root ? "HOME=/root" : "HOME=/home/wsl", "--env",
                    root ? "XDG_RUNTIME_DIR=/run/user/0" : "XDG_RUNTIME_DIR=/run/user/1000", name});
        if (at < words.size()) out.insert(out.end(), words.begin() + at + 1, words.end());
        return out;
    }
    if (own == "wslc.exe" && !words.empty()) {
        // The WSL containers client's verbs, as the Docker client names them.
        if (words[0] == "list")
            words[0] = "ps";
        else if (words[0] == "remove")
            words[0] = "rm";
        else if (words[0] == "image" && words.size() > 1 && words[1] == "delete")
            words[1] = "rm";
        // Its JSON listings are one object a line, as this Docker client prints with a template.
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i - 1] == "--format" && words[i] == "json") words[i] = "{{json .}}";
        }
    }
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

bool interactive(const std::vector<std::string>& words) {
    for (const std::string& word : words)
        if (word == "--interactive" || word == "-i") return true;
    return false;
}

// Input frames from the stand-in (kind 4 bytes, kind 5 end) to the child's standard input.
void input_relay(int client, int to_child) {
    for (;;) {
        uint8_t kind = 0;
        uint32_t n = 0;
        if (!read_exact(client, &kind, 1) || !read_exact(client, &n, 4) || n > (1u << 24)) break;
        std::string bytes(n, '\0');
        if (n > 0 && !read_exact(client, bytes.data(), n)) break;
        if (kind == 5) break;
        if (kind == 4 && to_child >= 0 && !write_exact(to_child, bytes.data(), n)) {
            close(to_child);
            to_child = -1;
        }
    }
    if (to_child >= 0) close(to_child);
}

void serve(int client, const std::string& log, const std::string& prefix) {
    std::string line, own;
    if (!read_text(client, line) || !read_text(client, own)) return;
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log_fd >= 0) {
        std::string entry = line + "\n";
        write_exact(log_fd, entry.data(), entry.size());
        close(log_fd);
    }
    std::vector<std::string> words = winctr_command_line_split(line);
    if (!words.empty()) words.erase(words.begin());
    for (auto& word : words)
        word = argument_mapped(word, prefix);
    std::vector<std::string> program = program_words(own, words);
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe(out) != 0 || pipe(err) != 0) return;
    bool relayed = (interactive(words) || own == "wsl.exe") && pipe(in) == 0;
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (relayed) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        const char* host = std::getenv("QH_DOCKER_HOST");
        if (host && *host) setenv("DOCKER_HOST", host, 1);
        // Docker Desktop builds with BuildKit by default.
        setenv("DOCKER_BUILDKIT", "1", 1);
        std::vector<char*> argv;
        for (auto& word : program)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (relayed) {
        close(in[0]);
        std::thread(input_relay, client, in[1]).detach();
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            frame(client, static_cast<uint8_t>(i + 1), buffer, static_cast<uint32_t>(n));
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    uint32_t code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1;
    frame(client, 3, &code, 4);
}

} // namespace

int main(int argc, char** argv) {
    std::string port_file = option(argc, argv, "--port-file", "");
    std::string log = option(argc, argv, "--log", "/dev/null");
    std::string prefix = option(argc, argv, "--prefix", "");
    int idle = std::atoi(option(argc, argv, "--idle-exit", "900").c_str());
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("runtime_relay_posix");
        return 1;
    }
    std::string temp = port_file + ".new";
    FILE* file = std::fopen(temp.c_str(), "w");
    if (!file) return 1;
    std::fprintf(file, "%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fclose(file);
    std::rename(temp.c_str(), port_file.c_str());
    // Bounded: without a caller for this long the helper ends by itself.
    while (true) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, idle * 1000) <= 0) break;
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        pid_t worker = fork();
        if (worker == 0) {
            close(listener);
            serve(client, log, prefix);
            _exit(0);
        }
        close(client);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    return 0;
}
