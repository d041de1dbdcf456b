/*
 * Sets up, locks and frees the host's shared record, and closes a registry model on its behalf.
 * Code that changes shared state holds the host lock and calls host_changed, which raises the
 * generation and wakes the waiters. host_registry_release ends the use of a loaded model: it works
 * out the endpoint names, closes the model and then publishes the names.
 */
#include "windows/host/host_state.h"

#include "common/registry_store.h"
#include "windows/host/app_status_win32.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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
    // The loop takes the addresses of the fields, so that each can also be set to null after its
    // text is freed.
    for (char** text : {&state.state_folder, &state.registry_path, &state.program_folder,
                        &state.web_folder, &state.service_name}) {
        std::free(*text);
        *text = nullptr;
    }
    // No thread may hold or wait for the lock by now.
    DeleteCriticalSection(&state.lock);
}

// A critical section may be entered again by the thread that holds it; each entry needs its own
// host_unlock.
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

bool host_registry_release(HostState& state, RegistryModel& model, bool save) {
    // The names come from the model as it is saved, and reach the file only once it is.
    bool publish = !state.writer;
    std::string text;
    std::vector<std::string> left_out;
    AppStatusNames names{&state, &model};
    // Has to run before registry_close, which clears the model the names are read from.
    if (publish)
        sshpub_host_endpoint_names(model, !state.administrator, app_status_for_names, &names, text,
                                   left_out);
    std::string error;
    if (!registry_close(model, save, error)) {
        host_log_append(state.state_folder,
                        error.empty() ? "Registry save failed." : error.c_str());
        return false;
    }
    if (publish) endpoint_names_publish(state, text, left_out);
    return true;
}
