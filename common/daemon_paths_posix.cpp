/*
 * Works out the Linux daemon's folders through rules that build on each other: the home folder
 * feeds the XDG rules, those give the state and cache folders, and the product home, install and
 * app folders follow from them. For state, cache and install, root gets fixed system folders
 * before any XDG variable is looked at. The environment and the user ids are read again at each
 * call, so a change in them shows up in the next result. Intermediate paths pass through local
 * buffers of PATH_TEXT_SIZE bytes, and a longer one is cut without an error.
 */
#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/str_util.h"
#include "common/sys_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

static const char system_state_dir[] = "/var/lib/quernhaven";
static const char system_cache_dir[] = "/var/cache/quernhaven";
static const char system_install_dir[] = "/opt/quernhaven/quern-haven";
static const char system_binary_users_dir[] = "/var/lib/quernhaven/system-binary-users";
static const char root_apps_dir[] = "/var/lib/quernhaven/system-binary-users/root-apps";

// The variable when it is set and not empty, else absent.
static const char* env_non_empty(const char* name) {
    // The returned pointer belongs to the environment, so callers copy the text at once and do not
    // free it.
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The "%s" format keeps a percent sign inside a path from being read as a conversion. With size 0
// the buffer is not touched.
static void put_text(char* buffer, size_t size, const char* text) {
    if (size) std::snprintf(buffer, size, "%s", text);
}

bool user_is_root() {
    return sys_calls.geteuid() == 0;
}

void path_home(char* buffer, size_t size) {
    if (const char* home = env_non_empty("HOME")) return put_text(buffer, size, home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r stores the entry's strings in this block, so pw_dir points into it and must be
    // copied out before the function returns. An entry that does not fit makes the call fail, and
    // the result is then "/".
    std::vector<char> scratch(16384);
    if (getpwuid_r(sys_calls.getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 &&
        found && found->pw_dir && *found->pw_dir)
        return put_text(buffer, size, found->pw_dir);
    put_text(buffer, size, "/");
}

void path_home_env(char* buffer, size_t size) {
    const char* home = std::getenv("HOME");
    put_text(buffer, size, home ? home : "");
}

void path_expand_home(const char* text, char* buffer, size_t size) {
    if (size == 0) return;
    if (!text || !*text) return put_text(buffer, size, "");
    // Just "~" and "~/..." are expanded. A form such as "~other/x" names another user's home and
    // passes through unchanged.
    if (text[0] != '~' || (text[1] != '\0' && text[1] != '/')) return put_text(buffer, size, text);
    char home[PATH_TEXT_SIZE];
    path_home(home, sizeof home);
    if (text[1] == '\0') return put_text(buffer, size, home);
    // Skipping two bytes drops "~/", so "~/data" with the home "/home/u" gives "/home/u/data".
    std::snprintf(buffer, size, "%s/%s", home, text + 2);
}

// "<variable>/<leaf>" when the variable is set and not empty, else "<home>/<fallback>".
static void path_xdg(const char* variable, const char* leaf, const char* fallback, char* buffer,
                     size_t size) {
    if (const char* base = env_non_empty(variable)) {
        std::snprintf(buffer, size, "%s/%s", base, leaf);
        return;
    }
    char home[PATH_TEXT_SIZE];
    path_home(home, sizeof home);
    std::snprintf(buffer, size, "%s/%s", home, fallback);
}

void path_state_dir(char* buffer, size_t size) {
    if (size == 0) return;
    if (user_is_root()) return put_text(buffer, size, system_state_dir);
    path_xdg("XDG_STATE_HOME", "quernhaven", ".local/state/quernhaven", buffer, size);
}

void path_product_home(char* buffer, size_t size) {
    if (size == 0) return;
    // This variable is looked at before path_state_dir makes its root check, so it moves the
    // product home for root as well.
    if (const char* home = env_non_empty("QUERNHAVEN_HOME"))
        return path_expand_home(home, buffer, size);
    path_state_dir(buffer, size);
}

void path_cache_dir(char* buffer, size_t size) {
    if (size == 0) return;
    if (user_is_root()) return put_text(buffer, size, system_cache_dir);
    path_xdg("XDG_CACHE_HOME", "quernhaven", ".cache/quernhaven", buffer, size);
}

void path_bundled_apps_cache_dir(char* buffer, size_t size) {
    if (size == 0) return;
    char cache[PATH_TEXT_SIZE];
    path_cache_dir(cache, sizeof cache);
    std::snprintf(buffer, size, "%s/quern-haven/bundled-apps", cache);
}

bool path_is_bundled_app_cache(const char* bundle_name, const char* path) {
    if (!bundle_name || !*bundle_name || !path || !*path) return false;
    char expanded[PATH_TEXT_SIZE];
    path_expand_home(path, expanded, sizeof expanded);
    path_trim_slashes(expanded);
    char cache[PATH_TEXT_SIZE];
    path_bundled_apps_cache_dir(cache, sizeof cache);
    std::string expected = std::string(cache) + "/" + bundle_name;
    // The expected path is trimmed like the given one, so a trailing slash on either side does not
    // matter. The comparison is by text: links and ".." are not resolved.
    expected.resize(path_trimmed_length(expected.c_str()));
    return expected == expanded;
}

void path_install_dir(char* buffer, size_t size) {
    if (size == 0) return;
    if (user_is_root()) return put_text(buffer, size, system_install_dir);
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    std::snprintf(buffer, size, "%s/quern-haven", home);
}

void path_app_dir(const char* app_id, char* buffer, size_t size) {
    if (size == 0) return;
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    std::snprintf(buffer, size, "%s/apps/%s", home, app_id ? app_id : "");
}

void path_app_runtime_dir(const char* socket_name, const char* scope, char* buffer, size_t size) {
    if (size == 0) return;
    if (!socket_name || !*socket_name) return put_text(buffer, size, "");
    // The root test uses the effective user id, while the "/run/user" fallback below is built from
    // the real one.
    bool system = (scope && std::strcmp(scope, "system") == 0) || user_is_root();
    if (system) {
        std::snprintf(buffer, size, "/run/%s", socket_name);
    } else if (const char* runtime = env_non_empty("XDG_RUNTIME_DIR")) {
        std::snprintf(buffer, size, "%s/%s", runtime, socket_name);
    } else {
        // For user id 1000 and the socket name "app" this gives "/run/user/1000/app".
        std::snprintf(buffer, size, "/run/user/%d/%s", static_cast<int>(sys_calls.getuid()),
                      socket_name);
    }
}

const char* path_system_binary_users_dir() {
    return system_binary_users_dir;
}

const char* path_root_apps_dir() {
    return root_apps_dir;
}

bool path_self_exe(char* buffer, size_t size) {
    if (size < 2) return false;
    // readlink adds no terminator, so one byte is held back for it. A target longer than the limit
    // is cut and still counts as success.
    size_t limit = size - 1 < PATH_TEXT_SIZE - 1 ? size - 1 : PATH_TEXT_SIZE - 1;
    ssize_t n = readlink("/proc/self/exe", buffer, limit);
    if (n <= 0) return false;
    buffer[n] = '\0';
    return true;
}

char* path_container_bootstrap_dir() {
    char self[PATH_TEXT_SIZE];
    char folder[PATH_TEXT_SIZE];
    if (!path_self_exe(self, sizeof self) || !path_dirname(self, folder, sizeof folder))
        return nullptr;
    return path_join(folder, "container-bootstrap");
}

bool sys_machine_arch(char* buffer, size_t size) {
    if (size == 0) return false;
    struct utsname name {};
    // The buffer is emptied on failure, so a caller that prints it without checking the result
    // sees "" and not leftover bytes.
    if (uname(&name) != 0) {
        buffer[0] = '\0';
        return false;
    }
    return sys_machine_arch_name(name.machine, buffer, size);
}

bool update_read_cached_app_version(const BundledAppEntry* app, char* out, size_t size) {
    // Emptied before the other checks, so each later failure leaves "" behind.
    if (size > 0) out[0] = '\0';
    if (!app || size == 0) return false;
    char path[PATH_TEXT_SIZE];
    path_product_home(path, sizeof path);
    std::string file = std::string(path) + "/app-versions";
    // The "e" flag closes the file in any program started while it is open.
    FILE* in = std::fopen(file.c_str(), "re");
    if (!in) return false;
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, in)) {
        // strcspn gives the full length when there is no line end, so a last line without one is
        // handled the same way.
        line[std::strcspn(line, "\r\n")] = '\0';
        char* tab = std::strchr(line, '\t');
        if (!tab) continue;
        *tab = '\0';
        const char* version = tab + 1;
        // A line of this app with an unusable version is passed over and the search goes on; the
        // first usable one wins.
        if (std::strcmp(line, app->service_id) != 0 || !str_is_version_token(version)) continue;
        put_text(out, size, version);
        found = true;
    }
    std::fclose(in);
    return found;
}
