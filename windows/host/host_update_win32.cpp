/*
 * Checks for a newer Windows release, stages it and, in a second process, installs it. For an
 * apply, host_update_operation takes the busy flag, asks the server and calls stage, which
 * downloads the installer into a fresh folder, checks its signature and version, copies this
 * program beside it and starts a scheduled task. The staged copy then runs host_update_apply,
 * which verifies the installer again, runs it, records the result and starts the host's task. The
 * two processes share nothing but the staged folder, so the host must stop once its answer is out.
 */
#include "windows/host/host_update_win32.h"
#include "windows/host/win_memory.h"

#include "common/registry_store.h"
#include "windows/host/file_signer_win32.h"
#include "windows/host/host_settings.h"
#include "windows/host/path_tree_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/update_check.h"
#include "windows/host/update_check_win32.h"
#include "windows/host/update_download_win32.h"
#include "windows/host/version_text.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <objbase.h>
#include <vector>
#include <winver.h>

namespace {

constexpr const char* kStagingFolder = "QuernHavenUpdates";
constexpr DWORD kApplyDelayMs = 1500;

void put(char* message, size_t size, const char* text) {
    if (size > 0) std::snprintf(message, size, "%s", text);
}

bool equal(const char* a, const char* b) {
    return a && std::strcmp(a, b) == 0;
}

// The architecture in the installer's name, from the system's native machine.
const char* installer_arch() {
    // The native call matters for a 32-bit host on 64-bit x64 Windows: GetSystemInfo would report
    // x86 there, this reports x64. An architecture not listed gives null, which ends stage_files
    // before it touches a file.
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_ARM64:
        return "arm64";
    case PROCESSOR_ARCHITECTURE_AMD64:
        return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
    default:
        return nullptr;
    }
}

std::string new_guid_text() {
    GUID guid{};
    wchar_t text[64];
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 64) <= 0) return "";
    return win_taken(win_wide_to_utf8(text));
}

std::wstring self_path() {
    std::vector<wchar_t> path(32768);
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and returns the full buffer size, 32768, so that value
    // counts as a failure and not as a path.
    if (n < 1 || n > 32767) return L"";
    return std::wstring(path.data(), n);
}

// The fixed file version of the opened installer's version resource.
bool installer_version(const std::wstring& path, uint32_t& ms, uint32_t& ls) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return false;
    std::vector<uint8_t> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // 52 bytes is the size of VS_FIXEDFILEINFO, thirteen 32-bit fields. info points into data, so
    // the two values are copied out before data is freed.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < 52)
        return false;
    ms = info->dwFileVersionMS;
    ls = info->dwFileVersionLS;
    return true;
}

