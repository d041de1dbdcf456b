// One backend upsert through the Windows host's registry request function (a load for writing
// and a durable save each call) on registries of 10, 1,000 and 10,000 rows; natively and, from
// the Windows build, under Wine. Prints "name value" lines: the median and the 99th percentile
// in microseconds.
#include "common/api_messages.h"
#include "common/registry_store.h"
#include "windows/host/registry_request.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Times upsert requests, each from encoded message to encoded answer, against registries of three
// sizes. For each size, registry_with fills a fresh model and saves it, then run sends one
// prepared message to registry_request_answer again and again. The message names the same backend
// each time, so calls after the first update a row that exists. A failed step aborts the program,
// so figures come only from complete runs.
std::string registry_with(const fs::path& folder, int rows) {
    fs::create_directories(folder);
    std::string path = (folder / "registry.qrwa").generic_string();
    RegistryModel m;
    std::string error;
    if (!registry_load(m, path.c_str(), true, error)) std::abort();
    for (int i = 0; i < rows; i++) {
        std::string id = "org.example.app" + std::to_string(i);
        // Rows alternate between backends and log paths: 10 rows give 5 of each.
        bool ok = i % 2 ? registry_log_path_set(m, ("C:\\Logs\\" + id + ".log").c_str(), id.c_str())
                        : registry_backend_upsert(m, id.c_str(), "Example app", ("\\" + id).c_str(),
                                                  "", true);
        if (!ok) std::abort();
    }
    if (!registry_close(m, true, error)) std::abort();
    return path;
}

void run(int rows) {
    fs::path folder = fs::temp_directory_path() / ("qh-request-bench-" + std::to_string(rows));
    std::string path = registry_with(folder, rows);
    ByteBuffer message;
    if (!api_backend_upsert_encode(message, {8, "org.example.bench", "Bench", "\\Bench"}))
        std::abort();
    std::vector<double> micros;
    // Each call loads and saves the registry, so the largest size gets fewer samples.
    int count = rows >= 10000 ? 30 : 200;
    for (int i = 0; i < count; i++) {
        ByteBuffer answer;
        auto start = std::chrono::steady_clock::now();
        bool ok = registry_request_answer(path.c_str(), message.data, message.length, answer);
        auto end = std::chrono::steady_clock::now();
        // The answer carries a 32-bit status two bytes in, and 0 means success. A true result
        // alone is not enough, since a refusal can also be a well-formed answer.
        if (!ok || bytebuf_load_u32(answer.data + 2) != 0) std::abort();
        bytebuf_free(answer);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    bytebuf_free(message);
    std::sort(micros.begin(), micros.end());
    std::printf("registry_request_upsert_%d_median_us %.1f\n", rows, micros[micros.size() / 2]);
    // With 200 samples this is index 198, the second largest; with 30 it is index 29, the largest.
    std::printf("registry_request_upsert_%d_p99_us %.1f\n", rows,
                micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace

int main() {
    for (int rows : {10, 1000, 10000})
        run(rows);
    return 0;
}
