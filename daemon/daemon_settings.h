// The daemon's process-wide settings, read from the environment and the command line once at
// start-up, and the change generation that every registry, resource and app change bumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct ServiceManager; // the internal service manager, when chosen

struct DaemonSettings {
    std::string user_registry;    // at most 4095 bytes
    std::string system_registry;  // empty: the system registry is off
    std::string api_socket_path;  // the path listened on (or reported when socket-activated)
    std::string socket_to_remove; // removed at exit only when the daemon created the socket
    std::string public_base_url;  // at most 2047 bytes
    // Base64 of the Ed25519 key that signs downloaded product installers; empty refuses them.
    std::string update_public_key;
    std::string bundled_apps_dir;
    std::string web_root;
    std::string services_dir;
    bool stay_alive = false;
    bool container_guest = false;
    bool internal_manager = false;
    ServiceManager* service_manager = nullptr;
    bool socket_activated = false;
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> endpoints_changed{false};
};

// The one record of the process.
DaemonSettings& daemon_settings();

// QUERNHAVEND_API_SOCKET when set and not empty; "/run/quernhavend-api" for effective uid 0;
// "$XDG_RUNTIME_DIR/quernhavend-api"; else "/run/user/<real uid>/quernhavend-api".
std::string path_api_socket();

// Step 1 of start-up: the environment variables and the defaults they fall back to.
void daemon_settings_from_environment(DaemonSettings& settings);
// Step 2: the options, which override the environment. False for a usage error (unknown
// argument, missing value, bad --service-manager value).
bool daemon_settings_parse_options(DaemonSettings& settings, int argc, char** argv);
// The usage line for the program name.
std::string daemon_usage_line(const char* program);

// The change generation: starts at 1, never 0.
void api_bump_generation();
uint64_t api_generation();
// For tests of the wrap: set the current value.
void api_generation_set(uint64_t value);

// The internal service manager's change callback: endpoints changed, then a bump.
void daemon_endpoints_changed();
