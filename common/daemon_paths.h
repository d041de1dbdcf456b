// Every folder and file name of the Linux daemon, derived from the environment, the user's
// identity and fixed system locations. Results go into caller buffers (PATH_TEXT_SIZE bytes
// is enough for every rule) and are cut to size - 1 bytes unless a function says otherwise.
#pragma once

#include <cstddef>

enum : size_t { PATH_TEXT_SIZE = 4096, MACHINE_ARCH_SIZE = 64, APP_VERSION_SIZE = 128 };

struct BundledAppEntry;

// The effective user id is 0 (read through sys_calls, so tests can stand in for root).
bool user_is_root();

// HOME when set and not empty; else the password entry's home of the real user; else "/".
void path_home(char* buffer, size_t size);
// HOME when set (even empty), else "" (no password lookup).
void path_home_env(char* buffer, size_t size);
// "" for an absent or empty text, path_home for "~", path_home + "/" + rest for "~/rest",
// otherwise the text.
void path_expand_home(const char* text, char* buffer, size_t size);

void path_state_dir(char* buffer, size_t size);
void path_product_home(char* buffer, size_t size);
void path_cache_dir(char* buffer, size_t size);
void path_bundled_apps_cache_dir(char* buffer, size_t size);
void path_install_dir(char* buffer, size_t size);
// "<product home>/apps/<app id>" ("" for an absent id).
void path_app_dir(const char* app_id, char* buffer, size_t size);

// True when the bundle name is not empty and the path (after "~" expansion, trailing slashes
// removed) is the bundled-apps cache folder joined with the bundle name.
bool path_is_bundled_app_cache(const char* bundle_name, const char* path);
// The runtime path of a bundled app's socket name: "" when it has none; "/run/<name>" for
// scope "system" or as root; else under XDG_RUNTIME_DIR or "/run/user/<uid>".
void path_app_runtime_dir(const char* socket_name, const char* scope, char* buffer, size_t size);

const char* path_system_binary_users_dir();
const char* path_root_apps_dir();

// The target of /proc/self/exe; false when it cannot be read or is empty.
bool path_self_exe(char* buffer, size_t size);
// A new text (free() it): the executable's folder joined with "container-bootstrap"; absent
// when the executable path cannot be read or has no "/".
char* path_container_bootstrap_dir();

// The running kernel's machine name, "x86_64" or "aarch64" (true) for their aliases; any other
// name is copied and the result is false.
bool sys_machine_arch(char* buffer, size_t size);
// The same mapping of a given machine name.
bool sys_machine_arch_name(const char* machine, char* buffer, size_t size);

// The path up to its last "/" ("/" for an entry under the root); false for an empty path, one
// without "/", or when the result does not fit.
bool path_dirname(const char* path, char* buffer, size_t size);
// The registry file that belongs to a path (the path itself when it names "registry.qrwa",
// else "registry.qrwa" in its folder); false when the result does not fit.
bool path_registry_file(const char* path, char* buffer, size_t size);

// The latest version recorded for the app in "<product home>/app-versions": the first line
// "<service id>\t<version>" of the app whose version is a version token (carriage returns and
// line feeds cut; lines read in pieces of at most 511 bytes). False, with "" in `out`, when
// there is none.
bool update_read_cached_app_version(const BundledAppEntry* app, char* out, size_t size);
