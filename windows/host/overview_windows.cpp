/*
 * Builds the overview document from the inside out: endpoint and log records go into list blobs,
 * the lists into an app record, and the app records behind a head with their count. Each level is
 * copied into its parent, so the builders free their parts right after putting them. References
 * count from the record that holds them, which lets a finished record move as a block. The split
 * and merge functions rely on this: they take app records out of documents and put them under a
 * new head without touching their contents.
 */
#include "windows/host/overview_windows.h"

#include "windows/host/host_apps.h"
#include "windows/host/win_memory.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Kept in lower case because it is compared with lowered text.
constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
constexpr size_t kPipeKeyLimit = 900;

std::string lowered(const std::string& text) {
    std::string out = text;
    // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// An empty host counts as loopback, so an endpoint registered with just a port gets the
// "localhost" key.
bool loopback_host(const std::string& host) {
    return host.empty() || lowered(host) == "localhost" || host == "127.0.0.1" || host == "::1" ||
           host == "[::1]";
}

// Accepts "C:\x" and "C:/x". A relative path, "C:x" and a network path starting with two
// backslashes are refused.
bool drive_path(const std::string& path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// A blob: u32 count, count references counted from the blob, then the records.
void list_put(ByteBuffer& record, uint64_t at, const std::vector<ByteBuffer>& items) {
    // Three items give 4 + 8 * 3 = 28 bytes of count and references, with the references at 4, 12
    // and 20; an empty list is just the zero count.
    ByteBuffer blob = bytebuf_record_new(4 + 8 * uint64_t(items.size()));
    bytebuf_put_u32_or_exit(blob, 0, static_cast<uint32_t>(items.size()));
    for (size_t i = 0; i < items.size(); i++)
        bytebuf_put_blob_or_exit(blob, 4 + 8 * i, items[i].data, items[i].length);
    bytebuf_put_blob_or_exit(record, at, blob.data, blob.length);
    bytebuf_free(blob);
}

void free_all(std::vector<ByteBuffer>& items) {
    for (ByteBuffer& b : items)
        bytebuf_free(b);
    items.clear();
}

// The id becomes part of a file name, so separators and colons are refused; with them the path
// could point outside the icons folder.
bool id_names_icon_file(const std::string& id) {
    return !id.empty() && id.find_first_of("/\\:") == std::string::npos;
}

// The registered icon file, else the web folder's icon of the backend, else QuernSSH's.
void endpoint_icon(const OverviewView& view, const FrontendRow& row, ByteBuffer& png) {
    // Each source is tried in turn and `png` is freed after a miss, so bytes of a failed read
    // cannot end up in the next result. When all miss, `png` stays empty and the record gets an
    // empty icon.
    if (!row.icon_path.empty() && view.file_read(view.context, row.icon_path, WOV_ICON_LIMIT, png))
        return;
    bytebuf_free(png);
    if (id_names_icon_file(row.service_id) && !view.web_folder.empty()) {
        std::string path = view.web_folder + "/icons/" + row.service_id + ".png";
        if (view.file_read(view.context, path, WOV_ICON_LIMIT, png)) return;
        bytebuf_free(png);
    }
    std::string key;
    // An endpoint of another kind passes an empty pipe path, which makes the key function use host
    // and port.
    std::string pipe = row.endpoint_kind == endpoint_kind_named_pipe ? row.socket_path : "";
    if (overview_endpoint_icon_key(pipe, row.host, row.port, key) &&
        view.quernssh_icon(view.context, key, png))
        return;
    bytebuf_free(png);
}

ByteBuffer endpoint_record(const OverviewView& view, const FrontendRow& row, bool reachable) {
    ByteBuffer r = bytebuf_record_new(WOV_ENDPOINT_SIZE);
    bytebuf_put_str_or_exit(r, 0, row.display_name.c_str());
    const std::string& url = row.endpoint_kind == endpoint_kind_named_pipe ? row.path : row.url;
    bytebuf_put_str_or_exit(r, 8, url.c_str());
    bytebuf_put_str_or_exit(r, 16, row.socket_path.c_str());
    bytebuf_put_str_or_exit(r, 24, row.icon_path.c_str());
    ByteBuffer png;
    endpoint_icon(view, row, png);
    bytebuf_put_blob_or_exit(r, 32, png.data, png.length);
    bytebuf_free(png);
    bytebuf_put_blob_or_exit(r, 40, nullptr, 0);
    // A negative port is stored as 0; cast directly, -1 would become 4294967295.
    bytebuf_put_u32_or_exit(r, 48, static_cast<uint32_t>(std::max(row.port, 0)));
    bytebuf_put_str_or_exit(r, 52, row.frontend_id.c_str());
    bytebuf_put_u32_or_exit(r, 60, reachable ? 1 : 0);
    return r;
}

ByteBuffer log_record(const OverviewView& view, const OverviewLog& log) {
    ByteBuffer r = bytebuf_record_new(WOV_LOG_SIZE);
    bytebuf_put_str_or_exit(r, 0, log.id.c_str());
    bytebuf_put_str_or_exit(r, 8, log.name.c_str());
    bytebuf_put_str_or_exit(r, 16, log.path.c_str());
    FileFacts facts = view.file_facts(view.context, log.path);
    bytebuf_put_u64_or_exit(r, 24, facts.known ? facts.size : 0);
    uint64_t bits = 0;
    double modified = facts.known ? facts.modified : 0.0;
    // The time is stored as the bit pattern of the double, not as a rounded integer, so its
    // fractions survive. An unknown file gets size 0 and time 0.0.
    std::memcpy(&bits, &modified, sizeof bits);
    bytebuf_put_u64_or_exit(r, 32, bits);
    // The conditional applies to the whole "or": the flag is 1 when the file was found or the log
    // counts as existing anyway.
    bytebuf_put_u32_or_exit(r, 40, facts.known || log.always_exists ? 1 : 0);
    return r;
}

struct BackendFacts {
    bool product, bundled, tracked, known = false, running = false;
    std::string state;
};

// In the user view, a tracked app with a known task that is not built in gets 0x8 | 0x1 | 0x2 =
// 0xB. Managed and external exclude each other here, because the second block runs just for rows
// that are neither tracked nor built in.
uint32_t backend_flags(const OverviewView& view, const BackendRow& row, const BackendFacts& f) {
    uint32_t flags = WOV_FLAG_ALWAYS;
    if (f.known) flags |= WOV_FLAG_TASK;
    if (f.bundled) flags |= WOV_FLAG_BUNDLED;
    bool managed = f.tracked || f.bundled;
    // The administrator view offers management just to a client in the host's own session; the
    // user view has no such condition.
    if (managed && (!view.administrator || view.same_session)) flags |= WOV_FLAG_MANAGED;
    if (!view.administrator && !managed && !f.product) {
        // A row outside the host's list still counts as managed when it owns its unit and the unit
        // name starts with a backslash, as full Task Scheduler paths do.
        bool owned_task = row.owns_unit && !row.unit_name.empty() && row.unit_name[0] == '\\';
        flags |= owned_task ? WOV_FLAG_MANAGED : WOV_FLAG_EXTERNAL;
    }
    return flags;
}

// Versions are the user view's: the host's own and the built-in apps'.
void versions_put(const OverviewView& view, ByteBuffer& r, const BackendRow& row,
                  const BackendFacts& f) {
    // These stay empty in the administrator view and for other backends, and are still written
    // below so that their references are set.
    std::string installed, latest, url;
    if (!view.administrator && f.product) {
        installed = view.product_version, latest = view.product_latest, url = view.download_url;
    } else if (!view.administrator && f.bundled && view.bundled_versions) {
        view.bundled_versions(view.context, row.service_id.c_str(), installed, latest);
    }
    bytebuf_put_str_or_exit(r, 84, installed.c_str());
    bytebuf_put_str_or_exit(r, 92, latest.c_str());
    bytebuf_put_str_or_exit(r, 108, url.c_str());
}

ByteBuffer backend_record(const OverviewView& view, RegistryModel& model, const BackendRow& row,
                          const char* scope) {
    BackendFacts f{};
    f.product = row.service_id == WOV_PRODUCT_ID;
    f.bundled = host_app_find(row.service_id.c_str()) != nullptr;
    f.tracked = view.tracked(view.context, row.service_id.c_str());
    // The product takes its state from the view and the status hook is not asked, so `known` stays
    // false for it and it gets no task flag.
    f.state = f.product ? view.product_state : view.status(view.context, row, f.known, f.running);
    // A backend without a known task counts as reachable, since nothing shows that it is stopped;
    // a known task has to be running.
    bool reachable = f.product || !f.known || f.running;

    ByteBuffer r = bytebuf_record_new(WOV_APP_SIZE);
    bytebuf_put_str_or_exit(r, 0, row.service_id.c_str());
    bytebuf_put_str_or_exit(r, 8, row.display_name.c_str());
    bytebuf_put_str_or_exit(r, 16, row.unit_name.c_str());
    bytebuf_put_str_or_exit(r, 32, scope);
    bytebuf_put_str_or_exit(r, 40, f.state.c_str());
    bytebuf_put_u32_or_exit(r, 64, backend_flags(view, row, f));

    std::vector<ByteBuffer> items;
    for (const FrontendRow& frontend : model.frontends)
        if (frontend.service_id == row.service_id)
            items.push_back(endpoint_record(view, frontend, reachable));
    list_put(r, 68, items);
    // This also empties the vector, which is then reused for the logs.
    free_all(items);

    std::vector<OverviewLog> logs;
    backend_log_paths(view, model, row.service_id, logs);
    for (const OverviewLog& log : logs)
        items.push_back(log_record(view, log));
    list_put(r, 76, items);
    free_all(items);

    versions_put(view, r, row, f);
    // Every reference is written, the empty ones pointing at the record's length then.
    for (uint64_t at : {24u, 48u, 56u, 100u})
        bytebuf_put_str_or_exit(r, at, "");
    return r;
}

void head_put(ByteBuffer& answer, const std::vector<ByteBuffer>& records) {
    // The old buffer is overwritten, not freed, so callers free `answer` first. Two records give
    // 12 + 8 * 2 = 28 bytes of head, with references at 12 and 20.
    answer = bytebuf_record_new(WOV_HEAD_SIZE + 8 * uint64_t(records.size()));
    bytebuf_put_str_or_exit(answer, 0, "");
    bytebuf_put_u32_or_exit(answer, 8, static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); i++)
        bytebuf_put_blob_or_exit(answer, WOV_HEAD_SIZE + 8 * i, records[i].data, records[i].length);
}

} // namespace

