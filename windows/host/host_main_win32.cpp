/*
 * Turns the process command line into one job and its exit code. host_entry splits the line, and
 * host_main tries the single-argument jobs, then the three-argument administrator command, then
 * the general options. Those fill an Options record, whose texts long_run moves into a HostState
 * before starting a command job, the service or the ordinary run. Along this chain a negative code
 * means that nothing has decided the result yet.
 */
#include "windows/host/host_main_win32.h"
#include "windows/containers/winctr_discovery_win32.h"
#include "windows/host/win_memory.h"

#include "windows/host/admin_command_job_win32.h"
#include "windows/host/host_service_win32.h"
#include "windows/host/host_startup_win32.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/run_command_job_win32.h"
#include "windows/host/task_scheduler_setup_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <string>

namespace {

bool is(const wchar_t* arg, const wchar_t* option) {
    return std::wcscmp(arg, option) == 0;
}

int unsupported() {
    std::fputs(HOST_UNSUPPORTED_OPTION, stderr);
    std::fflush(stderr);
    return 1;
}

// The texts are owned, and host_main frees them at its end; code that takes one over must set the
// field to null.
struct Options {
    bool service = false;
    bool initialize = false;
    bool run_command = false;
    bool state_missing = false; // a value that did not convert counts as missing
    bool name_missing = false;
    char* service_name = nullptr;
    char* state_folder = nullptr;
    char* program_folder = nullptr;
    char* command_id = nullptr;
};

// Frees the earlier text, so an option given twice keeps its last value.
void replace(char*& field, char* value) {
    std::free(field);
    field = value;
}

// The state folder made absolute by the system; none when it would need 32768 units or more.
char* full_path(const wchar_t* value) {
    auto* buffer = static_cast<wchar_t*>(std::malloc(HOST_FULL_PATH_UNITS * sizeof(wchar_t)));
    if (!buffer) return nullptr;
    // On success n leaves out the terminator; for a buffer that is too small it is the size
    // needed, terminator included. Zero is a failure, so only 1 to 32767 means a path.
    DWORD n = GetFullPathNameW(value, HOST_FULL_PATH_UNITS, buffer, nullptr);
    char* out = n > 0 && n < HOST_FULL_PATH_UNITS ? win_wide_to_utf8(buffer) : nullptr;
    std::free(buffer);
    return out;
}

int print_pipe() {
    std::string pipe = win_taken(pipe_user_name(sshpub_host_backend));
    if (pipe.empty()) return 1;
    std::printf("%s\n", pipe.c_str());
    std::fflush(stdout);
    return 0;
}

// -1: go on; otherwise the exit code.
int read_options(int count, wchar_t** args, Options& o) {
    for (int i = 0; i < count; i++) {
        const wchar_t* arg = args[i];
        // A value option that comes last has no value, matches none of its branches and ends as
        // unsupported.
        bool has_value = i + 1 < count;
        // Answers at once, without looking at the options after it.
        if (is(arg, L"--pipe")) return print_pipe();
        if (is(arg, L"--service")) {
            o.service = true;
            // The default fills in only when no name was given: a later --service-name replaces
            // it, and an earlier one that failed to convert is not hidden by it.
            if (!o.service_name && !o.name_missing) o.service_name = _strdup("QuernHaven");
        } else if (is(arg, L"--initialize")) {
            o.initialize = true;
        } else if (has_value && is(arg, L"--service-name")) {
            char* value = win_wide_to_utf8(args[++i]);
            o.name_missing = !value;
            replace(o.service_name, value);
        } else if (has_value && is(arg, L"--run-command")) {
            o.run_command = true;
            replace(o.command_id, win_wide_to_utf8(args[++i]));
        } else if (has_value && is(arg, L"--state")) {
            // A trial conversion tells two failures apart: text that does not convert is noted and
            // parsing goes on, while a path that cannot be made absolute ends it with 1.
            char* probe = win_wide_to_utf8(args[++i]);
            std::free(probe);
            if (!probe) {
                o.state_missing = true;
                continue;
            }
            char* value = full_path(args[i]);
            if (!value) return 1;
            replace(o.state_folder, value);
        } else if (has_value && is(arg, L"--directory")) {
            replace(o.program_folder, win_wide_to_utf8(args[++i]));
        } else {
            return unsupported();
        }
    }
    return -1;
}

// Publishing the host's pipes for QuernSSH: allowlist first, then both activation mappings.
int initialize() {
    std::string http = win_taken(pipe_user_name(sshpub_host_backend));
    bool listed = !http.empty() && sshpub_pipe_allowlist_add({http});
    std::string sid = win_taken(win_current_user_sid());
    std::string api = win_taken(pipe_user_name("org.quernhaven.quernhavend"));
    std::string task = "\\QuernHaven-" + sid;
    if (sid.empty() || http.empty() || api.empty() || !listed) return 1;
    return sshpub_activation_set(http, &task) && sshpub_activation_set(api, &task) ? 0 : 1;
}

// Uses forward slashes throughout: C:\Data gives C:/Data/registry.qrwa.
std::string registry_path_of(const std::string& state_folder) {
    std::string path = state_folder + "/registry.qrwa";
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    return path;
}

int long_run(Options& o) {
    HostState state;
    host_state_init(state);
    // The texts move to the state, and host_state_free releases them; the null left behind keeps
    // host_main from freeing them again.
    state.state_folder = o.state_folder;
    o.state_folder = nullptr;
    state.service_name = o.service_name ? o.service_name : _strdup("");
    o.service_name = nullptr;
    // Noted before the default is filled in, since afterwards a given folder and the executable's
    // own look the same.
    bool own_folder = !o.program_folder;
    state.program_folder = o.program_folder ? o.program_folder : win_exe_directory();
    o.program_folder = nullptr;
    int code = 1;
    if (state.program_folder && state.service_name) {
        state.web_folder = _strdup((std::string(state.program_folder) + "/web").c_str());
        state.registry_path = _strdup(registry_path_of(state.state_folder).c_str());
        state.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (state.stop_event && state.web_folder && state.registry_path) {
            if (o.run_command)
                code = run_command_job(state, o.command_id, own_folder);
            else if (o.service)
                code = host_service_run(state);
            else
                code = host_run_ordinary(state);
        }
    }
    // The console and service handlers reach the state through this pointer, so it is cleared
    // before the event is closed and the state freed.
    host_current_set(nullptr);
    if (state.stop_event) CloseHandle(state.stop_event);
    host_state_free(state);
    return code;
}

int single_job(const wchar_t* arg) {
    // Runs before host_update_init, unlike the other jobs here.
    if (is(arg, L"--apply-update")) return host_update_apply();
    host_update_init();
    if (is(arg, L"--setup-install")) return host_task_setup("install");
    if (is(arg, L"--setup-stop")) return host_task_setup("stop");
    if (is(arg, L"--setup-remove")) return host_task_setup("remove");
    if (is(arg, L"--wsl-list")) return ctrhost_list_command();
    return -1;
}

} // namespace

