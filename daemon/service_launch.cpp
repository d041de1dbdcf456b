/*
 * Turns a unit into a running process in two stages. In the daemon, svcmgr_spawn_service builds
 * the arguments, the environment and the descriptor moves, then spawns the daemon's own
 * executable. In the new process, svcmgr_exec_child finishes what needs the child's own process id
 * or folder and executes the service's program. The stages share nothing but the argument list,
 * the environment and the inherited descriptors. Failures of the first stage come back as a
 * message, those of the second as an exit status and a line on standard error.
 */
#include "daemon/service_launch.h"

#include "common/fd_util.h"
#include "common/file_util.h"
#include "common/str_util.h"
#include "common/unique_fd.h"
#include "daemon/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

extern char** environ;

// Passed sockets begin at descriptor 3, right after the standard streams, as the LISTEN_FDS
// convention expects.
enum : int { SOCKET_COPY_FLOOR = 64, FIRST_SOCKET_FD = 3 };
enum : size_t { NAME_MAX_CHARS = 255 };

static constexpr const char* default_path = "/usr/local/bin:/usr/bin:/bin";
static constexpr std::string_view api_socket_name = "QUERNHAVEND_API_SOCKET";
// Carries the working folder from the first stage to the second, which removes it before the
// service's program runs.
static constexpr std::string_view chdir_name = "QUERNSERVICE_CHDIR";

// The format has to take exactly two strings; text that is too long is cut to the buffer.
static void set_message(char (&message)[SVCMGR_MESSAGE_SIZE], const char* format, const char* first,
                        const char* second) {
    std::snprintf(message, SVCMGR_MESSAGE_SIZE, format, first, second);
}

// Environment.

// The text before the first "=" (all of it when there is none).
static std::string_view entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// An entry such as "=x" has an empty name. Callback entries that fail this test are dropped, while
// inherited ones are copied without being compared.
static bool name_is_matchable(std::string_view name) {
    return !name.empty() && name.size() <= NAME_MAX_CHARS;
}

// Names only the launcher sets: a service must see its own sockets and working folder, never
// values left in the daemon's environment or written into a unit.
static bool name_is_launcher_own(std::string_view name) {
    return name == "LISTEN_PID" || name == "LISTEN_FDS" || name == "LISTEN_FDNAMES" ||
           name == chdir_name;
}

