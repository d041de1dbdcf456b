/*
 * Picks the account that test programs run as, builds a private home for it and composes the
 * environment that points there. test_user_get comes first, because the ids it fills in decide who
 * owns the folders, and the paths that test_home_create stores feed test_home_environment.
 * Failures come back as false, with a text in reason where the function takes one.
 */
#include "tests/support/test_user_posix.h"

#include "tests/support/child_process_posix.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

bool test_user_get(TestUser& user, std::string& reason) {
    const char* name = std::getenv("QH_TEST_USER");
    // Without root the variable is ignored and the current effective ids are used, since another
    // account could not be taken on anyway.
    if (geteuid() != 0 || !name || !*name) {
        if (geteuid() == 0) {
            reason = "QH_TEST_USER is not set (the test command creates the account)";
            return false;
        }
        user.uid = geteuid();
        user.gid = getegid();
        struct passwd* self = getpwuid(user.uid);
        // An id without a passwd entry, as in some containers, gives its decimal form as the name,
        // such as "1234".
        user.name = self ? self->pw_name : std::to_string(user.uid);
        return true;
    }
    struct passwd* entry = getpwnam(name);
    if (!entry) {
        reason = std::string("no account named ") + name;
        return false;
    }
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.name = name;
    return true;
}

static bool make_owned_dir(const std::string& path, const TestUser& user, std::string& reason) {
    // An existing path is accepted; owner and mode are then set again below, which also undoes
    // what the umask took from mkdir's mode.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = "mkdir " + path + ": " + std::strerror(errno);
        return false;
    }
    if (chown(path.c_str(), user.uid, user.gid) != 0 || chmod(path.c_str(), 0700) != 0) {
        reason = "chown " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool test_home_create(const TestUser& user, TestHome& home, std::string& reason) {
    home.root = home.folder.path.string();
    // The root stays traversable so the user can reach its home below it.
    chmod(home.root.c_str(), 0711);
    home.home = home.root + "/home";
    home.runtime = home.home + "/run";
    home.state = home.home + "/.local-state";
    home.cache = home.home + "/.cache";
    home.config = home.home + "/.config";
    // The home comes first because the other four lie inside it and mkdir creates no parents.
    for (const std::string* dir :
         {&home.home, &home.runtime, &home.state, &home.cache, &home.config}) {
        if (!make_owned_dir(*dir, user, reason)) return false;
    }
    return true;
}

std::vector<std::string> test_home_environment(const TestUser& user, const TestHome& home,
                                               const std::vector<std::string>& extra) {
    std::vector<std::string> env = {
        "HOME=" + home.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "XDG_RUNTIME_DIR=" + home.runtime,
        "XDG_STATE_HOME=" + home.state,
        "XDG_CACHE_HOME=" + home.cache,
        "XDG_CONFIG_HOME=" + home.config,
    };
    // The list is built from nothing, so sanitizer settings reach the program only by being copied
    // here.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS"))
        env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

bool test_user_drop(const TestUser& user) {
    return child_take_identity({true, user.uid, user.gid});
}