bool overview_endpoint_icon_key(const std::string& pipe_path, const std::string& host, int port,
                                std::string& out) {
    out.clear();
    // A pipe path that fails the checks returns false without trying host and port. A valid
    // "\\.\PIPE\Foo" becomes "pipe \\.\pipe\foo"; the bare prefix without a name is refused.
    if (!pipe_path.empty()) {
        size_t n = std::strlen(kPipePrefix);
        if (pipe_path.size() <= n || lowered(pipe_path.substr(0, n)) != kPipePrefix ||
            has_line_break(pipe_path) || pipe_path.size() >= kPipeKeyLimit)
            return false;
        out = "pipe " + lowered(pipe_path);
        return true;
    }
    if (port < 1 || port > 65535) return false;
    std::string name = "localhost";
    if (!loopback_host(host)) {
        // Spaces and line breaks would blur the fields of the key, and the other characters belong
        // to URLs, not host names. The loopback test runs before this, so "[::1]" passes despite
        // its brackets.
        if (host.find_first_of(" /\\?#@[]\r\n") != std::string::npos) return false;
        name = lowered(host);
    }
    out = "tcp " + name + " " + std::to_string(port);
    return true;
}

bool backend_compare_by_name(const BackendRow& a, const BackendRow& b) {
    return lowered(a.display_name) < lowered(b.display_name);
}

