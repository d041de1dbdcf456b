// Sends one raw API message to a daemon's socket and prints the answer.
//
//   api_frame_client_posix [--raw] [--timeout SECONDS] SOCKET HEX|@FILE
//
// The message is given as hex digits (spaces allowed) or read from a file; it is sent as one
// frame (its u32 length first) unless --raw sends the bytes exactly as given. The answer is
// printed as "answer <type> <length>" and a hex line; for answers 100, 107 and 109 the status
// and texts follow. Exit 0 with an answer, 3 when the connection closed without one, 1 on an
// error, 2 for a usage error.
#include "common/api_frame.h"
#include "common/api_messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

bool load_message(const char* argument, std::vector<uint8_t>& out) {
    if (argument[0] != '@') return parse_hex(argument, out);
    std::ifstream file(argument + 1, std::ios::binary);
    if (!file) return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// 1: all bytes, 0: closed first, -1: error or time-out.
int read_exact(int fd, uint8_t* into, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        ssize_t r = read(fd, into + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == ECONNRESET) return 0;
        if (r < 0) return -1;
        if (r == 0) return 0;
        got += static_cast<size_t>(r);
    }
    return 1;
}

void print_answer(const std::vector<uint8_t>& m) {
    uint16_t type = api_message_type(m.data(), m.size());
    std::printf("answer %u %zu\n", type, m.size());
    for (uint8_t byte : m)
        std::printf("%02x", byte);
    std::printf("\n");
    std::string error;
    if (type == API_ANSWER_COMMAND) {
        ApiCommandAnswer a;
        if (api_command_answer_decode(m.data(), m.size(), a, error))
            std::printf("status %u\noutput %s\nmessage %s\n", a.status, a.output.c_str(),
                        a.message.c_str());
    } else if (type == API_ANSWER_UI) {
        ApiUiAnswer a;
        if (api_ui_answer_decode(m.data(), m.size(), a, error))
            std::printf("status %u\nkind %u\nbody %s\n", a.status, a.body_kind, a.body.c_str());
    } else if (type == API_ANSWER_CONTAINER) {
        ApiContainerAnswer a;
        if (api_container_answer_decode(m.data(), m.size(), a, error))
            std::printf("status %u\nmessage %s\nresult %zu\nsnapshot %zu\n", a.status,
                        a.message.c_str(), a.result.size(), a.snapshot.size());
    }
}

int usage() {
    std::fputs("Usage: api_frame_client_posix [--raw] [--timeout SECONDS] SOCKET HEX|@FILE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool raw = false;
    int timeout_ms = 30000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (std::strcmp(argv[i], "--raw") == 0)
            raw = true;
        else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
            timeout_ms = std::atoi(argv[++i]) * 1000;
        else
            return usage();
    }
    if (argc - i != 2) return usage();
    std::vector<uint8_t> message;
    if (!load_message(argv[i + 1], message)) return usage();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[i]) >= sizeof address.sun_path) return usage();
    std::strcpy(address.sun_path, argv[i]);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    uint8_t head[4];
    bytebuf_store_u32(head, static_cast<uint32_t>(message.size()));
    if ((!raw && !fd_write_all(fd, head, 4)) || !fd_write_all(fd, message.data(), message.size())) {
        std::perror("write");
        return 1;
    }
    int got = read_exact(fd, head, 4, timeout_ms);
    if (got == 0) {
        std::printf("closed\n");
        return 3;
    }
    std::vector<uint8_t> answer(got > 0 ? bytebuf_load_u32(head) : 0);
    if (got < 0 || read_exact(fd, answer.data(), answer.size(), timeout_ms) != 1) {
        std::fputs("no complete answer\n", stderr);
        return 1;
    }
    print_answer(answer);
    close(fd);
    return 0;
}
