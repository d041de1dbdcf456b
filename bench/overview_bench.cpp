// The web overview (route 1, web icon links) with 200 backends, a warm frontend icon cache and
// 128 endpoints on silent local servers that the probe thread is busy with, measured in-process
// the way the reactor runs it; and the cold resize of a 1024 x 1024 icon. The goal for route 1
// is p99 under 20 ms. Prints "name value" lines: overview_p50_us, overview_p99_us,
// resize_1024_ms.
//
//   overview_bench [--requests N]
#include "common/icon_png.h"
#include "common/registry_file.h"
#include "common/registry_frontend.h"
#include "common/sys_calls.h"
#include "daemon/daemon_settings.h"
#include "daemon/web_overview.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket that never accepts: connections complete and then hear nothing.
int silent_server(int32_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so the kernel picks a free one and getsockname
    // reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

// Derives each byte from its index alone, so runs use the same image, yet neighbouring bytes
// differ: byte 0 is 0 and byte 1 is 187.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
    // Widening w first makes the whole product size_t instead of 32-bit arithmetic.
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return pixels;
}

bool write_icon(const std::string& path, uint32_t w, uint32_t h) {
    std::vector<uint8_t> pixels = pattern(w, h);
    char message[256];
    return icon_png_encode(path.c_str(), w, h, pixels.data(), message, sizeof message);
}

// Appends the sockets it opens to servers, also when a later step fails; the caller closes them.
bool make_registry(const std::string& path, const std::string& icon, std::vector<int>& servers) {
    RegistryModel model;
    for (int i = 0; i < 200; i++) {
        std::string id = "bench.backend" + std::to_string(i);
        if (!registry_backend_upsert(model, id.c_str(), id.c_str(), "", "", false)) return false;
        // Backends 128 to 199 get no endpoint, which leaves 200 backends and 128 endpoints.
        if (i >= 128) continue;
        int32_t port = 0;
        int fd = silent_server(port);
        if (fd < 0) return false;
        // The socket has to stay open during the measurement: once closed, its port would refuse
        // connections instead of staying silent.
        servers.push_back(fd);
        std::string key = "endpoint" + std::to_string(i);
        if (!registry_frontend_upsert(model, key.c_str(), id.c_str(), "Web", 1, 1, 0, "127.0.0.1",
                                      port, "/", "", icon.c_str(), false))
            return false;
    }
    std::string error;
    return registry_save(model, path.c_str(), error);
}

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty, because
// size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank. For 200 values, p = 0.99 gives 197.51 and so index 197, the
    // third largest; for the five resizes, p = 0.5 gives 2.5 and so index 2, the middle one.
    size_t at = static_cast<size_t>(p * (values.size() - 1) + 0.5);
    return values[at];
}

} // namespace

int main(int argc, char** argv) {
    int requests = 200;
    // Arguments are taken in pairs: an unknown pair is skipped and a last argument without a value
    // is ignored. Text that is no number counts as 0 and is raised to 1 request.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::max(1, std::atoi(argv[i + 1]));
    }
    // A user daemon's folders, inside a temporary folder.
    sys_calls.geteuid = [] { return uid_t(1000); };
    char folder_template[] = "/tmp/qh-overview-bench-XXXXXX";
    if (!mkdtemp(folder_template)) return 1;
    std::string folder = folder_template;
    // The folders are redirected before the settings are fetched and the first overview runs, so
    // that paths taken from these variables lie in the temporary folder.
    setenv("QUERNHAVEN_HOME", (folder + "/product").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    std::string icon = folder + "/icon.png";
    std::vector<int> servers;
    DaemonSettings& settings = daemon_settings();
    settings.user_registry = folder + "/registry.qrwa";
    settings.system_registry = "";
    if (!write_icon(icon, 512, 256) || !make_registry(settings.user_registry, icon, servers)) {
        std::fprintf(stderr, "could not set up the benchmark\n");
        return 1;
    }

    // Warm: the icon cache and web icon store filled, the ports in the probe table.
    for (int i = 0; i < 2; i++) {
        // The response body belongs to the caller and is released after each call, here and in the
        // timed loop.
        UiResponse warm;
        overview_request(warm, true);
        bytebuf_free(warm.body);
    }
    // Leaves the probe thread time to get going on the silent ports, so the timed requests run
    // beside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::vector<double> times;
    for (int i = 0; i < requests; i++) {
        UiResponse response;
        auto begin = Clock::now();
        overview_request(response, true);
        // The clock stops before the status check and the release of the body, so neither is part
        // of the figure.
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        // One answer other than 200 ends the run, since its time would not be that of a full
        // overview.
        if (response.status != 200) {
            std::fprintf(stderr, "overview answered %u\n", response.status);
            return 1;
        }
        bytebuf_free(response.body);
    }
    std::printf("overview_p50_us %.0f\n", percentile(times, 0.5));
    std::printf("overview_p99_us %.0f\n", percentile(times, 0.99));

    std::string big = folder + "/big.png", out = folder + "/out.png";
    if (!write_icon(big, 1024, 1024)) return 1;
    std::vector<double> resizes;
    for (int i = 0; i < 5; i++) {
        char message[256];
        auto begin = Clock::now();
        // Every round reads the big file again and writes to the same output path, so file access
        // is part of the time.
        if (!icon_png_resize(big.c_str(), out.c_str(), 96, message, sizeof message)) return 1;
        resizes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::printf("resize_1024_ms %.1f\n", percentile(resizes, 0.5));
    for (int fd : servers)
        close(fd);
    // With an error code remove_all reports failure without throwing, and a failed cleanup does
    // not change the exit code.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
