#include "daemon/daemon_main.h"

#include "common/daemon_paths.h"
#include "common/fd_util.h"
#include "common/registry_store.h"
#include "daemon/api_reactor.h"
#include "daemon/api_worker.h"
#include "daemon/app_origins.h"
#include "daemon/container_engine.h"
#include "daemon/container_engine_jobs.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_socket.h"
#include "daemon/quernssh_endpoints.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_units.h"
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

// The handed-over socket is taken before any service starts: its variables leave the
// environment and the descriptor becomes close-on-exec, so no service inherits either.
int take_activation_socket() {
    int fd = daemon_socket_from_activation();
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int take_socket(DaemonSettings& settings, int activated_fd) {
    int fd = activated_fd;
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
    systemd_watch_stop();
    api_reactor_close_all();
    if (settings.listen_fd >= 0) close(settings.listen_fd);
    settings.listen_fd = -1;
    if (!settings.socket_activated && !settings.socket_to_remove.empty())
        unlink(settings.socket_to_remove.c_str());
    // An app install or removal still running uses the manager: it gets time to end first.
    api_daemon_requests_wait(30000);
    // An Essential service that ended sets the status; freeing the manager stops the others.
    int status = svcmgr_exit_status(settings.service_manager);
    svcmgr_free(settings.service_manager);
    settings.service_manager = nullptr;
    // A container request still being worked on gets a moment to end before the exit, and a
    // running build its rollback (a build cut off here is recovered at the next start).
    daemon_container_jobs_wait(30000);
    api_workers_wait(3000);
    if (status != 0) return status;
    return served_cleanly ? 0 : 1;
}

// Runs with the manager's lock held: only flags and a pipe byte, never a call back into it.
void service_changed(void*, const char*) {
    daemon_endpoints_changed();
    api_wake(); // an Essential service may have ended: the loop checks at once
}

bool start_service_manager(DaemonSettings& settings) {
    if (settings.services_dir.empty()) settings.services_dir = "/var/lib/quernhaven/services";
    char launcher[4096];
    if (!path_self_exe(launcher, sizeof launcher)) {
        std::fputs("Could not resolve quernhavend executable path.\n", stderr);
        return false;
    }
    ServiceManagerConfig config;
    config.services_directory = settings.services_dir.c_str();
    config.launcher_path = launcher;
    config.api_socket_path = settings.api_socket_path.c_str();
    config.state_changed = service_changed;
    // App origins: the environment of every service, and the address a NeedsAddress one waits
    // for.
    config.environment = app_origins_environment;
    config.address = app_origins_address;
    char error[1024] = {};
    settings.service_manager = svcmgr_start(config, error, sizeof error);
    if (settings.service_manager == nullptr) {
        std::fprintf(stderr, "Could not start internal service manager: %s\n", error);
        return false;
    }
    settings.stay_alive = true;
    return true;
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
    // The reactor's wake pipe exists before any service can report a change.
    int activated_fd = take_activation_socket();
    // Signals come first too: a SIGTERM during the start still stops the services it started.
    if (!api_wake_pipe_create() || !install_signals()) {
        std::perror("signal");
        return 1;
    }
    if (settings.internal_manager && !start_service_manager(settings)) return 1;
    if (!settings.container_guest) container_request_hook = hook;
    int fd = take_socket(settings, activated_fd);
    if (fd < 0) {
        svcmgr_free(settings.service_manager);
        settings.service_manager = nullptr;
        return 1;
    }
    if (!settings.api_socket_path.empty()) settings.socket_to_remove = settings.api_socket_path;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    settings.listen_fd = fd;
    print_listening(settings);
    // In system mode the unit watcher starts once; if it cannot, statuses come from polling.
    if (!settings.internal_manager) systemd_watch_start();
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
    return daemon_run(argc, argv, daemon_container_request);
}
