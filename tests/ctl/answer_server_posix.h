// A Unix-socket API server for quernctl's tests: accepts one client per recorded answer, keeps
// the request frame each one sent and answers the next recorded frame.
#pragma once

#include "tests/support/test_user_posix.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs a listening socket on a background thread that plays back answers one connection at a time.
// start_sequence sets the socket up and starts the thread, serve handles one client with
// read_exact, and the destructor ends the thread. Frames in both directions are a 4-byte length,
// low byte first, followed by that many bytes. hex turns bytes into text with a space after each,
// so 0x0a 0xff gives 0a ff.
inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

// One read on a stream socket may return only part of the data, so this repeats until n bytes are
// in; end of stream or an error gives false.
inline bool read_exact(int fd, uint8_t* at, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, at, n);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

class AnswerServer {
  public:
    bool start(const std::string& path, const TestUser& user, std::vector<uint8_t> answer) {
        return start_sequence(path, user, {std::move(answer)});
    }
    bool start_sequence(const std::string& path, const TestUser& user,
                        std::vector<std::vector<uint8_t>> answers) {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            chown(path.c_str(), user.uid, user.gid) != 0 || listen(listener_, 4) != 0)
            return false;
        // Started only after listen, so a client can connect as soon as this returns true. Call it
        // once per object: assigning over a thread not yet joined ends the program.
        thread_ = std::thread([this, answers = std::move(answers)] {
            for (const auto& answer : answers) {
                if (!serve(answer)) break;
            }
        });
        return true;
    }
    ~AnswerServer() {
        // Shutting the listener down wakes a thread waiting in accept. The descriptor is closed
        // only after the join, while no thread can still be using it.
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    std::vector<uint8_t> received; // the last request
    std::vector<std::vector<uint8_t>> requests;
    bool got_frame = false;

  private:
    bool serve(const std::vector<uint8_t>& answer) {
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return false;
        uint8_t head[4];
        got_frame = false;
        if (read_exact(client, head, 4)) {
            uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
            // A length of 16 MiB or more leaves an empty vector and no frame, so a bad header
            // can't cause a huge allocation.
            received.assign(length < (1u << 24) ? length : 0, 0);
            got_frame = length < (1u << 24) && read_exact(client, received.data(), length);
        }
        if (got_frame) requests.push_back(received);
        uint32_t n = static_cast<uint32_t>(answer.size());
        uint8_t out[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        // quernctl may stop reading early (a short frame): that must not kill the test binary.
        if (got_frame && send(client, out, 4, MSG_NOSIGNAL) == 4 &&
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
        }
        close(client);
        // False ends the sequence: after an incomplete request the remaining answers are not
        // served.
        return got_frame;
    }
    int listener_ = -1;
    std::thread thread_;
};
