// A small static HTTP server on a Unix socket, for apps inside test containers:
// "qh-unix-static-server SOCKET TEXT" answers every request with status 200 and TEXT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) return 2;
    signal(SIGPIPE, SIG_IGN);
    std::string folder(argv[1]);
    folder = folder.substr(0, folder.rfind('/'));
    mkdir(folder.c_str(), 0755);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0)
        return 1;
    std::string body = argv[2];
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
        int client = accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        // The request head ends with an empty line; its contents do not matter.
        std::string request;
        char piece[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            ssize_t n = read(client, piece, sizeof piece);
            if (n <= 0) break;
            request.append(piece, static_cast<size_t>(n));
        }
        ssize_t written = write(client, answer.data(), answer.size());
        (void)written;
        close(client);
    }
}