void backend_log_paths(const OverviewView& view, const RegistryModel& model,
                       const std::string& service_id, std::vector<OverviewLog>& out) {
    out.clear();
    if (view.tracked(view.context, service_id.c_str())) {
        std::string path = view.state_folder + "/commands/" + service_id + "/output.log";
        out.push_back({"output", "Output", path, true});
    }
    for (const LogPathRow& row : model.log_paths) {
        // Rows of other services and paths without a drive are skipped and use up no log number.
        if (row.service_id != service_id || !drive_path(row.path)) continue;
        size_t cut = row.path.find_last_of("/\\");
        // A path ending in a separator has no last part, so the whole path serves as the name.
        std::string name = cut + 1 < row.path.size() ? row.path.substr(cut + 1) : row.path;
        // The number is the entry's position in the list: the first registered path is "log:1"
        // behind a command app's output log, and "log:0" without one.
        out.push_back({"log:" + std::to_string(out.size()), name, row.path, false});
    }
}

std::string backend_log_pick(const std::vector<OverviewLog>& logs, const char* path,
                             uint64_t index) {
    // A given path that is not in the list yields an empty string and does not fall back to the
    // index. The result is thus a listed path or nothing.
    if (path && *path) {
        for (const OverviewLog& log : logs)
            if (log.path == path) return log.path;
        return "";
    }
    return index < logs.size() ? logs[index].path : "";
}

