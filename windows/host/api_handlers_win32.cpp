/*
 * Answers the HTTP requests for backends, events and layout from the host state. A backends answer
 * gathers records from the user's overview, then from a temporary administrator scope, and merges
 * them last. An events answer loops over three throttled polls that call host_changed when a task
 * or registry differs, and the loop ends once host.generation or a stamp has moved. The polls keep
 * their previous results in function statics and in HostState, so they rely on the host lock that
 * the caller holds.
 */
#include "windows/host/api_handlers_win32.h"

#include "common/registry_store.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/host/admin_context.h"
#include "windows/host/api_answers.h"
#include "windows/host/app_bundled.h"
#include "windows/host/app_status_win32.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/command_runner.h"
#include "windows/host/host_apps.h"
#include "windows/host/layout_store.h"
#include "windows/host/overview_windows.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads an unsigned decimal. Empty text, a character that is not a digit, or a number too large
// gives 0. The bound is tested before multiplying and leaves room for a final 9, so the largest
// accepted value is 18446744073709551609.
uint64_t query_u64(const HttpRequest& request, const char* name) {
    std::string text = win_taken(http_query_param(request, name));
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return 0;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

// The zero timeout only tests the event, so this does not block while the host lock is held.
bool stopping(const HostState& state) {
    return WaitForSingleObject(state.stop_event, 0) == WAIT_OBJECT_0;
}

// The administrator scope read-only, with its command apps and the host's web folder; it
// is let go when the record goes.
struct AdminScope {
    HostState state{};
    bool open = false;
    // A scope whose opening failed is not passed to admin_context_free.
    ~AdminScope() {
        if (open) admin_context_free(state);
    }
};

bool admin_scope_open(AdminScope& scope, const HostState& host) {
    if (!admin_context_open(scope.state, false)) return false;
    scope.open = true;
    // The scope gets its own copy of the host's folder, so the two states never share one pointer.
    // A null folder becomes an empty string.
    std::free(scope.state.web_folder);
    scope.state.web_folder = win_xstrdup(host.web_folder ? host.web_folder : "");
    command_apps_load(scope.state);
    return true;
}

// A registry that cannot be loaded counts as having no Quill, which lets api_backends_answer add
// its placeholder record.
bool admin_has_quill(const AdminScope& scope) {
    RegistryModel model;
    std::string error;
    return registry_load(model, scope.state.registry_path, false, error) &&
           registry_backend_find(&model, "org.quernhaven.Quill") != nullptr;
}

// Parses into a separate list first, so a document that fails leaves the records gathered so far
// untouched.
bool records_append(const ByteBuffer& document, std::vector<std::string>& all) {
    std::vector<std::string> part;
    if (!overview_records(document, part)) return false;
    all.insert(all.end(), part.begin(), part.end());
    return true;
}

// The six built-in apps' user tasks, at most once a second; a changed state is news.
void app_bundled_states_poll(HostState& host) {
    // Starts at 0, the value a failed query also gets. On the first poll a task that cannot be
    // queried is therefore no news, while one with a nonzero state is.
    static int last[HOST_APP_COUNT];
    static uint64_t polled_ms = 0;
    uint64_t now = GetTickCount64();
    // Zero means not polled yet. After a poll at 5000 ms, a call at 5999 returns here and one at
    // 6000 polls again.
    if (polled_ms != 0 && now - polled_ms < STATE_POLL_INTERVAL_MS) return;
    polled_ms = now;
    std::string sid = win_taken(win_current_user_sid());
    bool changed = false;
    for (size_t i = 0; i < HOST_APP_COUNT; i++) {
        std::string task = "\\QuernHaven-" + std::string(host_app_table()[i].name) + "-" + sid;
        int state = 0;
        if (FAILED(task_scheduler_op(task.c_str(), "query", nullptr, &state))) state = 0;
        if (state != last[i]) changed = true;
        // Stored for each app before anything is announced, so several changes in one round grow
        // the generation once.
        last[i] = state;
    }
    if (changed) host_changed(host);
}

// Gives -1 when the query fails, which keeps a failed query apart from a task state of 0 in the
// administrator hash.
int task_state_of(const std::string& task) {
    int state = 0;
    return SUCCEEDED(task_scheduler_op(task.c_str(), "query", nullptr, &state)) ? state : -1;
}

// Backends with a task of their own and the command apps: their states through the status
// cache, which re-queries a task at most once a second and grows the generation on a change.
void task_backend_states_poll(HostState& host) {
    static uint64_t polled_ms = 0;
    uint64_t now = GetTickCount64();
    if (polled_ms != 0 && now - polled_ms < STATE_POLL_INTERVAL_MS) return;
    polled_ms = now;
    RegistryModel model;
    std::string error;
    if (!registry_load(model, host.registry_path, false, error)) return;
    for (const BackendRow& row : model.backends) {
        if (host_app_find(row.service_id.c_str())) continue; // polled on their own
        bool running = false, known = false;
        // Called for its effect on the status cache; the two results are not used here.
        app_backend_status(host, row, &running, &known);
    }
}

// The administrator registry's write time and its tasks' states, at most once a second.
void admin_states_poll(HostState& host) {
    uint64_t now = GetTickCount64();
    if (host.admin_poll_ms != 0 && now - host.admin_poll_ms < STATE_POLL_INTERVAL_MS) return;
    host.admin_poll_ms = now;
    AdminScope scope;
    // Stays 0 when the scope cannot be opened, so an administrator registry that appears or goes
    // away also shows up as a difference.
    uint64_t hash = 0;
    if (admin_scope_open(scope, host)) {
        hash = host_file_facts(scope.state.registry_path).write_time;
        for (CommandApp* app = scope.state.command_apps; app; app = app->next)
            hash = hash * 33 + uint64_t(int64_t(task_state_of(app->task_path)));
        std::string sid = win_taken(win_current_user_sid());
        std::string quill =
            app_bundled_admin_task_name(*host_app_find("org.quernhaven.Quill"), sid);
        // Each step multiplies by 33 and adds a state, so order counts. With write time 100, one
        // command app in state 3 and a failed Quill query, the hash goes 100, 3303, 108998; the -1
        // wraps as unsigned and subtracts one.
        hash = hash * 33 + uint64_t(int64_t(task_state_of(quill)));
    }
    if (hash != host.admin_state_hash) {
        host.admin_state_hash = hash;
        host_changed(host);
    }
}

uint64_t events_overview_stamp(HostState& host) {
    uint64_t snapshot = host.containers ? ctrhost_request_discovery(host.containers) : 0;
    return overview_stamp(snapshot, host.generation);
}

// Watches the log through its path, size and write time without reading its text. When the request
// names no log, the stamp is that of an empty path with zeros.
uint64_t events_log_stamp(HostState& host, const HttpRequest& request) {
    std::string path = api_log_path_for_request(host, request);
    if (path.empty()) return log_stamp("", 0, 0);
    FileFacts facts = host_file_facts(path.c_str());
    return log_stamp(path, facts.size, facts.write_time);
}

} // namespace