static bool names_hold(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Collects one environment. The name lists are views into unit->environment and into extra, so
// neither may change once its names have been taken.
struct EnvPlan {
    const ServiceLaunch* launch;
    const ServiceUnit* unit;
    std::vector<std::string_view> unit_names;
    std::vector<std::string> extra; // the environment callback's entries
    std::vector<std::string_view> extra_names;
    bool api = false;
    std::vector<std::string> out;
};

// A daemon variable gives way to every value the launch sets itself.
static bool daemon_entry_overridden(const EnvPlan& plan, std::string_view name) {
    return name_is_launcher_own(name) || (plan.api && name == api_socket_name) ||
           names_hold(plan.unit_names, name) || names_hold(plan.extra_names, name);
}

// Keeps the callback's entries unless the unit sets the same name or the name belongs to the
// launcher. The unit's names must therefore be collected first.
static void take_callback_entries(EnvPlan& plan) {
    const ServiceLaunch& launch = *plan.launch;
    if (!launch.environment) return;
    char** array = launch.environment(launch.environment_user, plan.unit->identifier.c_str());
    if (!array) return;
    // Frees the strings and the array on every way out, also when a copy below throws.
    struct ArrayOwner {
        char** array;
        ~ArrayOwner() {
            for (char** at = array; *at; at++)
                std::free(*at);
            std::free(array);
        }
    } owner{array};
    for (char** at = array; *at; at++) {
        std::string_view name = entry_name(*at);
        if (!name_is_matchable(name) || names_hold(plan.unit_names, name) ||
            name_is_launcher_own(name))
            continue;
        plan.extra.emplace_back(*at);
    }
    // A separate loop, because growing extra moves its strings, and a short string keeps its text
    // inside the object, so a view taken earlier could dangle.
    for (const std::string& entry : plan.extra)
        plan.extra_names.push_back(entry_name(entry));
}

// Names that the launch sets itself are left out here; otherwise they would appear twice, with the
// daemon's value first, where a lookup usually finds it.
static void add_inherited(EnvPlan& plan) {
    for (char** at = environ; at && *at; at++) {
        std::string_view name = entry_name(*at);
        if (name_is_matchable(name) && daemon_entry_overridden(plan, name)) continue;
        plan.out.emplace_back(*at);
    }
}

static void add_clean(EnvPlan& plan) {
    if (!names_hold(plan.unit_names, "PATH")) {
        const char* path = std::getenv("PATH");
        plan.out.push_back(std::string("PATH=") + (path ? path : default_path));
    }
    // Starting with PATH keeps a PATH in the pass list from being added again. With the list PATH,
    // LANG, LANG and LANG set in the daemon, LANG is added once.
    std::vector<std::string_view> passed{"PATH"};
    for (const std::string& name : plan.unit->pass_environment) {
        if (names_hold(passed, name) || daemon_entry_overridden(plan, name)) continue;
        const char* value = std::getenv(name.c_str());
        // A variable that the daemon does not have stays unset for the service instead of becoming
        // empty.
        if (!value) continue;
        passed.push_back(name);
        plan.out.push_back(name + "=" + value);
    }
}

static void add_launch_entries(EnvPlan& plan) {
    const ServiceUnit& unit = *plan.unit;
    if (plan.api && !names_hold(plan.unit_names, api_socket_name))
        plan.out.push_back(std::string(api_socket_name) + "=" + plan.launch->api_socket_path);
    for (const std::string& entry : plan.extra)
        plan.out.push_back(entry);
    for (const std::string& entry : unit.environment)
        if (!name_is_launcher_own(entry_name(entry))) plan.out.push_back(entry);
    // Two sockets named web and admin give LISTEN_FDS=2 and LISTEN_FDNAMES=web:admin. LISTEN_PID
    // has to wait for the second stage, since the process id is not known yet.
    if (!unit.sockets.empty()) {
        plan.out.push_back("LISTEN_FDS=" + std::to_string(unit.sockets.size()));
        std::string names = "LISTEN_FDNAMES=";
        for (size_t k = 0; k < unit.sockets.size(); k++)
            names += (k ? ":" : "") + unit.sockets[k].name;
        plan.out.push_back(std::move(names));
    }
    if (unit.working_directory)
        plan.out.push_back(std::string(chdir_name) + "=" + *unit.working_directory);
}

// The service's environment in its documented order.
static std::vector<std::string> build_environment(const ServiceLaunch& launch,
                                                  const ServiceUnit& unit) {
    EnvPlan plan{&launch, &unit, {}, {}, {}, false, {}};
    plan.api = launch.api_socket_path && *launch.api_socket_path;
    for (const std::string& entry : unit.environment)
        plan.unit_names.push_back(entry_name(entry));
    take_callback_entries(plan);
    if (unit.environment_policy == ServiceEnvPolicy::Inherit)
        add_inherited(plan);
    else
        add_clean(plan);
    add_launch_entries(plan);
    return std::move(plan.out);
}

// The pointers lead into the given strings, so the vector must stay alive and unchanged until the
// spawn has returned. The closing null is the end mark that argv and envp need.
static std::vector<char*> pointer_array(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Descriptors and output.

int svcmgr_socket_copy_floor(size_t socket_count) {
    // Five sockets take descriptors 3 to 7, so the floor stays 64; seventy take 3 to 72, so it
    // becomes 73.
    size_t above_targets = FIRST_SOCKET_FD + socket_count;
    return int(std::max<size_t>(SOCKET_COPY_FLOOR, above_targets));
}

// Holds what one spawn needs and releases it on success and failure alike. The ready flags keep
// the destructor from destroying an object that was not initialized.
struct SpawnPlan {
    std::vector<UniqueFd> socket_copies; // close-on-exec, above every target descriptor
    UniqueFd log;                        // close-on-exec, above every target descriptor too
    posix_spawn_file_actions_t actions;
    bool actions_ready = false;
    posix_spawnattr_t attributes;
    bool attributes_ready = false;
    ~SpawnPlan() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// The originals may themselves lie among the target numbers, where handing over one socket could
// overwrite another that is still waiting. Reserving first means that storing a fresh copy cannot
// fail and lose it.
static bool copy_sockets(const ServiceUnit& unit, SpawnPlan& plan, int floor) {
    plan.socket_copies.reserve(unit.sockets.size());
    for (const ServiceSocket& socket : unit.sockets) {
        // A socket without a listening descriptor fails the whole start.
        int copy = socket.listen_fd ? fcntl(socket.listen_fd.get(), F_DUPFD_CLOEXEC, floor) : -1;
        if (copy < 0) return false;
        plan.socket_copies.emplace_back(copy);
    }
    return true;
}

static bool open_log(const std::string& path, SpawnPlan& plan, int floor,
                     char (&message)[SVCMGR_MESSAGE_SIZE]) {
    if (path.find('/') != std::string::npos) {
        std::string folder = path_folder_of(path);
        if (!path_mkdir_all(folder.c_str())) {
            set_message(message, "mkdir %s: %s", folder.c_str(), errno_text(errno).c_str());
            return false;
        }
    }
    // Non-blocking, so that a FIFO without a reader fails the start instead of stalling the
    // supervisor with the lock held; the child gets a blocking descriptor.
    UniqueFd fd(open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    // The non-blocking flag belongs to the open file, which the duplicate below and the child's
    // output share, so clearing it once here is enough.
    if (!fd || !fd_set_nonblocking(fd.get(), false)) {
        set_message(message, "open %s: %s", path.c_str(), errno_text(errno).c_str());
        return false;
    }
    // Kept above the socket targets, so that handing a socket over cannot close the log.
    plan.log.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, floor));
    if (!plan.log) {
        set_message(message, "redirect %s: %s", path.c_str(), errno_text(errno).c_str());
        return false;
    }
    return true;
}

// Without a log the child keeps the daemon's standard output and error. The dup2 results are not
// close-on-exec, so they last into the service's program.
static bool plan_log_actions(SpawnPlan& plan) {
    return !plan.log || (posix_spawn_file_actions_adddup2(&plan.actions, plan.log.get(), 1) == 0 &&
                         posix_spawn_file_actions_adddup2(&plan.actions, plan.log.get(), 2) == 0);
}

static bool plan_socket_actions(SpawnPlan& plan) {
    for (size_t k = 0; k < plan.socket_copies.size(); k++) {
        // Socket k lands on 3 + k, the same order as the names in LISTEN_FDNAMES.
        int target = FIRST_SOCKET_FD + int(k);
        if (posix_spawn_file_actions_adddup2(&plan.actions, plan.socket_copies[k].get(), target) !=
            0)
            return false;
    }
    return true;
}

// Signals back at their defaults and a process group of its own, led by the child.
static bool plan_attributes(SpawnPlan& plan) {
    if (!child_spawnattr_init(plan.attributes)) return false;
    plan.attributes_ready = true;
    short flags = 0;
    // The flags are read first because setting them replaces the whole set, which would lose those
    // from child_spawnattr_init. Group 0 means the child's own process id, and the supervisor
    // relies on that when it kills the whole group.
    return posix_spawnattr_getflags(&plan.attributes, &flags) == 0 &&
           posix_spawnattr_setpgroup(&plan.attributes, 0) == 0 &&
           posix_spawnattr_setflags(&plan.attributes, short(flags | POSIX_SPAWN_SETPGROUP)) == 0;
}

static std::vector<std::string> build_arguments(const ServiceLaunch& launch,
                                                const ServiceUnit& unit) {
    std::vector<std::string> arguments{launch.launcher_path, "--quernservice-exec",
                                       unit.executable};
    arguments.insert(arguments.end(), unit.arguments.begin(), unit.arguments.end());
    return arguments;
}

static pid_t spawn_planned(const ServiceLaunch& launch, const ServiceUnit& unit,
                           char (&message)[SVCMGR_MESSAGE_SIZE]) {
    const char* id = unit.identifier.c_str();
    // These strings back argv and envp, so they have to live until posix_spawn returns.
    std::vector<std::string> arguments = build_arguments(launch, unit);
    std::vector<std::string> environment = build_environment(launch, unit);
    std::vector<char*> argv = pointer_array(arguments);
    std::vector<char*> envp = pointer_array(environment);

    SpawnPlan plan;
    int floor = svcmgr_socket_copy_floor(unit.sockets.size());
    if (unit.log_path && !open_log(*unit.log_path, plan, floor, message)) return -1;
    if (posix_spawn_file_actions_init(&plan.actions) != 0) {
        set_message(message, "start %s: %s", id, "out of memory");
        return -1;
    }
    plan.actions_ready = true;
    if (!plan_log_actions(plan)) {
        set_message(message, "redirect %s: %s", unit.log_path->c_str(), errno_text(ENOMEM).c_str());
        return -1;
    }
    // The log goes first: its dup2 targets are 1 and 2, the sockets' are 3 and up.
    if (!copy_sockets(unit, plan, floor) || !plan_socket_actions(plan)) {
        set_message(message, "start %s: %s", id, errno_text(EINVAL).c_str());
        return -1;
    }
    if (!plan_attributes(plan)) {
        set_message(message, "start %s: %s", id, "out of memory");
        return -1;
    }
    pid_t pid = -1;
    // posix_spawn returns the error instead of setting errno. Success here is about the launcher;
    // a service program that cannot be executed shows up later as exit status 126 or 127.
    int failure = posix_spawn(&pid, launch.launcher_path, &plan.actions, &plan.attributes,
                              argv.data(), envp.data());
    if (failure != 0) {
        set_message(message, "start %s: %s", id, errno_text(failure).c_str());
        return -1;
    }
    return pid; // the plan closes the parent's copies of the sockets and the log
}

pid_t svcmgr_spawn_service(const ServiceLaunch& launch, const ServiceUnit& unit,
                           char (&message)[SVCMGR_MESSAGE_SIZE]) {
    message[0] = '\0';
    if (!launch.launcher_path || launch.launcher_path[0] != '/') {
        set_message(message, "start %s: %s", unit.identifier.c_str(), errno_text(EINVAL).c_str());
        return -1;
    }
    try {
        return spawn_planned(launch, unit, message);
    } catch (const std::bad_alloc&) {
        // The plan has been destroyed by the time this runs, so its descriptors are already
        // closed.
        set_message(message, "start %s: %s", unit.identifier.c_str(), "out of memory");
        return -1;
    }
}

// The second stage, in the new process.

int svcmgr_exec_child(int argc, char** argv) {
    if (argc < 3 || argv[2][0] != '/') {
        std::fputs("quernhavend: --quernservice-exec requires an absolute executable path\n",
                   stderr);
        return 126;
    }
    char pid_text[32];
    std::snprintf(pid_text, sizeof pid_text, "%ld", long(getpid()));
    if (setenv("LISTEN_PID", pid_text, 1) != 0) {
        std::fprintf(stderr, "quernhavend: setenv LISTEN_PID: %s\n", std::strerror(errno));
        return 126;
    }
    // The folder is used before the variable is removed, since getenv returns a pointer into the
    // environment. The executable path is absolute, so the change of folder does not affect which
    // program runs.
    if (const char* folder = std::getenv("QUERNSERVICE_CHDIR")) {
        if (chdir(folder) != 0) {
            std::fprintf(stderr, "quernhavend: chdir %s: %s\n", folder, std::strerror(errno));
            return 126;
        }
        unsetenv("QUERNSERVICE_CHDIR");
    }
    // Skipping two words makes the executable the service's own argv[0]: after the mode word,
    // "/bin/x -v" arrives as "/bin/x" and "-v".
    execv(argv[2], argv + 2);
    // Saved at once, because printing the message may change errno.
    int failure = errno;
    std::fprintf(stderr, "quernhavend: exec %s: %s\n", argv[2], std::strerror(failure));
    return failure == ENOENT || failure == ENOTDIR ? 127 : 126;
}
