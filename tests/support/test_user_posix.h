// The unprivileged account that programs under test run as, and its temporary home.
#pragma once

#include "tests/common/temp_folder.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The account named by QH_TEST_USER (the test command makes it), or the current user when the
// tests do not run as root. False (with a reason) when neither can be used.
bool test_user_get(TestUser& user, std::string& reason);

// A fresh home for one test: <tmp>/home (0700, owned by the user) with XDG_RUNTIME_DIR,
// XDG_STATE_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME folders inside it. Removed on destruction.
struct TestHome {
    TempFolder folder;   // removed with everything in it, also after a failed assertion
    std::string root;    // the temporary folder that holds everything
    std::string home;    // HOME
    std::string runtime; // XDG_RUNTIME_DIR
    std::string state;   // XDG_STATE_HOME
    std::string cache;   // XDG_CACHE_HOME
    std::string config;  // XDG_CONFIG_HOME
    TestHome() = default;
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;
};
bool test_home_create(const TestUser& user, TestHome& home, std::string& reason);

// The environment for a program run as the user in that home: HOME, USER, PATH, the XDG
// folders, plus the extra "NAME=value" entries.
std::vector<std::string> test_home_environment(const TestUser& user, const TestHome& home,
                                               const std::vector<std::string>& extra = {});

// In a forked child before exec: take the user's ids (no-op when already that user).
// Returns false when a call failed; the child should then _exit.
bool test_user_drop(const TestUser& user);