bool (*pipe_client_session_check)(void* pipe) = pipe_client_session_read;

bool pipe_client_same_session(void* pipe) {
    return pipe_client_session_check(pipe);
}

// Session 0 is refused even if the host itself runs there, and a failure to read either session id
// counts as a different session.
bool pipe_client_session_read(void* pipe) {
    ULONG client = 0;
    DWORD own = 0;
    if (!GetNamedPipeClientSessionId(static_cast<HANDLE>(pipe), &client) || client == 0)
        return false;
    return ProcessIdToSessionId(GetCurrentProcessId(), &own) && own == client;
}

// The user's overview is required: if it cannot be built or parsed, the result is false and the
// answer stays empty. The administrator's part is optional and its failure leaves the user's
// records in place.
bool api_backends_answer(ByteBuffer& answer, HostState& state, bool same_session) {
    bytebuf_free(answer);
    ByteBuffer user;
    std::vector<std::string> records;
    bool ok = overview_build_windows(user, state) && records_append(user, records);
    bytebuf_free(user);
    if (!ok) return false;
    AdminScope scope;
    bool quill = false;
    if (admin_scope_open(scope, state)) {
        scope.state.same_session = same_session ? 1 : 0;
        if (!sshpub_pipe_allowlist_sync(scope.state))
            host_log_append(state.state_folder, "Could not update the HTTP pipe allowlist.");
        ByteBuffer admin;
        if (overview_build_windows(admin, scope.state)) records_append(admin, records);
        bytebuf_free(admin);
        quill = admin_has_quill(scope);
    }
    // Also reached when the administrator scope did not open, since quill is still false then. A
    // client from another session gets no such record.
    if (same_session && !quill) {
        const HostAppEntry* app = host_app_find("org.quernhaven.Quill");
        ByteBuffer extra;
        overview_put_not_installed(extra, app->identifier, app->name, app->symbol, "system");
        // The string copies the bytes, so the buffer can be freed right after.
        records.emplace_back(reinterpret_cast<const char*>(extra.data), extra.length);
        bytebuf_free(extra);
    }
    overview_merge(answer, records);
    return true;
}

