// A stand-in for Quern Haven's API pipe in tests: serves one client on the per-user pipe (or a
// given one), checks the frame it receives against an expected file and answers a recorded
// frame.
//
//   pipe_answer_server_win32 PIPE|- EXPECTED_REQUEST_FILE ANSWER_FILE
//
// "-" takes the per-user name \\.\pipe\org.quernhaven.quernhavend.<user SID, lower case>.
// Exit status: 0 answered, 2 bad usage or files, 3 the request differed (the received bytes
// are kept next to the expected file with ".received" added), 4 a pipe failure.
#include "tests/support/user_pipe_name_win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <windows.h>

static bool read_file(const char* path, std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    return true;
}

static bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

static bool pipe_read(HANDLE pipe, uint8_t* at, DWORD n) {
    while (n > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, at, n, &got, nullptr) || got == 0) return false;
        at += got;
        n -= got;
    }
    return true;
}

static bool pipe_write(HANDLE pipe, const uint8_t* at, DWORD n) {
    while (n > 0) {
        DWORD put = 0;
        if (!WriteFile(pipe, at, n, &put, nullptr) || put == 0) return false;
        at += put;
        n -= put;
    }
    return true;
}

static int serve(HANDLE pipe, const std::vector<uint8_t>& expected,
                 const std::vector<uint8_t>& answer, const std::string& received_path) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 4;
    uint8_t head[4];
    if (!pipe_read(pipe, head, 4)) return 4;
    DWORD length = head[0] | head[1] << 8 | head[2] << 16 | DWORD(head[3]) << 24;
    if (length > (16u << 20)) return 3;
    std::vector<uint8_t> received(length);
    if (length && !pipe_read(pipe, received.data(), length)) return 4;
    if (received != expected) {
        write_file(received_path, received);
        return 3;
    }
    DWORD n = static_cast<DWORD>(answer.size());
    uint8_t out[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    if (!pipe_write(pipe, out, 4) || !pipe_write(pipe, answer.data(), n)) return 4;
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    return 0;
}

int main(int argc, char** argv) {
    std::vector<uint8_t> expected, answer;
    if (argc != 4 || !read_file(argv[2], expected) || !read_file(argv[3], answer)) {
        std::fprintf(stderr, "usage: pipe_answer_server_win32 PIPE|- EXPECTED ANSWER\n");
        return 2;
    }
    std::wstring name;
    if (std::string(argv[1]) == "-") {
        name = user_pipe_name();
    } else {
        int n = MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, nullptr, 0);
        name.resize(n > 0 ? n - 1 : 0);
        MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, name.data(), n);
    }
    if (name.empty()) return 2;
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                   0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 4;
    int status = serve(pipe, expected, answer, std::string(argv[2]) + ".received");
    CloseHandle(pipe);
    return status;
}
