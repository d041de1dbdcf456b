/*
 * Runs the host's update checks and keeps their shared state in one process-wide UpdateLock.
 * update_check_schedule reads the stamp files and starts at most one thread at a time, which
 * writes new stamps, asks the server through update_check_request_until and may then rebuild the
 * app-versions file. A successful request replaces the latest version that update_latest_version
 * hands out. The thread works on the HostState by pointer, so update_check_join has to come before
 * that state goes away.
 */
#include "windows/host/update_check_win32.h"
#include "windows/host/win_memory.h"

#include "windows/host/app_bundled.h"
#include "windows/host/host_apps.h"
#include "windows/host/host_settings.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/update_check.h"
#include "windows/host/update_download_win32.h"
#include "windows/host/version_text.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// lock guards busy, latest and thread. latest is empty until a check succeeds; thread keeps the
// handle of a finished check until the next schedule or join closes it.
struct UpdateLock {
    CRITICAL_SECTION lock;
    bool busy = false;
    std::string latest;
    HANDLE thread = nullptr;
};

INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
UpdateLock* g_update = nullptr;

// Runs once per process. Other threads that call update() meanwhile wait in InitOnceExecuteOnce,
// so none of them sees g_update null or the critical section not yet set up.
BOOL CALLBACK update_lock_make(PINIT_ONCE, PVOID, PVOID*) {
    static UpdateLock lock;
    InitializeCriticalSection(&lock.lock);
    g_update = &lock;
    return TRUE;
}

UpdateLock& update() {
    InitOnceExecuteOnce(&g_once, update_lock_make, nullptr, nullptr);
    return *g_update;
}

struct Guard {
    Guard() { EnterCriticalSection(&update().lock); }
    ~Guard() { LeaveCriticalSection(&update().lock); }
};

void put(char* message, size_t size, const char* text) {
    if (size > 0) std::snprintf(message, size, "%s", text);
}

// The native machine of the system this process runs on.
const char* native_arch() {
    using Query = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    // Looked up at run time, because a direct import would keep the program from loading on a
    // Windows without this function; there the answer is "unknown".
    auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
    USHORT process = 0, native = 0;
    if (!query || !query(GetCurrentProcess(), &process, &native)) return "unknown";
    switch (native) {
    case 0xAA64:
        return "arm64";
    case 0x8664:
        return "x86_64";
    case 0x014C:
        return "x86";
    default:
        return "unknown";
    }
}

std::string os_version() {
    using Query = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion gives the real version, where GetVersionEx answers according to the program's
    // manifest. It needs the structure's size set beforehand and returns 0 on success.
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!query || query(&info) != 0) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion,
                  info.dwBuildNumber);
    return text;
}