void api_events_answer(ByteBuffer& answer, HostState& host, const HttpRequest& request) {
    ChangeState s;
    s.since_backends = query_u64(request, "sinceBackends");
    s.since_overview = query_u64(request, "sinceOverview");
    s.since_log = query_u64(request, "sinceLog");
    s.watch_log = !win_taken(http_query_param(request, "serviceID")).empty();
    // Stamps are taken before the loop because a client whose generation is already out of date
    // skips the loop and still needs them in its answer.
    s.overview = events_overview_stamp(host);
    if (s.watch_log) s.log = events_log_stamp(host, request);
    uint64_t deadline = GetTickCount64() + EVENTS_WAIT_MS;
    while (host.generation == s.since_backends && !stopping(host)) {
        app_bundled_states_poll(host);
        task_backend_states_poll(host);
        admin_states_poll(host);
        // The polls above may have grown the generation, so it is tested again before sleeping;
        // otherwise that news would wait for another slice.
        if (host.generation != s.since_backends) break;
        s.overview = events_overview_stamp(host);
        if (s.watch_log) s.log = events_log_stamp(host, request);
        if (s.overview != s.since_overview || (s.watch_log && s.log != s.since_log)) break;
        // Releases the host lock while asleep and takes it back before returning. A change wakes
        // it early; otherwise the 250 ms slice brings the loop back to its stop test and polls,
        // which with their 1000 ms interval do real work in about every fourth slice.
        SleepConditionVariableCS(&host.changed, &host.lock, EVENTS_SLICE_MS);
        if (GetTickCount64() >= deadline) break;
    }
    // Read after the loop, so a change that came during the last sleep is still reported.
    s.generation = host.generation;
    ByteBuffer layout;
    // The registry is loaded for the layout only when the overview flag is set; otherwise an empty
    // record is passed on.
    if (change_flags(s) & CHANGE_OVERVIEW) api_layout_record(host, layout);
    change_answer_write(answer, s, &layout);
    bytebuf_free(layout);
}

bool api_layout_record(HostState& host, ByteBuffer& record) {
    RegistryModel model;
    std::string error;
    // Cleared before loading, so a registry that cannot be read does not leave an earlier record
    // behind.
    bytebuf_free(record);
    return registry_load(model, host.registry_path, false, error) &&
           layout_store_read(model, record);
}

void api_layout_answer(ByteBuffer& answer, HostState& host, const HttpRequest& request,
                       int& status) {
    // The hooks are lambdas without captures, so they reach the host only through the context
    // pointer.
    LayoutStoreHooks hooks{};
    hooks.context = &host;
    hooks.release = [](void* c, RegistryModel& model) {
        return host_registry_release(*static_cast<HostState*>(c), model, true);
    };
    hooks.log = [](void* c, const char* text) {
        host_log_append(static_cast<HostState*>(c)->state_folder, text);
    };
    hooks.changed = [](void* c) { host_changed(*static_cast<HostState*>(c)); };
    // Only an exact, upper-case "POST" saves; other methods are passed on as reads.
    bool save = std::strcmp(request.method, "POST") == 0;
    layout_store_request(host.registry_path, save, request.body.data, request.body.length, hooks,
                         answer, status);
}
