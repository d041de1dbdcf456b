/*
 * Answers the change long-poll by reducing the backends, one log and the home view to 64-bit
 * stamps and comparing them with those in the query. change_request either answers at once or
 * leaves the watched log, the stamps and a deadline in the ApiClient. The hook table at the end
 * hands the same stamp functions and answer writer to the reactor, so its later comparisons use
 * values computed in the same way. Logs named by backend are found through registry rows cached by
 * file stamp.
 */
#include "daemon/web_changes.h"

#include "daemon/web_overview.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/hash.h"
#include "common/registry_store.h"
#include "common/url_http.h"
#include "daemon/api_answer.h"
#include "daemon/api_reactor.h"
#include "daemon/daemon_settings.h"
#include "daemon/endpoint_probes.h"
#include "daemon/web_layout.h"

#include <cstring>

namespace {

// The system registry counts only when it is another file than the user registry.
bool system_registry_separate(const DaemonSettings& settings) {
    // Without this test a registry used in both roles would be hashed and searched twice.
    return !settings.system_registry.empty() && settings.system_registry != settings.user_registry;
}

// The log rows of one registry file, kept while the file's stamp stays the same. Waiting
// long-polls look their logs up on every turn of the loop; a large registry must not be read
// again for each of them on each turn.
struct LogRows {
    std::string registry;
    // 0 means that no usable rows are held.
    uint64_t stamp = 0;
    std::vector<LogPathRow> rows;
};

const std::vector<LogPathRow>* log_rows_of(const std::string& registry) {
    static std::vector<LogRows> cache; // the user and the system registry: reactor thread only
    LogRows* entry = nullptr;
    for (LogRows& candidate : cache) {
        if (candidate.registry == registry) entry = &candidate;
    }
    // Adding an entry can move the others, and the returned pointer aims into this vector. A
    // caller must be done with the rows before it asks for another registry.
    if (!entry) entry = &cache.emplace_back(LogRows{registry, 0, {}});
    // Stamped before the read: a change in between only makes the next look-up read again.
    uint64_t stamp = registry_stamp(registry.c_str());
    if (entry->stamp != 0 && entry->stamp == stamp) return &entry->rows;
    RegistryModel model;
    std::string error;
    // Cleared before the load, so that after a failure the old rows are not taken as current and
    // the next look-up reads the file again.
    entry->stamp = 0;
    if (!registry_load(model, registry.c_str(), false, error)) return nullptr;
    entry->rows = std::move(model.log_paths);
    entry->stamp = stamp;
    return &entry->rows;
}

bool lookup_in(const std::string& registry, const char* service_id, int32_t index,
               std::string& out) {
    const std::vector<LogPathRow>* rows = registry.empty() ? nullptr : log_rows_of(registry);
    if (!rows) return false;
    // Counts only the rows of this backend: with rows for a, b, a, index 1 of a is the third row.
    // The output is left untouched when nothing matches.
    int32_t seen = 0;
    for (const LogPathRow& row : *rows) {
        if (row.service_id != service_id) continue;
        if (seen++ == index) {
            out = row.path;
            return true;
        }
    }
    return false;
}

} // namespace

uint64_t str_parse_u64(const char* text) {
    if (!text || !*text) return 0;
    uint64_t value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
        // of 5 still passes and gives the largest 64-bit value, while a 6 returns 0.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t frontends_availability_stamp() {
    const DaemonSettings& settings = daemon_settings();
    uint64_t stamp =
        hash_combine(HASH_FNV_OFFSET, probe_registry_hash(settings.user_registry.c_str()));
    if (!system_registry_separate(settings)) return stamp;
    return hash_combine(stamp, probe_registry_hash(settings.system_registry.c_str()));
}

uint64_t backends_stamp() {
    const DaemonSettings& settings = daemon_settings();
    uint64_t stamp = api_generation();
    stamp = hash_combine(stamp, registry_stamp(settings.user_registry.c_str()));
    // A file used as both registries is mixed in twice here, which does no harm as stamps are
    // compared only for equality.
    stamp = hash_combine(stamp, registry_stamp(settings.system_registry.c_str()));
    // Unit states count only when the internal manager is off.
    if (!settings.internal_manager) stamp = hash_combine(stamp, overview_unit_states_stamp());
    return hash_combine(stamp, frontends_availability_stamp());
}

uint64_t log_stamp_for_path(const char* path) {
    char resolved[PATH_TEXT_SIZE];
    path_expand_home(path, resolved, sizeof resolved);
    // The backends stamp is part of the log stamp, so a change to the backends also shows as a log
    // change, even when the file is the same.
    return hash_combine(backends_stamp(), file_stamp(resolved));
}

bool log_path_lookup(const char* service_id, int32_t index, std::string& out) {
    const DaemonSettings& settings = daemon_settings();
    if (!service_id || index < 0) return false;
    // The index starts again in the system registry. With one user row for the backend, index 1
    // looks for the second system row, not the first.
    if (lookup_in(settings.user_registry, service_id, index, out)) return true;
    return system_registry_separate(settings) &&
           lookup_in(settings.system_registry, service_id, index, out);
}

uint64_t log_stamp_for_backend(const char* service_id, int32_t index) {
    std::string path;
    // A backend without a log still gets a stamp that follows the backends, so registering a log
    // later changes it and wakes the waiting page.
    if (!log_path_lookup(service_id, index, path)) return hash_combine(backends_stamp(), 0);
    return path.empty() ? 0 : log_stamp_for_path(path.c_str());
}

