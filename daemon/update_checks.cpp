/*
 * Asks a configured server for the newest product and app versions by running curl or wget in a
 * shell, and keeps the results in a string and a tab-separated cache file. The product request
 * carries a query describing this machine; app requests use the plain URL and fall back to the
 * cached version when they fail. The background check does both in turn on a detached thread:
 * background_busy admits one check at a time, and latest_mutex guards the product version handed
 * to readers. Waiters are notified when that version or the cache text has changed.
 */
#include "daemon/update_checks.h"

#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/shell_quote.h"
#include "common/str_util.h"
#include "common/unique_fd.h"
#include "common/url_http.h"
#include "daemon/child_process.h"
#include "daemon/daemon_settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The format must take exactly one string; fixed texts come in through "%s". A null or zero-sized
// message buffer drops the text.
void put_message(char* message, size_t size, const char* format, const char* value) {
    if (message && size > 0) std::snprintf(message, size, format, value);
}

// Runs "sh -c command" with standard input from /dev/null; keeps at most `limit` bytes of its
// standard output (the rest is drained, so the child never blocks on a full pipe).
bool shell_output(const char* command, std::string& out, size_t limit, int& status,
                  std::string& error) {
    int fds[2];
    // Close-on-exec keeps both ends out of other children that the daemon starts at the same time;
    // one holding the write end would keep the read loop below from seeing the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = errno_text(errno);
        return false;
    }
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        error = "out of memory";
        return false;
    }
    bool ready = child_spawnattr_init(attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy at descriptor 1 does not inherit close-on-exec, so it stays open in the shell while
    // the original closes.
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    const char* argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so the message is made from
    // this value.
    int spawned = ready ? posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                      const_cast<char* const*>(argv), environ)
                        : ENOMEM;
    posix_spawn_file_actions_destroy(&actions);
    if (ready) posix_spawnattr_destroy(&attributes);
    // The parent's copy must be closed before the loop: while it is open, read would go on waiting
    // after the child has exited.
    write_end.reset();
    if (spawned != 0) {
        error = errno_text(spawned);
        return false;
    }
    char chunk[512];
    for (;;) {
        ssize_t n = read(read_end.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // With a limit of 31 and 20 bytes kept, a chunk of 40 adds 11 and later chunks add 0,
        // while the reading goes on.
        size_t room = limit > out.size() ? limit - out.size() : 0;
        out.append(chunk, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // As in a shell, death by a signal gives 128 plus its number: signal 9 becomes 137, which
    // callers testing for 0 take as a failure.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    return true;
}

// The kernel release's leading number: digits with at most one "." that is not first.
std::string os_version() {
    struct utsname name {};
    if (uname(&name) != 0) return "unknown";
    std::string out;
    bool dot = false;
    // The release "6.8.0-45-generic" gives "6.8", because the second dot ends the loop.
    for (const char* p = name.release; *p && out.size() < 63; p++) {
        if (*p >= '0' && *p <= '9') {
            out += *p;
        } else if (*p == '.' && !dot && !out.empty()) {
            out += *p;
            dot = true;
        } else {
            break;
        }
    }
    return out.empty() ? "unknown" : out;
}

// Folds two spellings of a machine name into one, so "aarch64" and "arm64" are reported alike;
// other names pass unchanged.
std::string arch_name() {
    struct utsname name {};
    if (uname(&name) != 0) return "unknown";
    std::string machine = name.machine;
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    return machine.empty() ? "unknown" : machine;
}

// The first run of digits (at most 31) of systemctl's first version line; "" when none.
std::string systemd_version() {
    std::string out, error;
    int status = 0;
    if (!shell_output("systemctl --version 2>/dev/null", out, 4096, status, error) || status != 0)
        return "";
    std::string line = out.substr(0, out.find('\n'));
    size_t begin = line.find_first_of("0123456789");
    if (begin == std::string::npos) return "";
    // For "systemd 255 (255.4)" begin is 8 and end is 11, which gives "255". When the digits run
    // to the end of the line, end is npos and substr takes the rest.
    size_t end = line.find_first_not_of("0123456789", begin);
    std::string digits = line.substr(begin, end == std::string::npos ? end : end - begin);
    return digits.substr(0, 31);
}

// Returns a string literal, so the result needs no freeing. A null or unlisted name becomes
// "unknown" instead of reaching the query.
const char* manager_word(const char* manager) {
    static const char* const known[] = {"systemd", "internal", "launchd"};
    for (const char* word : known) {
        if (manager && std::strcmp(manager, word) == 0) return word;
    }
    return "unknown";
}

// The base URL without its trailing slashes; empty when none is set.
std::string base_url() {
    std::string base = daemon_settings().public_base_url;
    // Cut before the slashes are stripped, so a slash left at the cut goes too.
    if (base.size() > 2047) base.resize(2047);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

// The name goes in unencoded, since it carries its own "&" and "="; the value alone is encoded.
bool add_pair(ByteBuffer& buffer, const char* name, const char* value) {
    return bytebuf_append_str(buffer, name) && http_query_encode(buffer, value);
}

std::mutex latest_mutex;
std::string latest_version; // guarded by latest_mutex
// True from the moment a check is claimed until its thread has finished or could not be started.
std::atomic<bool> background_busy{false};

// The app-versions cache as it stands, so a refresh that writes the same lines wakes no one.
std::string app_versions_text() {
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    ByteBuffer text;
    std::string file = std::string(home) + "/app-versions";
    // A cache that can't be read counts as empty text, so writing the first one shows up as a
    // change.
    if (!file_read_all_no_links(file.c_str(), 1048576, text)) return "";
    return std::string(reinterpret_cast<const char*>(text.data), text.length);
}

void* background_thread(void* argument) {
    const char* schedule = static_cast<const char*>(argument);
    char latest[VERSION_TEXT_SIZE];
    char message[1024] = "";
    bool changed = false;
    if (update_fetch_latest_version(schedule, latest, message, sizeof message)) {
        // Compared and replaced under one lock. The fetch above runs without it, so readers don't
        // wait for the download.
        std::lock_guard<std::mutex> lock(latest_mutex);
        changed = latest_version != latest;
        latest_version = latest;
    } else {
        // latest_version is left alone here, so readers keep the result of an earlier successful
        // check.
        log_print("Quern Haven background update check failed: %s",
                  *message ? message : "unknown error");
    }
    update_mark_checked(schedule);
    std::string before = app_versions_text();
    update_refresh_app_versions();
    changed = changed || app_versions_text() != before;
    // Only what the overview shows wakes its waiters: a new latest version (of the product or
    // an app). The reactor publishes the endpoint names on its own thread when it sees the flag.
    if (changed) daemon_endpoints_changed();
    // Cleared last, because the flag also covers the app refresh; cleared earlier, a second check
    // could rewrite the same cache at the same time.
    background_busy = false;
    return nullptr;
}

// A detached thread can't be joined and frees itself when it ends, so the argument must stay valid
// without the caller waiting for it.
bool start_detached(void* (*entry)(void*), void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, entry, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

} // namespace

bool http_query_encode(ByteBuffer& buffer, const char* text) {
    return http_percent_encode(buffer, text);
}

// Each step runs if the one before succeeded. After a failed append nothing more is added, and the
// buffer may hold a partial query that the caller must discard.
bool update_heartbeat_query(ByteBuffer& buffer, const char* check_name,
                            const char* installed_version, const char* service_manager) {
    const char* check = check_name && *check_name ? check_name : "extra";
    bool ok = add_pair(buffer, "heartbeat=", check) && add_pair(buffer, "&os=", "linux") &&
              add_pair(buffer, "&osVersion=", os_version().c_str()) &&
              add_pair(buffer, "&arch=", arch_name().c_str()) &&
              add_pair(buffer, "&serviceManager=", manager_word(service_manager)) &&
              add_pair(buffer, "&libc=", "musl");
    if (ok && installed_version && *installed_version)
        ok = add_pair(buffer, "&appVersion=", installed_version);
    // Starts a systemctl process and waits for it, so each query built costs a child process.
    std::string systemd = systemd_version();
    if (ok && !systemd.empty()) ok = add_pair(buffer, "&systemd=", systemd.c_str());
    return ok;
}

// On each false return out is "", since it is filled by the last step alone.
bool update_url_with_query(const char* path, const char* check_name, char out[UPDATE_URL_SIZE]) {
    out[0] = '\0';
    std::string base = base_url();
    if (base.empty()) return false;
    const char* rest = path ? path : "";
    while (*rest == '/')
        rest++;
    char installed[VERSION_TEXT_SIZE];
    update_installed_product_version(installed);
    ByteBuffer query;
    const char* manager = daemon_settings().internal_manager ? "internal" : "systemd";
    if (!update_heartbeat_query(query, check_name, installed, manager)) return false;
    std::string url = base + "/" + rest + "?" + std::string(query.c_str(), query.length);
    // The NUL needs room too: 4095 characters fit, while 4096 are refused rather than cut.
    if (url.size() >= UPDATE_URL_SIZE) return false;
    std::memcpy(out, url.c_str(), url.size() + 1);
    return true;
}

// Runs the download in a shell and blocks until it ends, so it belongs on a thread that may wait.
// On failure out is "" and the message tells which step failed.
bool update_fetch_version_file(const char* url, char out[VERSION_TEXT_SIZE], char* message,
                               size_t message_size) {
    out[0] = '\0';
    if (!url || !*url) {
        put_message(message, message_size, "%s", "Quern Haven update URL is not configured.");
        return false;
    }
    // Both tools keep their certificate checks; wget gets the same 20 s bound as curl and a
    // single try, so no fetch blocks its caller for longer.
    ByteBuffer command;
    // The URL is quoted as a shell word both times, because the shell parses the whole line. With
    // -f curl fails on an HTTP error instead of printing the error page, which is what lets "||"
    // move on to wget.
    bool built = bytebuf_append_str(command, "curl -fsSL --max-time 20 ") &&
                 bytebuf_append_shell_word(command, url) &&
                 bytebuf_append_str(command, " 2>/dev/null || wget -qO- --timeout=20 --tries=1 ") &&
                 bytebuf_append_shell_word(command, url) &&
                 bytebuf_append_str(command, " 2>/dev/null");
    std::string output, error;
    int status = 0;
    if (!built) error = "out of memory";
    if (!built || !shell_output(command.c_str(), output, VERSION_TEXT_SIZE - 1, status, error)) {
        put_message(message, message_size, "Failed to check for Quern Haven updates: %s",
                    error.c_str());
        return false;
    }
    // When curl fails the status is that of wget, so a nonzero value means that neither delivered
    // the file.
    if (status != 0) {
        put_message(message, message_size,
                    "Could not fetch Quern Haven update information from %s.", url);
        return false;
    }
    std::string text = str_trimmed(output.data(), output.size());
    // For "1.4.2\nnotes" this is min(11, 5) = 5, which gives "1.4.2". Without a newline find
    // returns npos, the largest value, so min takes the whole text.
    std::string line = str_trimmed(text.data(), std::min(text.size(), text.find('\n')));
    if (line.empty()) {
        put_message(message, message_size, "%s", "Quern Haven version file was empty.");
        return false;
    }
    std::snprintf(out, VERSION_TEXT_SIZE, "%s", line.c_str());
    return true;
}

bool update_fetch_latest_version(const char* check_name, char out[VERSION_TEXT_SIZE], char* message,
                                 size_t message_size) {
    out[0] = '\0';
    char url[UPDATE_URL_SIZE];
    if (!update_url_with_query("latest/version.txt", check_name, url)) {
        put_message(message, message_size, "%s", "Quern Haven update URL is not configured.");
        return false;
    }
    return update_fetch_version_file(url, out, message, message_size);
}

// Rebuilds the cache text from nothing, so an app with neither a fetched nor a cached version
// drops out of the file.
bool update_refresh_app_versions() {
    std::string base = base_url();
    std::string lines;
    for (size_t i = 0; i < APP_BUNDLED_COUNT; i++) {
        const BundledAppEntry& app = app_bundled_table()[i];
        char version[VERSION_TEXT_SIZE] = "";
        bool fetched = false;
        // Without a base URL nothing is fetched, and each line comes from the cached version.
        if (!base.empty()) {
            std::string url = base + "/apps/" + app.bundle_name + "/version.txt";
            char message[1024] = "";
            fetched = update_fetch_version_file(url.c_str(), version, message, sizeof message);
            if (!fetched) log_print("Could not check for %s updates: %s", app.name, message);
            // A server can answer with some other page; text that is not a version token counts as
            // not fetched and stays out of the cache.
            fetched = fetched && str_is_version_token(version);
        }
        // The cached version stands in after a failure, so one unreachable app does not lose its
        // line when the file is replaced.
        if (!fetched && !update_read_cached_app_version(&app, version, sizeof version)) continue;
        std::string line = std::string(app.service_id) + "\t" + version + "\n";
        // The tab and the newline count too; a line of 512 bytes or more is left out whole, not
        // shortened.
        if (line.size() <= 511) lines += line;
    }
    // With nothing to write, the existing file stays as it is.
    if (lines.empty()) return false;
    char home[PATH_TEXT_SIZE];
    path_product_home(home, sizeof home);
    if (!path_mkdir_all(home)) return false;
    std::string file = std::string(home) + "/app-versions";
    return file_write_atomic(file.c_str(), lines.data(), lines.size(), 0644);
}

void* update_refresh_app_versions_thread(void*) {
    std::string before = app_versions_text();
    if (update_refresh_app_versions() && app_versions_text() != before) daemon_endpoints_changed();
    return nullptr;
}

// Returns at once: the fetching happens on the new thread. False can mean that no schedule is due,
// that a check is running or that the thread could not be created.
bool update_background_check_start() {
    const char* schedule = update_due_schedule();
    if (!schedule) return false;
    bool idle = false;
    // Tests and claims the flag in one atomic step, so of two simultaneous callers one starts a
    // thread and the other gets false.
    if (!background_busy.compare_exchange_strong(idle, true)) return false;
    // The pointer alone is passed on, so the schedule text must outlive the thread.
    if (start_detached(background_thread, const_cast<char*>(schedule))) return true;
    // No thread exists to clear the flag, so it is cleared here; otherwise no further check could
    // start.
    background_busy = false;
    return false;
}

bool update_background_running() {
    return background_busy.load();
}

// Copies under the lock, because the background thread may replace the string meanwhile. Before
// the first successful fetch out is "" and the result false.
bool update_background_latest(char out[VERSION_TEXT_SIZE]) {
    std::lock_guard<std::mutex> lock(latest_mutex);
    std::snprintf(out, VERSION_TEXT_SIZE, "%s", latest_version.c_str());
    return !latest_version.empty();
}