bool stopped(HANDLE stop) {
    return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

// The first `limit` bytes of a file; false when it cannot be opened or read.
bool read_head(const std::string& path, size_t limit, std::string& out) {
    std::wstring wide = update_wide_path(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    out.assign(limit, '\0');
    size_t have = 0;
    bool ok = true;
    // ReadFile may return less than asked, so the loop goes on until the limit, the end of the
    // file (n == 0) or an error. After an error out still holds the bytes read so far.
    while (have < limit) {
        DWORD n = 0;
        if (!ReadFile(file, &out[have], static_cast<DWORD>(limit - have), &n, nullptr)) {
            ok = false;
            break;
        }
        if (n == 0) break;
        have += n;
    }
    CloseHandle(file);
    out.resize(have);
    return ok;
}

// A small file that must be whole within `limit` bytes.
bool read_small(const std::string& path, size_t limit, std::string& out) {
    ByteBuffer buffer;
    bool ok = file_read_all(path.c_str(), limit, buffer);
    if (ok) out.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
    bytebuf_free(buffer);
    return ok;
}

// level must be 0 to 2, as update_level_name gives null for other values. Level 1 gives the state
// folder plus "/last-update-check-week".
std::string stamp_path(const HostState& state, int level) {
    char name[64];
    std::snprintf(name, sizeof name, UPDATE_STAMP_FORMAT, update_level_name(level));
    return std::string(state.state_folder) + "/" + name;
}

UpdateStamp stamp_read(const HostState& state, int level) {
    UpdateStamp stamp;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    std::wstring wide = update_wide_path(stamp_path(state, level));
    // A failure to read the attributes counts as a missing stamp, which makes the level due. Only
    // the write time matters; update_check_thread writes the file empty.
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return stamp;
    stamp.present = true;
    stamp.written = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
    return stamp;
}

// Allocated by update_check_schedule and freed by check_main, or by the scheduler itself when no
// thread could start.
struct CheckStart {
    HostState* state;
    int level;
};

DWORD WINAPI check_main(void* param) {
    CheckStart start = *static_cast<CheckStart*>(param);
    std::free(param);
    update_check_thread(*start.state, start.level);
    return 0;
}

std::string app_versions_path(const HostState& state) {
    return std::string(state.state_folder) + "/" + UPDATE_APP_VERSIONS_FILE;
}

// The app's latest version from the server (trimmed and valid), else none.
bool fetch_app_version(const std::string& host, const std::string& base, const HostAppEntry& app,
                       HANDLE stop, std::string& out) {
    std::string path = base + "/apps/" + app.name + "/version.txt";
    ByteBuffer text;
    char message[256] = "";
    bool ok = update_download_from(host.c_str(), path.c_str(), nullptr, &text, stop, message,
                                   sizeof message) &&
              version_text_take(reinterpret_cast<const char*>(text.data), text.length, out);
    bytebuf_free(text);
    return ok;
}

} // namespace

void host_update_init() {
    update();
}

bool update_busy_take() {
    // Test and set happen under one lock, so of two callers at the same moment just one gets true.
    Guard guard;
    if (update().busy) return false;
    update().busy = true;
    return true;
}

void update_busy_clear() {
    Guard guard;
    update().busy = false;
}

bool update_busy_now() {
    Guard guard;
    return update().busy;
}

std::string update_latest_version() {
    Guard guard;
    return update().latest;
}

bool update_token_elevated(bool& known) {
    known = false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD n = 0;
    known = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n) != 0;
    CloseHandle(token);
    return known && elevation.TokenIsElevated != 0;
}

uint64_t update_now_file_time() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::wstring update_wide_path(const std::string& path) {
    wchar_t* wide = win_utf8_to_wide(path.c_str());
    // A null conversion result gives an empty path, which the file calls here then refuse.
    std::wstring out = wide ? wide : L"";
    std::free(wide);
    for (wchar_t& ch : out)
        if (ch == L'/') ch = L'\\';
    return out;
}

bool update_check_request_until(const char* heartbeat, HANDLE stop, char* message, size_t size) {
    std::string host, base, path;
    if (!update_source(host, base) ||
        !update_check_path(base.c_str(), heartbeat, os_version().c_str(), native_arch(),
                           host_setting_version, path)) {
        put(message, size, "Could not prepare the update check.");
        return false;
    }
    ByteBuffer text;
    bool ok = update_download_from(host.c_str(), path.c_str(), nullptr, &text, stop, message, size);
    std::string version;
    // A failed download has already written its own message, so only a bad version text gets one
    // here.
    if (ok && !version_text_take(reinterpret_cast<const char*>(text.data), text.length, version)) {
        put(message, size, "The update server returned an invalid version.");
        ok = false;
    }
    bytebuf_free(text);
    if (!ok) return false;
    // The lock is taken only now, so readers of the latest version do not wait for the network. A
    // failed check keeps the former value.
    Guard guard;
    update().latest = version;
    return true;
}

bool update_check_request(const char* heartbeat, char* message, size_t size) {
    return update_check_request_until(heartbeat, nullptr, message, size);
}

