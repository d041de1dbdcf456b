// Durable commit of a one-row upsert (open for writing, upsert, save with flushes, close) and
// a read-only open, on registries of 10, 1,000 and 10,000 rows. Each operation is timed on
// its own; the counters give the median and the 99th percentile in microseconds.
#include "common/registry_store.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// A registry file in a folder of its own with `rows` backends, each with a frontend and a log.
struct BenchRegistry {
    fs::path folder;
    std::string path;
    explicit BenchRegistry(int rows) {
        folder = fs::temp_directory_path() /
                 ("qh-registry-bench-" + std::to_string(getpid()) + "-" + std::to_string(rows));
        fs::create_directories(folder);
        path = (folder / "registry.qrwa").string();
        RegistryModel m;
        std::string error;
        if (!registry_load(m, path.c_str(), true, error)) std::abort();
        // Rows are split between backends, frontends and logs so that every table is used.
        for (int i = 0; i < rows; i++) {
            std::string id = "org.example.app" + std::to_string(i);
            bool ok = false;
            if (i % 3 == 0) {
                ok =
                    registry_backend_upsert(m, id.c_str(), "Example app", (id + ".service").c_str(),
                                            ("/home/u/.config/systemd/user/" + id).c_str(), true);
            } else if (i % 3 == 1) {
                ok = registry_log_path_set(m, ("/home/u/.local/state/" + id + ".log").c_str(),
                                           id.c_str());
            } else {
                ok = registry_resource_put(m, id.c_str(), id.data(), id.size());
            }
            if (!ok) std::abort();
        }
        if (!registry_close(m, true, error)) std::abort();
    }
    ~BenchRegistry() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename Operation> void timed(benchmark::State& state, Operation operation) {
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        operation();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    report(state, micros);
}
} // namespace

static void BM_CommitOneUpsert(benchmark::State& state) {
    BenchRegistry registry(static_cast<int>(state.range(0)));
    int n = 0;
    timed(state, [&] {
        RegistryModel m;
        std::string error;
        std::string id = "org.example.changed" + std::to_string(n++ % 4);
        if (!registry_load(m, registry.path.c_str(), true, error) ||
            !registry_backend_upsert(m, id.c_str(), "Changed", "", "", false) ||
            !registry_close(m, true, error))
            state.SkipWithError(error.c_str());
    });
}

static void BM_OpenReadOnly(benchmark::State& state) {
    BenchRegistry registry(static_cast<int>(state.range(0)));
    timed(state, [&] {
        RegistryModel m;
        std::string error;
        if (!registry_load(m, registry.path.c_str(), false, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(m.backends.data());
    });
}

BENCHMARK(BM_CommitOneUpsert)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenReadOnly)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