int host_main(int count, wchar_t** args) {
    // With a single argument the call is left to single_job, which has to test for --apply-update
    // first.
    if (count != 1) host_update_init();
    if (count == 1) {
        int code = single_job(args[0]);
        if (code >= 0) return code;
    }
    if (count == 3 && is(args[0], L"--apply-admin-command"))
        return admin_command_job(args[1], args[2]);
    Options o;
    std::string base = win_taken(win_known_folder(FOLDERID_LocalAppData));
    if (base.empty()) return 1;
    o.state_folder = _strdup((base + "/QuernHaven").c_str());
    int code = read_options(count, args, o);
    // A code already decided by the parsing, such as 0 from --pipe, wins over a missing value.
    if (code < 0 && (o.state_missing || o.name_missing || !o.state_folder)) code = 1;
    if (code < 0 && o.initialize) code = initialize();
    if (code < 0) code = long_run(o);
    for (char* text : {o.service_name, o.state_folder, o.program_folder, o.command_id})
        std::free(text);
    return code;
}

int host_entry() {
    // What the host prints ends with a bare line feed, as its callers read it.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args) return 1;
    // Skips the program name; an empty list passes zero arguments.
    int code = host_main(count > 0 ? count - 1 : 0, args + (count > 0 ? 1 : 0));
    LocalFree(args);
    return code;
}
