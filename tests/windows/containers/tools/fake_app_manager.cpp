// A stand-in for the app manager of a WSL distribution, for tests of the Windows host: static,
// so that it runs in the bare test containers.
//   qh-fake-app-manager SOCKET OVERVIEW_FILE LOG_FILE [REQUEST_FILE]
// Appends every request line to LOG_FILE (and, when given, writes the whole last request, head
// and Content-Length body, to REQUEST_FILE) and answers GET /api/backends (with or without a
// query) with the bytes of OVERVIEW_FILE, read for each request: a file that holds "status 404"
// is answered with 404, one that holds "size N" with N bytes. /api/backends-all gets
// "all backends", anything else 404.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string file_text(const char* path) {
    std::string text;
    FILE* file = std::fopen(path, "rb");
    if (!file) return text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// The declared body length of a request head; 0 when it names none.
size_t body_length(const std::string& head) {
    size_t at = head.find("\r\nContent-Length: ");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 18, nullptr, 10);
}

void serve(int client, const char* overview, const char* log, const char* whole) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    size_t want = end == std::string::npos ? 0 : end + 4 + body_length(head);
    while (head.size() < want && head.size() < (1u << 24)) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    if (FILE* file = std::fopen(log, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
    if (FILE* file = whole ? std::fopen(whole, "wb") : nullptr) {
        std::fwrite(head.data(), 1, head.size(), file);
        std::fclose(file);
    }
    std::string target = line.substr(0, line.rfind(' '));
    if (target == "GET /api/backends" || target.rfind("GET /api/backends?", 0) == 0) {
        std::string body = file_text(overview);
        if (body.rfind("status 404", 0) == 0)
            send_all(client, reply(404, "no overview"));
        else if (body.rfind("size ", 0) == 0)
            send_all(client, reply(200, std::string(std::stoul(body.substr(5)), 'b')));
        else
            send_all(client, reply(200, body));
    } else if (target == "GET /api/backends-all") {
        send_all(client, reply(200, "all backends"));
    } else
        send_all(client, reply(404, "no such page"));
}

} // namespace

int main(int argc, char** argv) {
    if ((argc != 4 && argc != 5) || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path))
        return 2;
    signal(SIGPIPE, SIG_IGN);
    std::string folder(argv[1]);
    folder = folder.substr(0, folder.rfind('/'));
    mkdir(folder.c_str(), 0700);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0)
        return 1;
    for (;;) {
        int client = accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        serve(client, argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
        close(client);
    }
}
