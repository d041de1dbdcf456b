// Latency of one container state set (read the state resource, change one member, save the
// registry under the state mutex) on registries of about 64 KiB, 1 MiB and 8 MiB. Prints
// "name value" lines: the median and the 99th percentile in microseconds.
#include "common/registry_store.h"
#include "common/value_tree.h"
#include "daemon/container_state_store.h"
#include "daemon/registry_resources.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void measure(const char* label, uint64_t filler_bytes) {
    fs::path folder =
        fs::temp_directory_path() / ("qh-state-bench-" + std::to_string(getpid()) + "-" + label);
    fs::create_directories(folder);
    registry_set_paths((folder / "registry.qrwa").string().c_str(), "");
    // The rest of the registry: other resources that every save writes again.
    std::string filler(filler_bytes, 'x');
    std::string error;
    if (!registry_resource_write("bench/filler", reinterpret_cast<const uint8_t*>(filler.data()),
                                 filler.size(), error)) {
        std::fprintf(stderr, "%s: %s\n", label, error.c_str());
        std::exit(1);
    }
    const char* id = "0123abcd-4567-49ef-8123-456789abcdef";
    std::vector<double> micros;
    for (int i = 0; i < 200; i++) {
        std::string text = "step " + std::to_string(i);
        ValueNode* value = value_new_data(ValueKind::String, text.data(), text.size());
        auto start = std::chrono::steady_clock::now();
        daemon_container_state_set(nullptr, id, "lastError", value);
        auto end = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("state_set_%s_median_us %.1f\n", label, micros[micros.size() / 2]);
    std::printf("state_set_%s_p99_us %.1f\n", label, micros[micros.size() * 99 / 100]);
    registry_set_paths("", "");
    fs::remove_all(folder);
}

} // namespace

int main() {
    measure("64KiB", 64 * 1024);
    measure("1MiB", 1024 * 1024);
    measure("8MiB", 8 * 1024 * 1024 - 64 * 1024); // just under the reader's limit
    return 0;
}