void overview_put_not_installed(ByteBuffer& record, const char* service_id, const char* name,
                                const char* symbol, const char* scope) {
    record = bytebuf_record_new(WOV_APP_SIZE);
    bytebuf_put_str_or_exit(record, 0, service_id);
    bytebuf_put_str_or_exit(record, 8, name);
    for (uint64_t at : {16u, 24u})
        bytebuf_put_str_or_exit(record, at, "");
    bytebuf_put_str_or_exit(record, 32, scope);
    bytebuf_put_str_or_exit(record, 40, WOV_NOT_INSTALLED);
    bytebuf_put_str_or_exit(record, 48, symbol);
    bytebuf_put_str_or_exit(record, 56, "");
    bytebuf_put_u32_or_exit(record, 64, WOV_FLAG_BUNDLED);
    // Four zero bytes are a list with count 0, the same form the list builder gives for no items.
    uint8_t empty[4] = {0, 0, 0, 0};
    bytebuf_put_blob_or_exit(record, 68, empty, 4);
    bytebuf_put_blob_or_exit(record, 76, empty, 4);
    for (uint64_t at : {84u, 92u, 100u, 108u})
        bytebuf_put_str_or_exit(record, at, "");
}

void overview_build_model(ByteBuffer& answer, const OverviewView& view, RegistryModel& model) {
    const char* scope = view.administrator || view.as_system ? "system" : "user";
    // The pointers refer into the model's table, so its backends must not be added or removed
    // until the records are built.
    std::vector<const BackendRow*> rows;
    for (const BackendRow& row : model.backends)
        rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(), [](const BackendRow* a, const BackendRow* b) {
        return backend_compare_by_name(*a, *b);
    });
    std::vector<ByteBuffer> records;
    for (const BackendRow* row : rows)
        records.push_back(backend_record(view, model, *row, scope));
    if (!view.administrator) {
        for (size_t i = 0; i < HOST_APP_COUNT; i++) {
            const HostAppEntry& app = host_app_table()[i];
            // A built-in app with a registry row already has its full record from the loop above.
            if (registry_backend_find(&model, app.identifier)) continue;
            records.emplace_back();
            overview_put_not_installed(records.back(), app.identifier, app.name, app.symbol,
                                       "user");
        }
    }
    bytebuf_free(answer);
    head_put(answer, records);
    free_all(records);
}

bool overview_records(const ByteBuffer& document, std::vector<std::string>& records) {
    records.clear();
    if (document.length < WOV_HEAD_SIZE) return true; // counts as empty
    uint64_t count = bytebuf_load_u32(document.data + 8);
    // Dividing the space left avoids an overflow in 8 * count. A document of 28 bytes has room for
    // (28 - 12) / 8 = 2 references, so a count of 3 is refused.
    if (count > (document.length - WOV_HEAD_SIZE) / 8) return false;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* ref = document.data + WOV_HEAD_SIZE + 8 * i;
        uint64_t at = bytebuf_load_u32(ref), n = bytebuf_load_u32(ref + 4);
        // The start is checked first, so the subtraction cannot wrap. On false, the records copied
        // before the bad one remain in the list.
        if (at > document.length || n > document.length - at) return false;
        records.emplace_back(reinterpret_cast<const char*>(document.data) + at, n);
    }
    return true;
}

void overview_merge(ByteBuffer& answer, const std::vector<std::string>& records) {
    // The record bytes are copied unchanged; the new head alone holds references to where they now
    // lie.
    std::vector<ByteBuffer> items(records.size());
    for (size_t i = 0; i < records.size(); i++)
        win_append(items[i], records[i].data(), records[i].size());
    bytebuf_free(answer);
    head_put(answer, items);
    free_all(items);
}
