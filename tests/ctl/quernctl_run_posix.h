// Runs the built programs as the test user, with exactly the environment given.
#pragma once

#include "tests/support/child_process_posix.h"
#include "tests/support/test_user_posix.h"

#include <cstdlib>
#include <string>
#include <vector>

// A program of the build, e.g. "/ctl/quernctl" (the build folder is QH_BUILD_DIR).
inline std::string build_program(const char* relative) {
    const char* build = std::getenv("QH_BUILD_DIR");
    return std::string(build ? build : ".") + relative;
}

inline ChildIdentity test_user_identity(const TestUser& user) {
    return ChildIdentity{true, user.uid, user.gid};
}

// Runs quernctl as the user, feeding `input` on its standard input; status -1 when it was
// signalled or outlived the limit.
inline ChildResult quernctl_run(const TestUser& user, const std::vector<std::string>& arguments,
                                const std::vector<std::string>& env,
                                const std::string& input = "") {
    std::vector<std::string> argv = {build_program("/ctl/quernctl")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return child_run(argv, env, test_user_identity(user), 60000, input);
}
