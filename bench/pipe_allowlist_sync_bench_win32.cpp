// One pipe allowlist sync (registry open for writing, the allowlist read and replaced, the
// registry released with the endpoint names) with 200 named-pipe frontends, under Wine or on
// Windows. The first sync records the pipes; the timed ones find everything in place. Prints
// "name value" lines in microseconds. It uses the QuernSSH folder of the profile it runs in.
#include "common/registry_frontend.h"
#include "common/registry_store.h"
#include "windows/host/quernssh_files_win32.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main() {
    fs::path folder = fs::temp_directory_path() / "qh-sync-bench";
    fs::create_directories(folder);
    HostState state;
    host_state_init(state);
    state.state_folder = _strdup(folder.generic_string().c_str());
    state.registry_path = _strdup((folder / "registry.qrwa").generic_string().c_str());
    RegistryModel m;
    std::string error;
    if (!registry_load(m, state.registry_path, true, error) ||
        !registry_backend_upsert(m, "org.example.bench", "Bench", "", "", false))
        return 1;
    for (int i = 0; i < 200; i++) {
        std::string pipe = "\\\\.\\pipe\\org.example.bench." + std::to_string(i);
        std::string id = "org.example.bench:" + std::to_string(i);
        if (!registry_frontend_upsert(m, id.c_str(), "org.example.bench", "Bench", 3, 1, 0, "", 0,
                                      "/", pipe.c_str(), "", false))
            return 1;
    }
    if (!registry_close(m, true, error) || !sshpub_pipe_allowlist_sync(state)) return 1;
    std::vector<double> micros;
    for (int i = 0; i < 50; i++) {
        auto start = std::chrono::steady_clock::now();
        if (!sshpub_pipe_allowlist_sync(state)) return 1;
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("pipe_allowlist_sync_200_median_us %.1f\n", micros[micros.size() / 2]);
    std::printf("pipe_allowlist_sync_200_p99_us %.1f\n", micros[micros.size() * 99 / 100]);
    host_state_free(state);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
