// What the bridge tests share: the test user with a fresh home and its allowlist, the real
// bridge program run as that user, real echo servers, and private mount namespaces for the
// system folders.
#pragma once

#include "tests/bridge/bridge_driver.h"
#include "tests/support/test_user_posix.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

using ProgramResult = ChildResult;

struct BridgeFixture {
    TestUser user;
    TestHome home;
    std::string allowlist; // the user's allowlist path
    std::string socket;    // an echo socket in the user's runtime folder
};

// False with a reason when there is no usable test user.
bool fixture_create(BridgeFixture& fixture, std::string& reason);

// Writes a file with that owner and mode (creating its folders); false on failure.
bool write_owned_file(const std::string& path, const std::string& text, uid_t uid, gid_t gid,
                      mode_t mode);
// Creates a Unix socket file (bound, not listening) owned by uid.
bool make_socket_file(const std::string& path, uid_t uid, gid_t gid);

// Runs a program to its end as `who` with the environment; stdin is closed at once.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const ChildIdentity& who, int timeout_ms = 20000);

ChildIdentity as_user(const TestUser& user);
// The fixture user's environment (HOME, XDG folders in the fixture's home).
std::vector<std::string> user_environment(const BridgeFixture& fixture);

// Starts the echo server at `path` as the user and waits until it listens; `options` as the
// server takes them ("--no-accept", "--accept-after MS").
bool echo_start(ChildProcess& server, const std::string& path, const ChildIdentity& who,
                std::string& reason, const std::vector<std::string>& options = {});
void echo_stop(ChildProcess& server);

// The bridge in bridge mode on `path`, as the user, with its hello frame read. With a
// launcher (such as `docker exec -i NAME`), `program` runs it with the launcher's arguments
// followed by the bridge's path inside.
struct RunningBridge {
    ChildProcess child;
    BridgeHost host;
    RunningBridge() = default;
    RunningBridge(const RunningBridge&) = delete;
    RunningBridge& operator=(const RunningBridge&) = delete;
    ~RunningBridge();
};
bool bridge_start(RunningBridge& bridge, const std::string& program, const std::string& path,
                  const std::vector<std::string>& env, const ChildIdentity& who,
                  std::string& reason, const std::vector<std::string>& launcher = {});
// Closes the bridge's input and waits for its exit status.
int bridge_finish(RunningBridge& bridge, int timeout_ms = 10000);

// Runs `body` in a forked child inside a private mount namespace with empty tmpfs folders over
// /etc and /run. What the body returns is handed back; "" when the namespace could not be made
// (reason set).
std::string in_private_mounts(const std::function<std::string()>& body, std::string& reason);
