// Running the daemon as the unprivileged test user and talking raw frames to it.
#pragma once

#include "tests/support/test_user_posix.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

std::string build_path(const std::string& relative); // under QH_BUILD_DIR
std::vector<uint8_t> hex_bytes(const char* hex);

int connect_unix(const std::string& path); // -1 when it fails
bool send_all(int fd, const void* bytes, size_t n);
bool send_frame(int fd, const std::vector<uint8_t>& message);

enum class Reply { answer, closed, timeout };
Reply read_answer(int fd, std::vector<uint8_t>& message, int timeout_ms = 10000);
// Connect, one frame, one answer, close.
Reply exchange(const std::string& socket, const std::vector<uint8_t>& message,
               std::vector<uint8_t>& answer, int timeout_ms = 10000);

// The status and the message text of an answer 100 (or 109: its message).
uint32_t answer_status(const std::vector<uint8_t>& answer);
std::string answer_ref(const std::vector<uint8_t>& answer, size_t at);

struct DaemonProcess {
    pid_t pid = -1;
    std::string log_path;
    int exit_status = -1;
    DaemonProcess() = default;
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    ~DaemonProcess();
    // The exit status (or 128 + signal) within the time, else -1.
    int wait_exit(int timeout_ms);
    bool running();
    std::string log() const;
};

// Forks; the child takes the environment, its standard error goes to `log_path` in the home's
// root, it becomes the user and runs `body` (which execs or _exits).
bool daemon_spawn(DaemonProcess& process, const TestUser& user, const TestHome& home,
                  const std::vector<std::string>& env, const std::function<void()>& body);
// The real quernhavend binary with the arguments.
bool daemon_start(DaemonProcess& process, const TestUser& user, const TestHome& home,
                  const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env = {});
// Waits until the socket accepts connections.
bool wait_for_socket(const std::string& path, int timeout_ms = 10000);

// Skips the test when no test user is available; else fills user and home.
#define QH_REQUIRE_TEST_HOME(user, home)                                                           \
    TestUser user;                                                                                 \
    TestHome home;                                                                                 \
    {                                                                                              \
        std::string reason;                                                                        \
        if (!test_user_get(user, reason)) GTEST_SKIP() << reason;                                  \
        ASSERT_TRUE(test_home_create(user, home, reason)) << reason;                               \
    }
