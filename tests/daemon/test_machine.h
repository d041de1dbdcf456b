// The booted test machine (QH_NSPAWN_*) and the test user's real daemon inside it, its home in
// the folder shared with this machine, so that its API socket is reachable from here too.
#pragma once

#include "tests/daemon/daemon_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace test_machine {

namespace fs = std::filesystem;

// Wraps text as one single-quoted shell word. An embedded quote closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. Empty text gives '' and so still counts as
// an argument.
inline std::string word(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct TestMachine {
    std::string pid, share, password, user, skip;
    TestMachine() {
        const char* p = std::getenv("QH_NSPAWN_MACHINE_PID");
        const char* s = std::getenv("QH_NSPAWN_SHARE");
        const char* w = std::getenv("QH_NSPAWN_PASSWORD");
        const char* u = std::getenv("QH_TEST_USER");
        const char* why = std::getenv("QH_NSPAWN_SKIP");
        // Root is needed as well as the four variables: run() enters another process's namespaces
        // and start() changes file owners.
        if (!p || !s || !w || !u || geteuid() != 0)
            skip = why ? why : "no test machine (the test command boots one as root)";
        else
            pid = p, share = s, password = w, user = u;
    }
    // A shell command inside the machine, as root or (with a home) as the test user; its output
    // and standard error.
    std::string run(const std::string& command, const std::string& home = "") const {
        // -a enters all namespaces of the target process, so paths in the command are the
        // machine's own.
        std::string line = "/usr/bin/nsenter -t " + pid + " -a -- ";
        // env -i empties the environment, so the user's command starts with HOME and PATH alone;
        // anything else has to be set inside the command, as start() does.
        if (!home.empty())
            line += "setpriv --reuid=" + word(user) + " --regid=" + word(user) +
                    " --init-groups env -i HOME=" + word(home) +
                    " PATH=/usr/sbin:/usr/bin:/sbin:/bin ";
        // Two shells read this line: popen's shell removes the quotes added here, then the inner
        // sh parses the command. Callers therefore still quote their own arguments with word().
        line += "sh -c " + word(command) + " 2>&1";
        std::string out;
        FILE* pipe = popen(line.c_str(), "r");
        char chunk[512];
        size_t n;
        // The exit status is dropped and a failed popen gives an empty string, so callers can
        // judge only by the output.
        while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        if (pipe) pclose(pipe);
        return out;
    }
    bool exists(const std::string& path) const {
        return run("test -e " + word(path) + " && echo yes") == "yes\n";
    }
};

// Declares m in the calling scope, and GTEST_SKIP returns from the enclosing function, so this
// belongs at the top level of a test body.
#define REQUIRE_TEST_MACHINE(m)                                                                    \
    test_machine::TestMachine m;                                                                   \
    if (!m.skip.empty()) GTEST_SKIP() << m.skip

// The test user's daemon in the machine, with its own home in the shared folder.
struct MachineDaemon {
    // Held by reference: the machine must outlive this object, whose destructor still runs a
    // command in it.
    const TestMachine& m;
    std::string folder, home, runtime, socket;
    explicit MachineDaemon(const TestMachine& machine) : m(machine) {
        char pattern[] = "/case-XXXXXX";
        std::string path = m.share + pattern;
        std::vector<char> buffer(path.begin(), path.end());
        // mkdtemp replaces the X characters in place and needs a writable, null-terminated buffer.
        buffer.push_back(0);
        if (mkdtemp(buffer.data())) folder = buffer.data();
        home = folder + "/home";
        runtime = home + "/run";
        socket = runtime + "/api";
        fs::create_directories(runtime);
        fs::create_directories(home + "/.local/state/quernhaven/bin");
        fs::copy_file(QH_QUERNCTL_PROGRAM, home + "/.local/state/quernhaven/bin/quernctl");
        chmod(runtime.c_str(), 0700);
    }
    ~MachineDaemon() {
        // The daemon is signalled before its folder goes, because the process id is read from a
        // file there.
        m.run("kill $(cat " + word(home + "/daemon.pid") + ") 2>/dev/null");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    bool start() {
        // The constructor made the tree as root; the user must own it before the next command
        // writes its log and pid file there.
        m.run("chown -R " + word(m.user) + ": " + word(folder));
        // The daemon's output goes to a file because a background process holding the pipe would
        // keep run() reading until it exits.
        m.run("XDG_RUNTIME_DIR=" + word(runtime) + " QUERNHAVEND_API_SOCKET=" + word(socket) +
                  " nohup " + word(QH_DAEMON_PROGRAM) + " >" + word(home + "/daemon.log") +
                  " 2>&1 & echo $! >" + word(home + "/daemon.pid"),
              home);
        return wait_for_socket(socket, 20000);
    }
    std::string log() const { return m.run("cat " + word(home + "/daemon.log")); }
    // quernctl bundled-app ACTION, the password on its standard input.
    std::string bundled(const std::string& action, const std::string& stage) {
        // The action is inserted unquoted, unlike the other values, so the shell would split one
        // that contains spaces.
        std::string command =
            "printf '%s\\n' " + word(m.password) + " | QUERNHAVEND_API_SOCKET=" + word(socket) +
            " " + word(home + "/.local/state/quernhaven/bin/quernctl") + " bundled-app " + action +
            " --backend org.quernhaven.Gauge --scope system --sudo-password-stdin";
        if (!stage.empty()) command += " --stage-root " + word(stage);
        return m.run(command, home);
    }
};

} // namespace test_machine
