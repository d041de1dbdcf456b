#include "daemon/daemon_main.h"

#include "common/fd_util.h"
#include "common/registry_store.h"
#include "daemon/api_reactor.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_socket.h"
#include "daemon/quernssh_endpoints.h"
#include "daemon/web_changes.h"
#include "daemon/web_layout.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Stopping must be async-signal-safe and must not close the listening socket (another thread
// could reuse its number, and closing does not wake poll): set the flag and wake the loop.
void handle_stop(int) {
    daemon_settings().stop.store(true);
    api_wake();
}

bool install_signals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handle_stop;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        return false;
    // A peer that hangs up makes writes fail with an error instead of ending the daemon.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int take_socket(DaemonSettings& settings) {
    int fd = daemon_socket_from_activation();
    if (fd >= 0) {
        settings.socket_activated = true;
        return fd;
    }
    return daemon_socket_create(settings.api_socket_path);
}

// The file that is really used: any path names "registry.qrwa" in its folder.
std::string registry_shown(const std::string& path) {
    std::string normalized;
    return registry_path_normalize(path.c_str(), normalized) ? normalized : path;
}

void print_listening(const DaemonSettings& settings) {
    const char* where =
        settings.api_socket_path.empty() ? "(socket activated)" : settings.api_socket_path.c_str();
    std::fprintf(stderr, "quernhavend API listening on %s\n", where);
    std::fprintf(stderr, "Registry database: %s\n", registry_shown(settings.user_registry).c_str());
    if (!settings.system_registry.empty())
        std::fprintf(stderr, "System registry database: %s\n",
                     registry_shown(settings.system_registry).c_str());
}

bool allocate_clients() {
    try {
        api_reactor().clients.reserve(API_MAX_CLIENTS);
        return true;
    } catch (...) {
        return false;
    }
}

// Closes the clients and the socket, removes the file the daemon created; the exit status.
int shut_down(DaemonSettings& settings, bool served_cleanly) {
    api_reactor_close_all();
    if (settings.listen_fd >= 0) close(settings.listen_fd);
    settings.listen_fd = -1;
    if (!settings.socket_activated && !settings.socket_to_remove.empty())
        unlink(settings.socket_to_remove.c_str());
    // The internal service manager's exit status is taken here once it is part of the daemon
    // (an Essential service that failed); then the manager is freed, stopping its services.
    return served_cleanly ? 0 : 1;
}

} // namespace

bool daemon_upgrade_user_registry(const std::string& path, std::string& error) {
    RegistryModel model;
    if (!registry_load(model, path.c_str(), true, error)) return false;
    return registry_close(model, model.needs_upgrade != 0, error);
}

int daemon_run(int argc, char** argv, ContainerRequestHook hook) {
    DaemonSettings& settings = daemon_settings();
    daemon_settings_from_environment(settings);
    if (!daemon_settings_parse_options(settings, argc, argv)) {
        std::fputs(daemon_usage_line(argc > 0 ? argv[0] : "quernhavend").c_str(), stderr);
        return 2;
    }
    registry_set_paths(settings.user_registry.c_str(), settings.system_registry.c_str());
    std::string error;
    if (!daemon_upgrade_user_registry(settings.user_registry, error)) {
        std::fprintf(stderr, "Failed to upgrade Quern Haven registry: %s\n",
                     error.empty() ? "unknown error" : error.c_str());
        return 1;
    }
    if (settings.internal_manager) {
        if (settings.services_dir.empty()) settings.services_dir = "/var/lib/quernhaven/services";
        // The internal service manager is created here (services folder, own executable, API
        // socket path, change callback daemon_endpoints_changed); it implies stay-alive. Its
        // services start at once, so the activation variables must be cleared and a handed-over
        // descriptor made close-on-exec before then, or the first services inherit both.
        std::fputs("Could not start internal service manager: the internal service manager is "
                   "not available\n",
                   stderr);
        return 1;
    }
    if (!api_wake_pipe_create() || !install_signals()) {
        std::perror("signal");
        return 1;
    }
    if (!settings.container_guest) container_request_hook = hook;
    int fd = take_socket(settings);
    if (fd < 0) return 1;
    if (!settings.api_socket_path.empty()) settings.socket_to_remove = settings.api_socket_path;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    settings.listen_fd = fd;
    print_listening(settings);
    // In system mode the systemd unit watcher thread starts here, once per process.
    if (!allocate_clients()) {
        std::fputs("failed to allocate API reactor clients\n", stderr);
        return shut_down(settings, false);
    }
    api_reactor().last_interest = api_now_ms();
    layout_convert_at_start();
    api_longpoll_hooks = &web_change_hooks;
    sshpub_endpoints_publish_host();
    fd_set_nonblocking(fd, true);
    // From here on this thread is the reactor: a writer must not wait for a lock file that any
    // local user may hold. The start-up upgrade above still waits: nothing is served yet, and
    // failing the start because someone holds the lock would be worse than a late start.
    registry_lock_wait_bounded(true, &settings.stop);
    bool clean = api_reactor_run(fd);
    registry_lock_wait_bounded(false, nullptr);
    return shut_down(settings, clean);
}

// The container engine's request entry is installed here once it is part of the daemon.
int daemon_main(int argc, char** argv) {
    return daemon_run(argc, argv, nullptr);
}
