// Starting managed services for real: the daemon's own binary as the second stage and a probe
// program as the service, which reports the environment, working folder and descriptors it got.
#include "daemon/service_launch.h"

#include "daemon/service_unit_load.h"
#include "tests/common/temp_folder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One "fd" line of the probe's report. The kind and state words are reduced to `listening`, and
// `path` stays empty when the line carries no fourth word.
struct ProbeFd {
    int fd;
    bool listening;
    std::string path;
};

// What read_report gathers from one run. `pid` stays -1 when no "pid" line was read, `env` keeps
// the order of the report so that tests can compare positions, and `fds` is sorted by number.
struct ProbeReport {
    long pid = -1;
    std::string cwd;
    std::vector<std::string> env;
    std::vector<ProbeFd> fds;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller
// cannot tell the two apart.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sorts each line into a field by its prefix and ignores lines with another prefix. Without a
// report file the result is a default ProbeReport, which then fails the callers' comparisons
// instead of stopping here.
ProbeReport read_report(const std::string& path) {
    ProbeReport report;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("pid ", 0) == 0) report.pid = std::atol(line.c_str() + 4);
        if (line.rfind("cwd ", 0) == 0) report.cwd = line.substr(4);
        if (line.rfind("env ", 0) == 0) report.env.push_back(line.substr(4));
        if (line.rfind("fd ", 0) == 0) {
            std::istringstream words(line.substr(3));
            ProbeFd fd{-1, false, ""};
            std::string kind, state;
            // For example "3 socket listening /tmp/t/sock/api" gives descriptor 3, listening, with
            // that path. Extraction stops at white space, so a path with a space in it would be
            // cut short.
            words >> fd.fd >> kind >> state >> fd.path;
            fd.listening = kind == "socket" && state == "listening";
            report.fds.push_back(fd);
        }
    }
    // expect_handed_over compares by position, so entry i has to be the i-th lowest descriptor
    // whatever order the probe listed them in.
    std::sort(report.fds.begin(), report.fds.end(),
              [](const ProbeFd& a, const ProbeFd& b) { return a.fd < b.fd; });
    return report;
}

// Every value the service got for the name, in order.
std::vector<std::string> values_of(const ProbeReport& report, const std::string& name) {
    // Collecting all matches lets a test notice a name that was passed twice, which getenv would
    // hide. The "=" in the prefix keeps QUERNHAVEN_APP_ORIGIN from matching
    // QUERNHAVEN_APP_ORIGINS.
    std::vector<std::string> values;
    for (const std::string& entry : report.env)
        if (entry.rfind(name + "=", 0) == 0) values.push_back(entry.substr(name.size() + 1));
    return values;
}

// Waits for this one child only; the exit code, 128 + signal, or -1 after 10 s.
int wait_child(pid_t pid) {
    // Up to 1000 polls, 10 ms apart. WNOHANG keeps a hanging service from blocking the whole test
    // run.
    for (int waited = 0; waited < 10000; waited += 10) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        // An exit with 127 returns 127, while a child killed by SIGKILL (9) returns 137.
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // An interrupted call is tried again on the next turn; other errors, such as no such
        // child, end the wait at once.
        if (got < 0 && errno != EINTR) return -1;
        usleep(10000);
    }
    // The child must not outlive the test. SIGKILL cannot be caught, so the blocking waitpid that
    // follows ends and leaves no zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The daemon keeps every descriptor close-on-exec; the test process stands in for it, so
