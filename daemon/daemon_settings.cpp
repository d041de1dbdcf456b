/*
 * Collects the daemon's settings in one process-wide record and keeps the counter that tells
 * readers something has changed. The environment step fills in values and defaults, then the
 * option step overwrites them through a table that maps each text option to a field; the reverse
 * order would lose the options. Neither step takes a lock on the record, whereas the counter has
 * its own mutex and may be used from several threads.
 */
#include "daemon/daemon_settings.h"

#include "common/daemon_paths.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// Guards generation; each read and write of it below holds this lock.
std::mutex generation_mutex;
uint64_t generation = 1;

// A variable that is set but empty counts as unset, so the callers' defaults apply.
const char* env_non_empty(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The limit counts bytes: text of exactly that length passes unchanged and longer text loses its
// end without an error.
std::string cut(std::string text, size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::string expand(const char* text) {
    char buffer[PATH_TEXT_SIZE];
    path_expand_home(text, buffer, sizeof buffer);
    return buffer;
}

// An option that takes a value, and where its value goes.
struct ValueOption {
    const char* name;
    // A pointer to member lets one loop fill any text field, so a new text option needs a row in
    // the table and a mention in the usage line.
    std::string DaemonSettings::*target;
    bool expand_home;
    size_t limit;
};
const ValueOption value_options[] = {
    {"--api-socket-path", &DaemonSettings::api_socket_path, true, 4095},
    {"--database", &DaemonSettings::user_registry, true, 4095},
    {"--system-database", &DaemonSettings::system_registry, true, 4095},
    {"--bundled-apps-dir", &DaemonSettings::bundled_apps_dir, true, 4095},
    {"--web-root", &DaemonSettings::web_root, true, 4095},
    {"--public-base-url", &DaemonSettings::public_base_url, false, 2047},
    {"--services-dir", &DaemonSettings::services_dir, true, 4095},
    {"--update-public-key", &DaemonSettings::update_public_key, false, 255},
};

} // namespace

// The record is built on the first call, which C++ makes safe between threads. It holds atomics
// and cannot be copied, so callers share it by reference.
DaemonSettings& daemon_settings() {
    static DaemonSettings settings;
    return settings;
}

// Only the explicit override has its home part expanded. For example, real uid 1000 without either
// variable gives "/run/user/1000/quernhavend-api".
std::string path_api_socket() {
    if (const char* set = env_non_empty("QUERNHAVEND_API_SOCKET")) return cut(expand(set), 4095);
    if (geteuid() == 0) return "/run/quernhavend-api";
    if (const char* runtime = env_non_empty("XDG_RUNTIME_DIR"))
        return cut(std::string(runtime) + "/quernhavend-api", 4095);
    return "/run/user/" + std::to_string(getuid()) + "/quernhavend-api";
}

// The registry and socket paths are assigned on every call, while the base URL and the update key
// keep their old value when their variable is unset.
void daemon_settings_from_environment(DaemonSettings& settings) {
    if (const char* url = env_non_empty("QUERN_HAVEN_PUBLIC_BASE_URL"))
        settings.public_base_url = cut(url, 2047);
    if (const char* key = env_non_empty("QUERN_HAVEN_UPDATE_PUBLIC_KEY"))
        settings.update_public_key = cut(key, 255);
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    const char* user = env_non_empty("QUERNHAVEN_REGISTRY");
    settings.user_registry = cut(user ? expand(user) : std::string(home) + "/registry.qrwa", 4095);
    const char* system = env_non_empty("QUERNHAVEN_SYSTEM_REGISTRY");
    settings.system_registry =
        cut(system ? expand(system) : std::string("/var/lib/quernhaven/registry.qrwa"), 4095);
    settings.api_socket_path = path_api_socket();
}

// Options are stored as they are read, so a false return can leave earlier ones applied;
// daemon_run ends on it. When an option is repeated, the last one wins.
bool daemon_settings_parse_options(DaemonSettings& settings, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--stay-alive") == 0) {
            settings.stay_alive = true;
            continue;
        }
        if (std::strcmp(arg, "--container-guest") == 0) {
            settings.container_guest = true;
            continue;
        }
        bool is_manager = std::strcmp(arg, "--service-manager") == 0;
        // This option is accepted and its value consumed, but nothing is stored.
        bool is_ignored = std::strcmp(arg, "--app-base-url") == 0;
        const ValueOption* option = nullptr;
        for (const ValueOption& candidate : value_options) {
            if (std::strcmp(arg, candidate.name) == 0) option = &candidate;
        }
        if (!is_manager && !is_ignored && !option) return false;
        if (i + 1 >= argc) return false;
        // The next argument is the value whatever it looks like, and the increment keeps the loop
        // from reading it as an option.
        const char* value = argv[++i];
        if (is_manager) {
            if (std::strcmp(value, "internal") == 0)
                settings.internal_manager = true;
            else if (std::strcmp(value, "system") == 0)
                settings.internal_manager = false;
            else
                return false;
        } else if (option) {
            settings.*(option->target) =
                cut(option->expand_home ? expand(value) : std::string(value), option->limit);
        }
    }
    return true;
}

std::string daemon_usage_line(const char* program) {
    return std::string("Usage: ") + program +
           " [--api-socket-path PATH] [--database PATH] [--system-database PATH]"
           " [--bundled-apps-dir DIR] [--web-root DIR] [--public-base-url URL]"
           " [--service-manager system|internal] [--services-dir DIR]"
           " [--update-public-key KEY] [--stay-alive]"
           " [--container-guest]\n";
}

void api_bump_generation() {
    std::lock_guard<std::mutex> lock(generation_mutex);
    // Unsigned overflow wraps to 0, which is skipped: after 18446744073709551615 comes 1.
    if (++generation == 0) generation = 1;
}

uint64_t api_generation() {
    std::lock_guard<std::mutex> lock(generation_mutex);
    return generation;
}

void api_generation_set(uint64_t value) {
    std::lock_guard<std::mutex> lock(generation_mutex);
    generation = value;
}

void daemon_endpoints_changed() {
    // The flag is set before the bump, so a thread that sees the new generation also finds the
    // flag already set.
    daemon_settings().endpoints_changed.store(true);
    api_bump_generation();
}
