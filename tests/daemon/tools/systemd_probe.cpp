// The daemon's systemd and privileged-command modules in a small program, so tests can run
// them as the test user against real peers (a systemd user manager, sudo):
//   wait-serve SOCKET REGISTRY COMMAND [PASSWORD]  listen on SOCKET, run COMMAND through the
//       privileged runner on this (the reactor's) thread, print "runner STATUS OK" and the
//       output on one line, then run the reactor until SIGTERM so waiting requests finish.
//   ops UNIT watch|poll  start, stop, restart, stop UNIT of the user scope; after each, wait
//       for its status word (watch: the watcher alone fills the table; poll: queries poll);
//       prints "OP STATE MS" per step, exits 1 when a state did not arrive in time.
//   status UNIT...  one status word of the user scope per line.
//   dump OUT ARG  writes QH_QUOTED, a line "--" and ARG to OUT.
//   op SCOPE UNIT OPERATION [PASSWORD]  systemd_unit_operation; prints "ok|failed FLAG TEXT".
//   script PATH [PASSWORD]  priv_run_script; the same line.
//   install-root DAEMON [PASSWORD]  installs root support with DAEMON as the system daemon.
#include "common/registry_store.h"
#include "daemon/api_reactor.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"
#include "daemon/root_support.h"
#include "daemon/systemd_units.h"
#include "daemon/web_changes.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

void on_term(int) {
    daemon_settings().stop.store(true);
    api_wake();
}

int listen_on(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    unlink(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0)
        return -1;
    return fd;
}

int wait_serve(int argc, char** argv) {
    if (argc < 5) return 2;
    DaemonSettings& settings = daemon_settings();
    settings.user_registry = argv[3];
    settings.api_socket_path = argv[2];
    registry_set_paths(argv[3], "");
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_term);
    // Started through nsenter, whose end a test sees: this serving probe ends with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 1;
    api_reactor().clients.reserve(API_MAX_CLIENTS);
    api_wake_pipe_create();
    api_longpoll_hooks = &web_change_hooks;
    settings.listen_fd = listen_on(argv[2]);
    if (settings.listen_fd < 0) return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    static char output[65536];
    int status = -1;
    bool ok =
        priv_run_command(argv[4], argc > 5 ? argv[5] : nullptr, output, sizeof output, &status);
    for (char* p = output; *p; p++) {
        if (*p == '\n') *p = ' ';
    }
    std::printf("runner %d %d %s\n", status, ok ? 1 : 0, output);
    std::fflush(stdout);
    return api_reactor_run(settings.listen_fd) ? 0 : 1;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until the unit's status word is the wanted one; the milliseconds it took, or -1. With
// a live watch the status query never polls: the watcher alone brings the new state.
int64_t wait_status(const char* unit, const char* want, int64_t limit) {
    int64_t begin = now_ms();
    char word[SYSTEMD_STATE_SIZE];
    while (now_ms() - begin <= limit) {
        systemd_unit_status(unit, "user", word);
        if (std::strcmp(word, want) == 0) return now_ms() - begin;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int ops(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* unit = argv[2];
    bool watch = std::strcmp(argv[3], "watch") == 0;
    systemd_watch_start();
    for (int i = 0; i < 500; i++) {
        if (watch ? systemd_watch_is_live("user") : systemd_watch_unavailable()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool live = systemd_watch_is_live("user");
    std::printf("watch %s\n", live ? "live" : "unavailable");
    if (live != watch) return 1;
    // The watcher reports within a second; polling refreshes every 1.5 s at most.
    int64_t limit = watch ? 1000 : 1500 + 500;
    struct Step {
        const char* operation;
        const char* state;
    } steps[] = {
        {"start", "running"}, {"stop", "stopped"}, {"restart", "running"}, {"stop", "stopped"}};
    int failed = 0;
    for (const Step& step : steps) {
        char output[1024];
        bool needs_password = false;
        if (!systemd_unit_operation(unit, "user", step.operation, nullptr, &needs_password, output,
                                    sizeof output, false)) {
            std::printf("%s failed: %s\n", step.operation, output);
            return 1;
        }
        int64_t took = wait_status(unit, step.state, limit);
        if (watch && !systemd_watch_is_live("user")) took = -1;
        std::printf("%s %s %lld\n", step.operation, step.state, static_cast<long long>(took));
        if (took < 0) failed = 1;
    }
    systemd_watch_stop();
    return failed;
}

int status(int argc, char** argv) {
    for (int i = 2; i < argc; i++) {
        char word[SYSTEMD_STATE_SIZE];
        systemd_unit_status(argv[i], "user", word);
        std::printf("%s\n", word);
    }
    return 0;
}

int dump(int argc, char** argv) {
    if (argc < 4) return 2;
    FILE* out = std::fopen(argv[2], "w");
    if (!out) return 1;
    const char* quoted = std::getenv("QH_QUOTED");
    std::fprintf(out, "%s\n--\n%s", quoted ? quoted : "(unset)", argv[3]);
    return std::fclose(out) == 0 ? 0 : 1;
}

int report(bool ok, bool flag, const char* text) {
    std::printf("%s %d %s\n", ok ? "ok" : "failed", flag ? 1 : 0, text);
    return ok ? 0 : 1;
}

int op(int argc, char** argv) {
    if (argc < 5) return 2;
    char output[4096];
    bool flag = false;
    bool ok = systemd_unit_operation(argv[3], argv[2], argv[4], argc > 5 ? argv[5] : nullptr, &flag,
                                     output, sizeof output, false);
    return report(ok, flag, output);
}

int script(int argc, char** argv) {
    if (argc < 3) return 2;
    char message[PRIV_MESSAGE_SIZE];
    bool flag = false;
    bool ok =
        priv_run_script(argv[2], argc > 3 ? argv[3] : nullptr, &flag, message, sizeof message);
    return report(ok, flag, message);
}

int install_root(int argc, char** argv) {
    if (argc < 3) return 2;
    char message[PRIV_MESSAGE_SIZE];
    bool flag = false;
    bool ok = priv_install_root_support_from(argv[2], argc > 3 ? argv[3] : nullptr, &flag, message,
                                             sizeof message);
    return report(ok, flag, message);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "wait-serve") return wait_serve(argc, argv);
    if (mode == "ops") return ops(argc, argv);
    if (mode == "status") return status(argc, argv);
    if (mode == "dump") return dump(argc, argv);
    if (mode == "op") return op(argc, argv);
    if (mode == "script") return script(argc, argv);
    if (mode == "install-root") return install_root(argc, argv);
    return 2;
}
