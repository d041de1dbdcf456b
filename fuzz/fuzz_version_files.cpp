// Version texts from the update server and the app-versions cache: the comparison is an order
// (reflexive, antisymmetric) on any two texts, and the cache reader yields only version tokens.
#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/str_util.h"
#include "daemon/version_files.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Compares two version texts cut from the input at its first newline, then stores the whole input
// as the cache file and reads a version from it for each bundled app. cache_file makes the folder
// once and points QUERNHAVEN_HOME at it, so it must run before the first cache read.
static const std::string& cache_file() {
    static std::string path = [] {
        char folder[] = "/tmp/qh-fuzz-versions-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("QUERNHAVEN_HOME", folder, 1);
        return std::string(folder) + "/app-versions";
    }();
    return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t split = text.find('\n');
    // c_str cuts each half at its first NUL, since the comparison takes C strings. Without a
    // newline this half is the whole text and the other is empty.
    std::string a = text.substr(0, split).c_str();
    std::string b = split == std::string::npos ? "" : text.substr(split + 1).c_str();
    int ab = update_version_compare(a.c_str(), b.c_str());
    int ba = update_version_compare(b.c_str(), a.c_str());
    if (ab < -1 || ab > 1 || ab != -ba) std::abort();
    if (update_version_compare(a.c_str(), a.c_str()) != 0) std::abort();

    FILE* out = std::fopen(cache_file().c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    // Closing flushes the bytes, so the reads below see this input.
    std::fclose(out);
    for (size_t i = 0; i < APP_BUNDLED_COUNT; i++) {
        char version[APP_VERSION_SIZE];
        if (update_read_cached_app_version(&app_bundled_table()[i], version, sizeof version) &&
            !str_is_version_token(version))
            std::abort();
    }
    return 0;
}