void change_answer_send(UiResponse& response, bool backends_changed, bool log_changed,
                        bool timed_out, uint64_t backends, uint64_t log, bool home_view_changed,
                        uint64_t home_view) {
    uint32_t flags = 0;
    if (backends_changed) flags |= CHANGE_BACKENDS;
    if (log_changed) flags |= CHANGE_LOG;
    if (timed_out) flags |= CHANGE_TIMED_OUT;
    if (home_view_changed) flags |= CHANGE_HOME_VIEW;
    ByteBuffer answer;
    ByteBuffer layout;
    // The layout is read only when the home view changed. If that read fails, the flag stays set
    // and the answer goes out without a record.
    bool with_layout = home_view_changed && layout_read_valid(layout);
    if (!bytebuf_append_zeros(answer, CHANGE_ANSWER_SIZE) || !bytebuf_put_u32(answer, 0, flags) ||
        !bytebuf_put_buffer(answer, 32, with_layout ? &layout : nullptr)) {
        api_ui_response_set_text(response, 500, "out of memory\n");
        return;
    }
    // The head reserved above covers these stores: three stamps of eight bytes at 8, 16 and 24 end
    // at 32, where the layout reference begins.
    bytebuf_store_u64(answer.data + 8, backends);
    bytebuf_store_u64(answer.data + 16, log);
    bytebuf_store_u64(answer.data + 24, home_view);
    bytebuf_free(response.body);
    http_respond_bytes(response, 200, answer);
}

namespace {

struct ChangeQuery {
    bool overview = false;
    uint64_t since_overview = 0, since_backends = 0, since_log = 0;
    char service_id[4096] = "";
    char path[4096] = "";
    int32_t log_index = 0;
};

uint64_t query_u64(const char* query, const char* name, bool* present) {
    // Room for the 20 digits of the largest 64-bit value.
    char text[32] = "";
    bool found = http_query_get(query, name, text, sizeof text);
    if (present) *present = found;
    return found ? str_parse_u64(text) : 0;
}

void change_query_read(const char* query, ChangeQuery& q) {
    // The presence of sinceOverview, not its value, decides whether the home view is watched, so a
    // first request can send 0.
    q.since_overview = query_u64(query, "sinceOverview", &q.overview);
    q.since_backends = query_u64(query, "sinceBackends", nullptr);
    q.since_log = query_u64(query, "sinceLog", nullptr);
    http_query_get(query, "serviceID", q.service_id, sizeof q.service_id);
    http_query_get(query, "path", q.path, sizeof q.path);
    char index[32] = "";
    if (http_query_get(query, "logIndex", index, sizeof index)) {
        long long n = std::strtoll(index, nullptr, 10);
        // Limited before the cast: -3 becomes 0 and a number above INT32_MAX becomes INT32_MAX.
        // Text that is not a number reads as 0.
        q.log_index = n < 0 ? 0 : n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    }
}

// The client's watched log: its path when given, else the backend's log at the index.
uint64_t client_log_stamp(const ApiClient& client) {
    if (!client.log_path.empty()) return log_stamp_for_path(client.log_path.c_str());
    if (!client.service_id.empty())
        return log_stamp_for_backend(client.service_id.c_str(), client.log_index);
    return 0;
}

} // namespace

bool change_request(ApiClient& client, const char* query, UiResponse& response) {
    ChangeQuery q;
    change_query_read(query ? query : "", q);
    if (q.overview) api_reactor().last_interest = api_now_ms();
    client.log_path = q.path;
    // A path wins over a backend, and only one of the two is kept. These fields must be set before
    // client_log_stamp, which reads them from the client.
    client.service_id = q.path[0] ? "" : q.service_id;
    client.log_index = q.log_index;
    bool watches_log = !client.log_path.empty() || !client.service_id.empty();
    uint64_t backends = backends_stamp();
    uint64_t home_view = layout_stamp();
    uint64_t log = client_log_stamp(client);
    // A stamp of 0 means that the page has none yet, so it gets an answer at once instead of
    // waiting.
    bool backends_changed = q.since_backends == 0 || q.since_backends != backends;
    bool log_changed = watches_log && (q.since_log == 0 || q.since_log != log);
    bool home_changed = q.overview && q.since_overview != home_view;
    if (!backends_changed && !log_changed && !home_changed) {
        client.longpoll_waiting = true;
        client.longpoll_deadline = api_now_ms() + CHANGE_WAIT_MS;
        // Nothing watched has changed at this point, so these are the stamps the page already
        // holds, and the base for the re-checks.
        client.backends_stamp = backends;
        client.log_stamp = log;
        client.watch_home_view = q.overview;
        client.home_view_stamp = home_view;
        return true;
    }
    change_answer_send(response, backends_changed, log_changed, false, backends, log, home_changed,
                       home_view);
    return false;
}

namespace {

void hook_answer_send(ApiClient& client, bool timed_out, bool backends_changed, bool log_changed,
                      bool home_view_changed, uint64_t backends, uint64_t log, uint64_t home_view) {
    UiResponse response;
    // The hook takes timed_out before the change flags, but the answer function takes it after two
    // of them. All are bool, so the compiler would not notice a swap.
    change_answer_send(response, backends_changed, log_changed, timed_out, backends, log,
                       home_view_changed, home_view);
    api_ui_response_send(client.fd.get(), &response);
}

} // namespace

// Filled by position, so the order has to follow the members of ApiLongPollHooks.
const ApiLongPollHooks web_change_hooks = {
    backends_stamp, log_stamp_for_path, log_stamp_for_backend, layout_stamp, hook_answer_send,
};