// whatever its own runner left open is made so too.
void mark_all_close_on_exec() {
    DIR* folder = opendir("/proc/self/fd");
    // ASSERT leaves only this helper, not the SetUp that called it, so a failure is recorded there
    // without returning from SetUp.
    ASSERT_NE(folder, nullptr);
    while (dirent* entry = readdir(folder)) {
        int fd = std::atoi(entry->d_name);
        // Descriptors 0 to 2 keep their flags because the service needs them as its standard
        // streams. Only a flag changes and nothing is closed, so the folder listing stays valid
        // while it is being read.
        if (entry->d_name[0] != '.' && fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(folder);
}

// Sets daemon-side variables for one case and puts the old values back afterwards.
struct EnvGuard {
    // One entry for each call of set, in call order. nullopt means the variable did not exist,
    // which is different from an empty value and is restored by unsetting it.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // A null `value` removes the variable. The old text is copied before the change, because the
    // pointer from getenv may no longer be valid after setenv or unsetenv.
    void set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    // Going backwards matters when one name was set twice. With A=1, then set to 2 and 3, the
    // saved values are 1 and 2; restoring 2 first and 1 last ends with the original.
    ~EnvGuard() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
};

// Environment hook for the launch. `user` must point to a std::string, which receives the
// identifier the hook was called with. The array and its strings are heap allocations that leave
// with the return value and are not freed here.
char** origins_callback(void* user, const char* identifier) {
    auto* seen = static_cast<std::string*>(user);
    *seen = identifier;
    // Four slots for three entries: calloc zeroes the last one, and that null pointer ends the
    // list.
    char** array = static_cast<char**>(std::calloc(4, sizeof(char*)));
    array[0] = strdup("QUERNHAVEN_APP_ORIGINS=http://a.example");
    array[1] = strdup("QUERNHAVEN_APP_ORIGIN=http://a.example");
    array[2] = strdup("QH_MARK=from-callback"); // the unit's own value wins
    return array;
}

// GoogleTest builds a new fixture for each TEST_F, so every test gets its own folder, report, log
// and launch settings. The rows of the environment table share one fixture, which is why that test
// resets these itself.
class ServiceLaunchTest : public ::testing::Test {
  public: // the case table below reaches into the fixture
    // Must stay above `report` and `log`: members are initialised in declaration order and both
    // take their paths from it.
    TempFolder temp;
    std::string report = temp.file("report");
    // Neither "logs" nor "deep" exists at first, so a start with this path also has to create the
    // folders.
    std::string log = temp.file("logs/deep/service.log");
    std::string callback_saw;
    ServiceLaunch launch;

    void SetUp() override {
        mark_all_close_on_exec();
        launch.launcher_path = QH_DAEMON_PROGRAM;
    }

    // The probe takes the report path first and its exit status, as text, second; a test may
    // append a third argument for a mode. The environment policy is left at its default, which the
    // "clean" rows of the table rely on.
    ServiceUnit probe_unit(const char* status = "0") {
        ServiceUnit unit;
        unit.identifier = "probe";
        unit.executable = QH_LAUNCH_PROBE;
        unit.arguments = {report, status};
        return unit;
    }

    // Starts the unit and waits for it; -1 when it could not start (message in `message`).
    int run(const ServiceUnit& unit) {
        char message[SVCMGR_MESSAGE_SIZE];
        pid_t pid = svcmgr_spawn_service(launch, unit, message);
        EXPECT_GT(pid, 0) << message;
        // Kept so that a test can compare it with the process id the probe reports. A second run
        // overwrites it.
        started = pid;
        // -1 can also come from wait_child, after its time limit or a failed wait.
        return pid > 0 ? wait_child(pid) : -1;
    }
    pid_t started = -1;
};

// One row of the table. `prepare` runs before the start and `check` after the service has ended.
// Both are plain function pointers, so their lambdas cannot capture and reach state only through
// the parameters.
struct EnvCase {
    const char* what;
    void (*prepare)(ServiceLaunchTest& test, ServiceUnit& unit, EnvGuard& env);
    int status;
    void (*check)(ServiceLaunchTest& test, const ProbeReport& report, const std::string& log);
};

std::string listen_pid_entry(const ProbeReport& report) {
    return "LISTEN_PID=" + std::to_string(report.pid);
}

// clang-format off
const EnvCase env_cases[] = {
    {"clean passes PATH, the named variable and the unit's entries only",
     [](ServiceLaunchTest&, ServiceUnit& unit, EnvGuard& env) {
         env.set("HOME", "/home/probe");
         env.set("QH_DAEMON_ONLY", "secret");
         // The second name is set nowhere; it must produce no entry at all, not an empty one.
         // QH_DAEMON_ONLY is set but not listed here, so it must be missing too.
         unit.pass_environment = {"HOME", "QH_NOT_SET_ANYWHERE"};
         unit.environment = {"FOO=bar"};
     }, 0,
     [](ServiceLaunchTest&, const ProbeReport& report, const std::string&) {
         const char* path = std::getenv("PATH");
         std::vector<std::string> want = {
             std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
             "HOME=/home/probe", "FOO=bar", listen_pid_entry(report)};
         // Comparing the whole list checks the order and also that nothing else slipped in.
         EXPECT_EQ(report.env, want);
     }},
    {"clean with PATH from the unit",
     [](ServiceLaunchTest&, ServiceUnit& unit, EnvGuard&) {
         unit.environment = {"PATH=/opt/probe/bin"};
     }, 0,
     [](ServiceLaunchTest&, const ProbeReport& report, const std::string&) {
         std::vector<std::string> want = {"PATH=/opt/probe/bin", listen_pid_entry(report)};
         EXPECT_EQ(report.env, want);
     }},
    {"clean without a daemon PATH takes the default",
     [](ServiceLaunchTest&, ServiceUnit&, EnvGuard& env) { env.set("PATH", nullptr); }, 0,
     [](ServiceLaunchTest&, const ProbeReport& report, const std::string&) {
         std::vector<std::string> want = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                          listen_pid_entry(report)};
         EXPECT_EQ(report.env, want);
     }},
    {"inherit never passes the daemon's LISTEN_* and sets the launch's own values",
     [](ServiceLaunchTest& test, ServiceUnit& unit, EnvGuard& env) {
         env.set("LISTEN_FDS", "5");
         env.set("LISTEN_FDNAMES", "api");
         env.set("LISTEN_PID", "1");
         env.set("QUERNHAVEND_API_SOCKET", "/old/api");
         // QH_MARK comes from three places: the daemon here, the callback, and the unit below.
         // Only the unit's value may arrive.
         env.set("QH_MARK", "from-daemon");
         env.set("QH_INHERITED", "yes");
         unit.environment_policy = ServiceEnvPolicy::Inherit;
         unit.environment = {"QH_MARK=from-unit"};
         test.launch.api_socket_path = "/run/probe-api";
         test.launch.environment = origins_callback;
         test.launch.environment_user = &test.callback_saw;
     }, 0,
     [](ServiceLaunchTest& test, const ProbeReport& report, const std::string&) {
         EXPECT_EQ(test.callback_saw, "probe");
         EXPECT_TRUE(values_of(report, "LISTEN_FDS").empty());
         EXPECT_TRUE(values_of(report, "LISTEN_FDNAMES").empty());
         EXPECT_EQ(values_of(report, "LISTEN_PID"), std::vector<std::string>{
             std::to_string(report.pid)});
         EXPECT_EQ(values_of(report, "QH_INHERITED"), std::vector<std::string>{"yes"});
         // Guards the `end() - 5` below, which would be undefined on a shorter list.
         ASSERT_GE(report.env.size(), 5u);
         // Only the tail is compared, because under Inherit the entries before it depend on the
         // environment the tests were started in.
         std::vector<std::string> tail(report.env.end() - 5, report.env.end());
         std::vector<std::string> want = {
             "QUERNHAVEND_API_SOCKET=/run/probe-api",
             "QUERNHAVEN_APP_ORIGINS=http://a.example", "QUERNHAVEN_APP_ORIGIN=http://a.example",
             "QH_MARK=from-unit", listen_pid_entry(report)};
         EXPECT_EQ(tail, want);
         // The tail alone would not reveal a second, inherited copy further up, hence the counts.
         EXPECT_EQ(values_of(report, "QH_MARK").size(), 1u);
         EXPECT_EQ(values_of(report, "QUERNHAVEND_API_SOCKET").size(), 1u);
     }},
    {"the working folder is entered and QUERNSERVICE_CHDIR never reaches the service",
     [](ServiceLaunchTest& test, ServiceUnit& unit, EnvGuard& env) {
         env.set("QUERNSERVICE_CHDIR", "/");
         unit.environment_policy = ServiceEnvPolicy::Inherit;
         unit.working_directory = test.temp.path.string();
     }, 0,
     [](ServiceLaunchTest& test, const ProbeReport& report, const std::string&) {
         EXPECT_EQ(report.cwd, test.temp.path.string());
         EXPECT_TRUE(values_of(report, "QUERNSERVICE_CHDIR").empty());
     }},
    {"the launcher's own names are never taken from the daemon or the unit",
     [](ServiceLaunchTest&, ServiceUnit& unit, EnvGuard& env) {
         // The folder does not exist, so entering it would end the launch with 126, as in the
         // missing WorkingDirectory row. The expected status 0 therefore shows the value was not
         // used.
         env.set("QUERNSERVICE_CHDIR", "/no/such/folder");
         unit.environment_policy = ServiceEnvPolicy::Inherit;
         unit.environment = {"LISTEN_FDS=9", "QUERNSERVICE_CHDIR=/no/such/folder"};
     }, 0,
     [](ServiceLaunchTest&, const ProbeReport& report, const std::string&) {
         EXPECT_TRUE(values_of(report, "LISTEN_FDS").empty());
         EXPECT_TRUE(values_of(report, "QUERNSERVICE_CHDIR").empty());
     }},
    {"a missing Executable ends with 127",
     [](ServiceLaunchTest& test, ServiceUnit& unit, EnvGuard&) {
         // The launcher itself starts, so run gets a process id; the failure shows only as exit
         // status 127 and as a line in the log.
         unit.executable = test.temp.file("missing");
     }, 127,
     [](ServiceLaunchTest& test, const ProbeReport&, const std::string& log) {
         EXPECT_EQ(log, "quernhavend: exec " + test.temp.file("missing") +
                            ": No such file or directory\n");
     }},
    {"a missing WorkingDirectory ends with 126",
     [](ServiceLaunchTest& test, ServiceUnit& unit, EnvGuard&) {
         unit.working_directory = test.temp.file("gone");
     }, 126,
     [](ServiceLaunchTest& test, const ProbeReport&, const std::string& log) {
         EXPECT_EQ(log, "quernhavend: chdir " + test.temp.file("gone") +
                            ": No such file or directory\n");
     }},
    {"a relative Executable ends with 126",
     [](ServiceLaunchTest&, ServiceUnit& unit, EnvGuard&) { unit.executable = "probe"; }, 126,
     [](ServiceLaunchTest&, const ProbeReport&, const std::string& log) {
         EXPECT_EQ(log,
                   "quernhavend: --quernservice-exec requires an absolute executable path\n");
     }},
};
// clang-format on

TEST_F(ServiceLaunchTest, EnvironmentTable) {
    for (const EnvCase& c : env_cases) {
        SCOPED_TRACE(c.what);
        // Rows share the fixture, and the Inherit row leaves a socket path and a callback in
        // `launch` that would otherwise leak into later rows.
        launch = ServiceLaunch{};
        launch.launcher_path = QH_DAEMON_PROGRAM;
        callback_saw.clear();
        // A report left by the previous row would otherwise be read as this row's if the service
        // wrote none. The log is removed because starts append to it.
        std::remove(report.c_str());
        std::remove(log.c_str());
        ServiceUnit unit = probe_unit();
        unit.log_path = log; // the second stage's messages land there too
        {
            // The guard's block ends after the child has exited and before the checks, so `check`
            // sees the test process's own environment again.
            EnvGuard env;
            c.prepare(*this, unit, env);
            EXPECT_EQ(run(unit), c.status);
        }
        // Rows that expect a failure end before the probe runs, so there is no report to read.
        ProbeReport got = c.status == 0 ? read_report(report) : ProbeReport{};
        if (c.status == 0) {
            EXPECT_EQ(got.pid, long(started)); // the service kept the launcher's process id
        }
        c.check(*this, got, read_text(log));
    }
}

// Two runs into one log: seeing all four lines in order shows that the second start appended
// instead of truncating. The mask is fixed because the modes 0644 and 0755 checked below depend on
// it.
TEST_F(ServiceLaunchTest, LogPathAppendsOutputAndErrors) {
    mode_t old_mask = umask(022);
    ServiceUnit unit = probe_unit("3");
    unit.arguments.push_back("say");
    unit.log_path = log;
    EXPECT_EQ(run(unit), 3);
    EXPECT_EQ(run(unit), 3);
    // Put back before the first ASSERT, since an early return would leave the changed mask to
    // later tests.
    umask(old_mask);
    EXPECT_EQ(read_text(log), "probe says out\nprobe says err\nprobe says out\nprobe says err\n");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(temp.file("logs/deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The log reaches the service only as its output: no other copy is left open in it.
    ProbeReport got = read_report(report);
    // The list is sorted, so three distinct descriptors with the third equal to 2 can only be 0, 1
    // and 2.
    ASSERT_EQ(got.fds.size(), 3u);
    EXPECT_EQ(got.fds[2].fd, 2);
}

// "file" is a regular file, so using it as a folder fails. The error comes back through the return
// value and `message`, with no child to wait for.
TEST_F(ServiceLaunchTest, LogPathThatCannotBeCreatedFailsBeforeStart) {
    std::ofstream(temp.file("file")) << "x";
    ServiceUnit unit = probe_unit();
    unit.log_path = temp.file("file/service.log");
    char message[SVCMGR_MESSAGE_SIZE];
    EXPECT_EQ(svcmgr_spawn_service(launch, unit, message), -1);
    EXPECT_STREQ(message, ("mkdir " + temp.file("file") + ": Not a directory").c_str());
}

// Binds one Unix socket per name under the temporary folder, in order.
void add_sockets(ServiceUnit& unit, const TempFolder& temp, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        ServiceSocket socket;
        socket.name = name;
        socket.path = temp.file("sock/" + name);
        std::string error;
        ASSERT_TRUE(svcmgr_bind_socket(socket, error)) << error;
        // Moved, because the socket owns its listening descriptor. The vector's order is the order
        // in which the service must receive them.
        unit.sockets.push_back(std::move(socket));
    }
}

// Checks that socket k of the unit arrived as descriptor 3 + k and that nothing beyond the
// standard streams and these sockets is open.
void expect_handed_over(const ServiceUnit& unit, const ProbeReport& report) {
    size_t count = unit.sockets.size();
    // Stops here on a wrong count, which also keeps the `fd - 3` index below inside the unit's
    // sockets.
    ASSERT_EQ(report.fds.size(), 3 + count);
    for (size_t fd = 0; fd < report.fds.size(); fd++) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        EXPECT_EQ(report.fds[fd].fd, int(fd));
        if (fd < 3) continue;
        EXPECT_TRUE(report.fds[fd].listening);
        EXPECT_EQ(report.fds[fd].path, unit.sockets[fd - 3].path);
    }
    EXPECT_EQ(values_of(report, "LISTEN_FDS"), std::vector<std::string>{std::to_string(count)});
    EXPECT_EQ(values_of(report, "LISTEN_PID"),
              std::vector<std::string>{std::to_string(report.pid)});
}

TEST_F(ServiceLaunchTest, TwoSocketsBecomeDescriptorsThreeAndFour) {
    ServiceUnit unit = probe_unit();
    add_sockets(unit, temp, {"api", "web"});
    ASSERT_EQ(run(unit), 0);
    ProbeReport got = read_report(report);
    EXPECT_EQ(got.pid, long(started));
    expect_handed_over(unit, got);
    EXPECT_EQ(values_of(got, "LISTEN_FDNAMES"), std::vector<std::string>{"api:web"});
}

// A daemon holding many descriptors, with gaps among them, hands over 100 sockets: each copy
// lands wherever there is room, yet descriptor 3 + k is socket k in the service.
TEST_F(ServiceLaunchTest, HundredSocketsKeepTheirOrder) {
    // Opened close-on-exec: these 150 must not show up in the service, where exactly 103
    // descriptors are expected.
    std::vector<UniqueFd> held;
    for (int i = 0; i < 150; i++)
        held.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ServiceUnit unit = probe_unit();
    std::vector<std::string> names;
    std::string joined;
    for (int k = 0; k < 100; k++) {
        names.push_back("s" + std::to_string(k));
        joined += (k ? ":" : "") + names.back();
    }
    add_sockets(unit, temp, names);
    // Done after binding, so the sockets sit above the held descriptors and 50 gaps (0, 3, up to
    // 147) open below them.
    for (size_t i = 0; i < held.size(); i += 3)
        held[i].reset();
    ASSERT_EQ(run(unit), 0);
    ProbeReport got = read_report(report);
    expect_handed_over(unit, got);
    EXPECT_EQ(values_of(got, "LISTEN_FDNAMES"), std::vector<std::string>{joined});
}

// With n sockets the targets are 3 to n + 2, so copies must start at n + 3 or higher, or placing
// one socket could overwrite the copy of another. The floor is never below 64: 61 sockets give 64,
// 62 give 65.
TEST(ServiceLaunchFloor, CopiesStayAboveEveryTarget) {
    EXPECT_EQ(svcmgr_socket_copy_floor(0), 64);
    EXPECT_EQ(svcmgr_socket_copy_floor(61), 64);
    EXPECT_EQ(svcmgr_socket_copy_floor(62), 65);
    EXPECT_EQ(svcmgr_socket_copy_floor(128), 131);
}

// The reset leaves a socket without a descriptor. The start must be refused as a whole instead of
// running the service with one socket fewer.
TEST_F(ServiceLaunchTest, ClosedSocketStopsTheStart) {
    ServiceUnit unit = probe_unit();
    add_sockets(unit, temp, {"api"});
    unit.sockets[0].listen_fd.reset();
    char message[SVCMGR_MESSAGE_SIZE];
    EXPECT_EQ(svcmgr_spawn_service(launch, unit, message), -1);
    EXPECT_STREQ(message, "start probe: Invalid argument");
}

// Unlike a missing service executable, a missing launcher is reported directly to the caller: -1
// and a message, not exit status 127.
TEST_F(ServiceLaunchTest, LauncherThatCannotStartReportsTheSystemError) {
    launch.launcher_path = "/no/such/quernhavend";
    ServiceUnit unit = probe_unit();
    char message[SVCMGR_MESSAGE_SIZE];
    EXPECT_EQ(svcmgr_spawn_service(launch, unit, message), -1);
    EXPECT_STREQ(message, "start probe: No such file or directory");
}

} // namespace
