#include "windows/host/host_state.h"

#include "common/registry_store.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t log_limit = 4194304;
// daemon.log is rewritten whole: one append at a time keeps every line.
SRWLOCK log_lock = SRWLOCK_INIT;

const char* names_file(const HostState& state) {
    return state.administrator ? "quernhaven-administrator" : "quernhaven";
}

// The scope's endpoint-names file; each frontend left out is named in the log.
void endpoint_names_publish(HostState& state, const std::string& text,
                            const std::vector<std::string>& left_out) {
    for (const std::string& frontend : left_out) {
        std::string line =
            "Endpoint names leave out " + frontend + ": its name or address breaks the limits.";
        host_log_append(state.state_folder, line.c_str());
    }
    if (!sshpub_endpoints_file_write(names_file(state), text))
        host_log_append(state.state_folder, "Could not publish endpoint names.");
}

} // namespace

void host_state_init(HostState& state) {
    InitializeCriticalSection(&state.lock);
    InitializeConditionVariable(&state.changed);
}

void host_state_free(HostState& state) {
    for (char** text : {&state.state_folder, &state.registry_path, &state.program_folder,
                        &state.web_folder, &state.service_name}) {
        std::free(*text);
        *text = nullptr;
    }
    DeleteCriticalSection(&state.lock);
}

void host_lock(HostState& state) {
    EnterCriticalSection(&state.lock);
}

void host_unlock(HostState& state) {
    LeaveCriticalSection(&state.lock);
}

void host_changed(HostState& state) {
    state.generation++;
    WakeAllConditionVariable(&state.changed);
}

void host_log_append(const char* state_folder, const char* message) {
    AcquireSRWLockExclusive(&log_lock);
    if (state_folder && *state_folder) {
        std::string path = std::string(state_folder) + "/daemon.log";
        ByteBuffer text;
        if (!file_read_all(path.c_str(), log_limit, text)) bytebuf_free(text);
        SYSTEMTIME now{};
        GetSystemTime(&now);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ ", now.wYear, now.wMonth,
                      now.wDay, now.wHour, now.wMinute, now.wSecond);
        if (bytebuf_append_str(text, stamp) && bytebuf_append_str(text, message) &&
            bytebuf_append_str(text, "\n"))
            file_write_atomic(path.c_str(), text.data, text.length);
        bytebuf_free(text);
    }
    std::fprintf(stderr, "%s\n", message);
    ReleaseSRWLockExclusive(&log_lock);
}

bool host_registry_release(HostState& state, RegistryModel& model, bool save) {
    // The names come from the model as it is saved, and reach the file only once it is.
    bool publish = !state.writer;
    std::string text;
    std::vector<std::string> left_out;
    if (publish)
        sshpub_host_endpoint_names(model, !state.administrator, nullptr, nullptr, text, left_out);
    std::string error;
    if (!registry_close(model, save, error)) {
        host_log_append(state.state_folder,
                        error.empty() ? "Registry save failed." : error.c_str());
        return false;
    }
    if (publish) endpoint_names_publish(state, text, left_out);
    return true;
}