void update_check_schedule(HostState& state) {
    if (!state.state_folder || !state.service_name || *state.service_name) return;
    // Held to the end, so update_check_join cannot get in between the thread's creation and the
    // storing of its handle.
    Guard guard;
    UpdateLock& u = update();
    if (u.thread) {
        // A timeout means the earlier check still runs, and a second one must not start beside it.
        // Otherwise it has ended and just its handle is left to close.
        if (WaitForSingleObject(u.thread, 0) == WAIT_TIMEOUT) return;
        CloseHandle(u.thread);
        u.thread = nullptr;
    }
    if (state.stop_event && WaitForSingleObject(state.stop_event, 0) == WAIT_OBJECT_0) return;
    UpdateStamp stamps[3] = {stamp_read(state, 0), stamp_read(state, 1), stamp_read(state, 2)};
    int level = update_check_level(stamps, update_now_file_time());
    if (level < 0) return;
    auto* start = static_cast<CheckStart*>(std::malloc(sizeof(CheckStart)));
    if (!start) return;
    *start = CheckStart{&state, level};
    u.thread = CreateThread(nullptr, 0, check_main, start, 0, nullptr);
    // The thread owns start only if it exists. The stamps are still unwritten here, so a later
    // call can find the level due again.
    if (!u.thread) std::free(start);
}

void update_check_thread(HostState& state, int level) {
    // A check also counts for the shorter intervals: level 1 writes the day and week stamps and
    // leaves the month's. The stamps come before the request so that a failing server is not asked
    // again until an interval has passed. If one cannot be written the check is dropped, as it
    // would otherwise repeat at the next schedule calls.
    for (int i = 0; i <= level && i < 3; i++)
        if (!file_write_atomic(stamp_path(state, i).c_str(), "", 0)) return;
    char message[1024] = "";
    if (!update_check_request_until(update_level_name(level), state.stop_event, message,
                                    sizeof message))
        return;
    if (!state.administrator) app_versions_refresh(state);
    host_lock(state);
    host_changed(state);
    host_unlock(state);
}

void update_check_join() {
    HANDLE thread = nullptr;
    {
        // The handle is taken out under the lock but waited for outside it: the check needs the
        // same lock to store the version, so waiting inside would block both for good.
        Guard guard;
        thread = update().thread;
        update().thread = nullptr;
    }
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

void app_versions_refresh(HostState& state) {
    std::string host, base;
    if (!state.state_folder || !update_source(host, base)) return;
    std::string path = app_versions_path(state);
    std::string cached, lines;
    // The result is ignored: without a readable cache the apps just have no old version to fall
    // back on.
    read_head(path, UPDATE_APP_VERSIONS_LIMIT, cached);
    for (size_t i = 0; i < HOST_APP_COUNT; i++) {
        const HostAppEntry& app = host_app_table()[i];
        std::string version;
        // Once the host stops, the rest keep what the cache has: no new download starts.
        bool fresh = !stopped(state.stop_event) &&
                     fetch_app_version(host, base, app, state.stop_event, version);
        if (fresh ||
            update_app_versions_find(cached.data(), cached.size(), app.identifier, version))
            lines += update_app_versions_line(app.identifier, version);
    }
    // An app with neither a new nor a cached version gets no line. If that holds for all of them,
    // the old file is left alone.
    if (!lines.empty()) file_write_atomic(path.c_str(), lines.data(), lines.size());
}

bool app_bundled_installed_version(const char* state_folder, const HostAppEntry& app,
                                   std::string& out) {
    out.clear();
    if (!state_folder) return false;
    std::string folder = app_bundled_folder(state_folder, app);
    std::string current, version;
    // The file "current" names the subfolder in use. Its text becomes part of a path, so
    // host_app_version_name_valid must accept it first.
    if (!read_small(folder + "/current", 64, current) ||
        !host_app_version_name_valid(current.data(), current.size()))
        return false;
    if (!read_small(folder + "/" + current + "/version", 128, version) ||
        !version_text_take(version.data(), version.size(), out)) {
        out.clear();
        return false;
    }
    return true;
}

bool update_answer(ByteBuffer& reply, uint32_t flags, const std::string& text,
                   const char* installed, const std::string& latest) {
    bytebuf_free(reply);
    // The fixed part is the flags at 0 and three fields of 8 bytes at 4, 12 and 20: 4 + 3 * 8 =
    // 28. installed must not be null, as strlen reads it.
    bool ok = bytebuf_append_zeros(reply, 28) && bytebuf_put_u32(reply, 0, flags) &&
              bytebuf_put_blob(reply, 4, text.data(), text.size()) &&
              bytebuf_put_blob(reply, 12, installed, std::strlen(installed)) &&
              bytebuf_put_blob(reply, 20, latest.data(), latest.size());
    if (!ok) bytebuf_free(reply);
    return ok;
}