// Older staged copies: only once the update task is known not to run (none can be in use).
void staging_clear(const std::string& staging) {
    WIN32_FIND_DATAW found{};
    std::wstring pattern = update_wide_path(staging + "/*");
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // These two entries must be skipped: deleting ".." would take the whole local application
        // data folder with it.
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0)
            continue;
        std::string name = win_taken(win_wide_to_utf8(found.cFileName));
        // An empty name, from a failed conversion, would make the path name the staging folder
        // itself, so it is left alone.
        if (!name.empty()) path_delete_tree((staging + "/" + name).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

// What stage and stage_files share. setup and host stay empty until their paths are chosen, so the
// clean-up in stage deletes only files that could exist. installer holds the verified file open
// against changes.
struct Staging {
    std::string sid, task, latest;
    std::wstring setup, host;
    UniqueHandle installer;
};

// Carries an HRESULT to stage through the last error, where it is printed in decimal: 0x80070005
// appears as 2147942405.
bool fail_hr(HRESULT hr) {
    SetLastError(static_cast<DWORD>(hr));
    return false;
}

// Steps c to g once the task is known not to run; false leaves the message or last error.
bool stage_files(HostState& state, Staging& s, char* message, size_t size) {
    std::string host, base;
    const char* arch = installer_arch();
    std::string local = win_taken(win_known_folder(FOLDERID_LocalAppData));
    std::string staging = local + "/" + kStagingFolder;
    if (local.empty() || !arch || !update_source(host, base)) return false;
    staging_clear(staging);
    std::string folder = staging + "/" + new_guid_text();
    // An empty GUID text leaves folder as the staging path plus "/", just one character longer.
    // That is refused, as the files would otherwise land in the shared folder.
    if (!win_user_dir_ensure(staging.c_str()) || folder.size() == staging.size() + 1 ||
        !win_user_dir_ensure(folder.c_str()))
        return false;
    s.setup = update_wide_path(folder + "/setup.exe");
    s.host = update_wide_path(folder + "/QuernHaven.exe");
    UniqueHandle out(CreateFileW(s.setup.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return false;
    std::string path = base + "/latest/quern-haven-windows-" + arch + "-setup.exe";
    if (!update_download_from(host.c_str(), path.c_str(), out.get(), nullptr, state.stop_event,
                              message, size) ||
        !FlushFileBuffers(out.get()))
        return false;
    // The download handle shares nothing, so it must be closed before the file can be opened again
    // for the checks.
    out.reset();
    // From here on others can read the file but not write, rename or delete it, so the bytes that
    // pass the signature check are the ones whose version is read. The handle stays open until
    // stage resets it, after the task was started.
    s.installer.reset(CreateFileW(s.setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!s.installer || !file_signer_verify(s.setup.c_str(), s.installer.get())) return false;
    uint32_t ms = 0, ls = 0;
    // The signature alone would also accept an older signed installer; the version must match the
    // release that the server announced.
    if (!installer_version(s.setup, ms, ls) ||
        !update_installer_version_matches(s.latest.c_str(), ms, ls)) {
        put(message, size,
            "The signed installer version does not match the advertised Windows "
            "release.");
        return false;
    }
    // The task runs a copy of this program from the staged folder, because host_update_apply looks
    // for setup.exe beside itself and the installed program must not be running then. TRUE makes
    // the copy fail if the target exists.
    std::wstring self = self_path();
    if (self.empty() || !CopyFileW(self.c_str(), s.host.c_str(), TRUE)) return false;
    std::string staged = win_taken(win_wide_to_utf8(s.host.c_str()));
    std::string xml = update_task_xml(s.sid, staged);
    HRESULT hr = task_scheduler_op(s.task.c_str(), "register-core", xml.c_str(), nullptr);
    if (FAILED(hr)) return fail_hr(hr);
    hr = task_scheduler_op(s.task.c_str(), "start", nullptr, nullptr);
    return SUCCEEDED(hr) || fail_hr(hr);
}

bool stage(HostState& state, const std::string& latest, char* message, size_t size) {
    bool known = false;
    if (update_token_elevated(known) || !known) {
        put(message, size, "Update Quern Haven from your ordinary Windows user session.");
        return false;
    }
    Staging s;
    s.latest = latest;
    s.sid = win_taken(win_current_user_sid());
    s.task = "\\QuernHaven-Update-" + s.sid;
    int task_state = 0;
    // A running task may still use its staged files, and stage_files clears the older ones first.
    // Just a reported running state stops here; a query that fails, as for a task not registered
    // yet, lets the staging go on.
    if (!s.sid.empty() &&
        SUCCEEDED(task_scheduler_op(s.task.c_str(), "query", nullptr, &task_state)) &&
        task_state == TASK_STATE_VALUE_RUNNING) {
        put(message, size, "An Quern Haven update is already running.");
        return false;
    }
    // Cleared so that an empty message after stage_files means it gave no reason of its own, and
    // the general text with the Windows error is used.
    message[0] = '\0';
    bool ok = !s.sid.empty() && stage_files(state, s, message, size);
    // Read before the handle is closed, since later calls may change the last error.
    DWORD error = GetLastError();
    s.installer.reset();
    if (ok) return true;
    if (!message[0])
        std::snprintf(message, size,
                      "Could not stage a trusted Quern Haven update (Windows error %lu).", error);
    // The installer handle, which did not share deletion, is closed by now, or this delete would
    // fail. The emptied folder stays until the next staging clears it.
    if (!s.setup.empty()) DeleteFileW(s.setup.c_str());
    if (!s.host.empty()) DeleteFileW(s.host.c_str());
    return false;
}

// The apps whose cached latest version is newer than the installed one (", " between).
std::string apps_behind(HostState& state) {
    std::string cached, list;
    RegistryModel model;
    std::string error;
    ByteBuffer bytes;
    std::string versions_path = std::string(state.state_folder) + "/" + UPDATE_APP_VERSIONS_FILE;
    if (file_read_all(versions_path.c_str(), UPDATE_APP_VERSIONS_LIMIT, bytes))
        cached.assign(reinterpret_cast<const char*>(bytes.data), bytes.length);
    bytebuf_free(bytes);
    if (!registry_load(model, state.registry_path, false, error)) return "";
    for (size_t i = 0; i < HOST_APP_COUNT; i++) {
        const HostAppEntry& app = host_app_table()[i];
        std::string latest, installed;
        if (!registry_backend_find(&model, app.identifier) ||
            !update_app_versions_find(cached.data(), cached.size(), app.identifier, latest))
            continue;
        // An app without a valid installed version is not skipped: it counts as behind whenever a
        // latest version is cached.
        if (app_bundled_installed_version(state.state_folder, app, installed) &&
            !version_is_newer(latest.c_str(), installed.c_str()))
            continue;
        std::string next = list.empty() ? app.name : list + ", " + app.name;
        // A name that would take the list past 511 bytes is left out, but a shorter one after it
        // can still be added.
        if (next.size() <= 511) list = next;
    }
    registry_close(model, false, error);
    return list;
}

} // namespace

bool host_update_operation(ByteBuffer& reply, HostState& state, const char* operation) {
    bool check = equal(operation, "checkUpdate") || equal(operation, "checkQuernHavenUpdate");
    bool apply = equal(operation, "update") || equal(operation, "updateQuernHaven");
    // Only an apply takes the busy flag; a check runs without it and so works during an update.
    bool took = apply && update_busy_take();
    char message[1024] = "";
    bool ok = false, newer = false;
    std::string latest;
    if (!check && !took) {
        put(message, sizeof message,
            update_busy_now() ? "An update is already running."
                              : "This update operation is not supported.");
    } else {
        ok = update_check_request_until("extra", state.stop_event, message, sizeof message);
        latest = update_latest_version();
        // Compared even after a failed check, but the answer's flags and text use newer only when
        // ok is set.
        newer = version_is_newer(latest.c_str(), host_setting_version);
        if (apply && ok && newer) ok = stage(state, latest, message, sizeof message);
        // A handed-over update ends this host: the flag stays until it does.
        if (took && !(ok && newer)) update_busy_clear();
    }
    std::string text = message;
    if (ok)
        text = !newer  ? "Quern Haven is up to date."
               : apply ? "Installing update. Quern Haven will reconnect shortly."
                       : "A newer version of Quern Haven is available.";
    // The app versions are refreshed even when the Windows check failed, while their names join
    // the text only after a good one.
    if (check && !state.administrator && state.state_folder) {
        app_versions_refresh(state);
        std::string behind = state.registry_path ? apps_behind(state) : "";
        if (ok && !behind.empty()) text += " App updates are available: " + behind + ".";
    }
    if (text.size() > 1023) text.resize(1023);
    // 5 is bit 0 (ok) plus bit 2 (newer), 1 is ok alone. A failed staging gives 0 although a newer
    // version is known.
    uint32_t flags = ok ? (newer ? 5u : 1u) : 0u;
    return update_answer(reply, flags, text, host_setting_version, latest);
}

bool host_update_answer_stops_host(const char* operation, const ByteBuffer& reply) {
    bool handed_over = equal(operation, "update") || equal(operation, "updateQuernHaven") ||
                       equal(operation, "uninstallQuernHaven");
    if (!handed_over || reply.length < 28) return false;
    uint32_t flags = bytebuf_load_u32(reply.data);
    // An apply that found the host up to date hands nothing over.
    bool uninstall = equal(operation, "uninstallQuernHaven");
    // An update answered with 1 was up to date, so the host goes on; 5 stops it. An uninstall
    // never sets bit 2, so 1 is enough there.
    return (flags & 1u) && (uninstall || (flags & 4u));
}

int host_update_apply() {
    bool known = false;
    if (update_token_elevated(known) || !known) return 1;
    std::string folder = win_taken(win_exe_directory());
    if (folder.empty()) return 1;
    std::wstring setup = update_wide_path(folder + "/setup.exe");
    // Stays 1 unless the installer ran and gave an exit code, so the recorded result also covers a
    // failed open, signature check or start.
    DWORD code = 1;
    bool ok = false;
    UniqueHandle installer(CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Verified again, because the handle that guarded the file during staging was closed and the
    // file could have changed since.
    if (installer && file_signer_verify(setup.c_str(), installer.get())) {
        // Gives the host that started this task time to send its answer and end before the
        // installer replaces its program.
        Sleep(kApplyDelayMs);
        std::wstring line = L"\"" + setup + L"\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a constant. The path is quoted because it can contain spaces.
        if (CreateProcessW(setup.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                           nullptr, nullptr, &startup, &process)) {
            CloseHandle(process.hThread);
            WaitForSingleObject(process.hProcess, INFINITE);
            if (!GetExitCodeProcess(process.hProcess, &code)) code = 1;
            CloseHandle(process.hProcess);
            ok = code == 0;
        }
    }
    // The handle must go before DeleteFileW below, as it was opened without sharing deletion.
    installer.reset();
    std::string local = win_taken(win_known_folder(FOLDERID_LocalAppData));
    std::string text = update_result_text(ok, code);
    if (!local.empty()) {
        std::string state_folder = local + "/QuernHaven";
        win_user_dir_ensure(state_folder.c_str());
        file_write_atomic((state_folder + "/update-result.txt").c_str(), text.data(), text.size());
    }
    std::string sid = win_taken(win_current_user_sid());
    // Runs after success and failure alike, so a failed update still brings the host back.
    if (!sid.empty()) task_scheduler_op(("\\QuernHaven-" + sid).c_str(), "start", nullptr, nullptr);
    DeleteFileW(setup.c_str());
    return ok ? 0 : 1;
}
