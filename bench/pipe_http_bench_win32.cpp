// HTTP on the host's named pipe, in one process under Wine or Windows: a pipe server serving a
// small web folder, and clients that connect, send a GET and read the reply. Prints one
// "name value" line per figure (relative numbers: compare runs on one machine).
//
//   pipe_http_bench_win32 [--rounds N]
#include "windows/host/http_reply.h"
#include "windows/host/pipe_server_win32.h"
#include "windows/host/win_util_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// Runs a pipe server and its clients in one process and times whole exchanges, from opening the
// pipe to the end of the reply. The server calls serve_web with the web folder's path as context,
// while exchange plays the client, first in sequence and then from PIPE_SERVER_SLOTS threads at
// once. The clients find the server through pipe_name, which is set before the first exchange and
// only read afterwards. An exchange without a single reply byte ends the run with code 2.
void serve_web(PipeStream& stream, void* context) {
    HttpRequest request{};
    if (http_request_read(stream, request) && http_request_check(stream, request))
        http_serve_web_file(stream, &request, static_cast<const char*>(context));
    http_request_free(request);
}

std::wstring pipe_name;

bool exchange() {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 1000 && pipe == INVALID_HANDLE_VALUE; attempt++) {
        pipe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        // Waits up to 50 ms for a free pipe instance. Another client may take it before the next
        // CreateFileW, so the open is tried again, up to 1000 times.
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(pipe_name.c_str(), 50);
    }
    if (pipe == INVALID_HANDLE_VALUE) return false;
    static const char request[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    DWORD n = 0;
    bool ok = WriteFile(pipe, request, sizeof request - 1, &n, nullptr);
    char reply[8192];
    size_t total = 0;
    // Reads until the server closes its end, which makes ReadFile fail. Only the byte count is
    // kept; each read overwrites the buffer.
    while (ok && ReadFile(pipe, reply, sizeof reply, &n, nullptr) && n > 0)
        total += n;
    CloseHandle(pipe);
    return total > 0;
}

double now_us() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    // Multiplying as double avoids 64-bit integer overflow. At 10 MHz, 25 ticks give 2.5
    // microseconds.
    return static_cast<double>(count.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

DWORD WINAPI client_thread(void* failed) {
    // The threads of a burst share this counter, so a plain increment could lose a failure.
    if (!exchange()) InterlockedIncrement(static_cast<LONG*>(failed));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0)
        rounds = std::max(1, std::atoi(argv[2]));
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string web = std::string(temp) + "qh-pipe-bench-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(web.c_str(), nullptr);
    std::string index = web + "\\index.html";
    FILE* file = std::fopen(index.c_str(), "wb");
    if (!file) return 1;
    std::fputs("<!doctype html><p>bench</p>", file);
    std::fclose(file);

    std::string base = "org.quernhaven.Bench-" + std::to_string(GetCurrentProcessId());
    char* name = pipe_user_name(base.c_str());
    if (!name) return 1;
    // Widens byte by byte, which is right for ASCII names.
    pipe_name.assign(name, name + std::strlen(name));
    // The context points into web, so web must outlive the server.
    PipeServer* server = pipe_server_create(name, serve_web, web.data());
    std::free(name);
    if (!server) return 1;

    std::vector<double> times;
    for (int i = 0; i < rounds; i++) {
        double start = now_us();
        if (!exchange()) return 2;
        times.push_back(now_us() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("pipe_sequential_get_median_us %.1f\n", times[times.size() / 2]);

    std::vector<double> bursts;
    // One burst for every 20 rounds, but at least one: 200 rounds give 10 bursts, 5 rounds give 1.
    for (int round = 0; round < std::max(1, rounds / 20); round++) {
        LONG failed = 0;
        HANDLE threads[PIPE_SERVER_SLOTS];
        double start = now_us();
        for (auto& thread : threads)
            thread = CreateThread(nullptr, 0, client_thread, &failed, 0, nullptr);
        // Windows waits on at most 64 handles in one call, so PIPE_SERVER_SLOTS must not exceed
        // that. The threads also use failed on this stack frame and must end before the round
        // does.
        WaitForMultipleObjects(PIPE_SERVER_SLOTS, threads, TRUE, INFINITE);
        bursts.push_back(now_us() - start);
        for (HANDLE thread : threads)
            CloseHandle(thread);
        if (failed) return 2;
    }
    std::sort(bursts.begin(), bursts.end());
    std::printf("pipe_64_clients_at_once_median_ms %.2f\n", bursts[bursts.size() / 2] / 1000.0);

    // The server goes first, as its handler serves from the folder removed next.
    pipe_server_destroy(server);
    DeleteFileA(index.c_str());
    RemoveDirectoryA(web.c_str());
    return 0;
}
