/*
 * Builds the home view's binary answer from the inside out. A request loads the user registry and,
 * if its path differs, the system registry; every backend row becomes an app record holding its
 * endpoint and log lists, and bundled apps not seen on the way are added afterwards. That last
 * pass depends on the id sets filled by the earlier ones. Records start as a zeroed fixed part,
 * whose reference fields then point to texts and nested records. A failed step stops the build,
 * and the request answers 500 instead of a partial document.
 */
#include "daemon/web_overview.h"

#include "common/bundled_apps.h"
#include "common/daemon_paths.h"
#include "common/registry_store.h"
#include "common/unique_fd.h"
#include "common/url_http.h"
#include "daemon/daemon_settings.h"
#include "daemon/endpoint_probes.h"
#include "daemon/icon_quernssh.h"
#include "daemon/icon_store.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_units.h"
#include "daemon/update_checks.h"
#include "daemon/version_files.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The service id by which the product's own backend is recognised; it gets its versions, flags and
// base URL by different rules from other rows.
constexpr const char* kOwnBackend = "org.quernhaven.QuernHaven";

// A root installation is offered when the app allows one and the daemon is root or does not
// run its own service manager.
bool root_offered(const BundledAppEntry& app) {
    return app.system_install && (user_is_root() || !daemon_settings().internal_manager);
}

// Writes the reference at offset `at` of the fixed part, which must already exist. A reference
// takes 8 bytes, hence the spacing of the offsets used below.
bool put_text(ByteBuffer& record, uint64_t at, const std::string& text) {
    return bytebuf_put_blob(record, at, text.data(), text.size());
}

// A list blob: count, references at 4 + 8 i, then the records.
bool list_blob(ByteBufferList& items, ByteBuffer& blob) {
    // Three items need 4 + 24 = 28 bytes up front, with references at 4, 12 and 20; an empty list
    // is just a zero count. The count is stored in 32 bits, so a larger one is refused before the
    // cast.
    if (items.count > UINT32_MAX || !bytebuf_append_zeros(blob, 4 + 8 * items.count) ||
        !bytebuf_put_u32(blob, 0, static_cast<uint32_t>(items.count)))
        return false;
    for (uint64_t i = 0; i < items.count; i++) {
        if (!bytebuf_put_buffer(blob, 4 + 8 * i, &items.items[i])) return false;
    }
    return true;
}

// Reachable: a running backend's endpoint without an address, or one the probes find up.
bool endpoint_reachable(const FrontendRow& row, bool running) {
    // The order matters: endpoints of a stopped backend are never probed, and one with neither
    // port nor socket has nothing to probe, so it follows the backend's state.
    if (!running) return false;
    if (row.port <= 0 && row.socket_path.empty()) return true;
    return probe_endpoint_available(row.port, row.socket_path.c_str(), row.url.c_str());
}

// The registered icon, else the QuernSSH endpoint icon of the external socket (unless empty
// or the local TCP form), the socket path, or the host and port; then its cached copy.
std::string endpoint_icon_path(const FrontendRow& row) {
    std::string path = row.icon_path;
    if (path.empty()) {
        const std::string& external = row.external_socket_path;
        bool use_external = !external.empty() && endpoint_local_tcp_port(external.c_str()) == 0;
        const std::string& socket = use_external ? external : row.socket_path;
        sshpub_endpoint_icon_find(socket.c_str(), row.host.c_str(), row.port, path);
    }
    return path.empty() ? path : icon_frontend_cached(path);
}

// The icon at 32: a web icon link in web mode when it can be stored, else the file's bytes.
bool endpoint_icon_put(ByteBuffer& record, const std::string& icon, bool web, bool& is_link) {
    is_link = false;
    std::string key;
    // If the icon cannot be stored for the web, the code falls through to the file's bytes. The
    // is_link result becomes ENDPOINT_FLAG_ICON_URL, which tells the reader which of the two forms
    // lies at 32.
    if (web && !icon.empty() && icon_web_store(icon, key)) {
        is_link = true;
        return put_text(record, 32, "/api/icon?key=" + key);
    }
    return icon_put_file(record, 32, icon);
}

bool endpoint_record(const FrontendRow& row, bool running, bool web, ByteBuffer& record) {
    bool reachable = endpoint_reachable(row, running);
    bool is_link = false;
    // The zeroed fixed part must come first, because the put calls write their references into it.
    if (!bytebuf_append_zeros(record, OVERVIEW_ENDPOINT_SIZE) ||
        !put_text(record, 0, row.display_name) || !put_text(record, 8, row.url) ||
        !put_text(record, 16, row.socket_path) || !put_text(record, 24, row.icon_path) ||
        !endpoint_icon_put(record, endpoint_icon_path(row), web, is_link) ||
        !put_text(record, 52, row.frontend_id))
        return false;
    // Direct stores follow the last append, since growing the buffer may move record.data. A zero
    // or negative port is written as 0, meaning no port.
    bytebuf_store_u32(record.data + 48, row.port > 0 ? static_cast<uint32_t>(row.port) : 0);
    uint32_t flags = (reachable ? uint32_t{ENDPOINT_FLAG_REACHABLE} : 0u) |
                     (is_link ? uint32_t{ENDPOINT_FLAG_ICON_URL} : 0u);
    bytebuf_store_u32(record.data + 60, flags);
    return true;
}

// "/var/log/app.log" gives "app.log"; a path without a slash, or one ending in a slash, is
// returned whole so the name is not empty.
std::string log_file_name(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return path;
    return path.substr(slash + 1);
}

// The index makes ids unique among the log files of one backend, for example
// "backend-log-file:web:0". The home folder is expanded only for the stat call; the record keeps
// the path as registered.
bool log_record(const LogPathRow& row, int index, ByteBuffer& record) {
    char id[4200];
    std::snprintf(id, sizeof id, "backend-log-file:%s:%d", row.service_id.c_str(), index);
    char expanded[PATH_TEXT_SIZE];
    path_expand_home(row.path.c_str(), expanded, sizeof expanded);
    struct stat status {};
    bool inspected = stat(expanded, &status) == 0;
    double modified = inspected ? static_cast<double>(status.st_mtim.tv_sec) : 0;
    uint64_t time_bits = 0;
    // The double's bit pattern is copied, not converted, so it can be stored as a 64-bit integer:
    // 1.0 becomes 0x3FF0000000000000.
    std::memcpy(&time_bits, &modified, sizeof time_bits);
    if (!bytebuf_append_zeros(record, OVERVIEW_LOG_SIZE) || !put_text(record, 0, id) ||
        !put_text(record, 8, log_file_name(row.path)) || !put_text(record, 16, row.path))
        return false;
    bytebuf_store_u64(record.data + 24, inspected ? static_cast<uint64_t>(status.st_size) : 0);
    bytebuf_store_u64(record.data + 32, time_bits);
    // Tells an empty file from one that could not be inspected, as both have size 0.
    bytebuf_store_u32(record.data + 40, inspected ? 1 : 0);
    return true;
}

// The model keeps endpoints and logs of all backends in flat tables, so each table is scanned for
// this service id. Reachability depends on `running`, which the caller must have settled before.
bool backend_lists(const RegistryModel& model, const BackendRow& backend, bool running, bool web,
                   ByteBuffer& endpoints, ByteBuffer& logs) {
    ByteBufferList endpoint_items, log_items;
    for (const FrontendRow& row : model.frontends) {
        if (row.service_id != backend.service_id) continue;
        ByteBuffer record;
        if (!endpoint_record(row, running, web, record) ||
            !bytebuf_list_push(endpoint_items, record))
            return false;
    }
    // Counts matching rows only, so the numbering starts at 0 for each backend whatever other rows
    // lie between.
    int index = 0;
    for (const LogPathRow& row : model.log_paths) {
        if (row.service_id != backend.service_id) continue;
        ByteBuffer record;
        if (!log_record(row, index++, record) || !bytebuf_list_push(log_items, record))
            return false;
    }
    return list_blob(endpoint_items, endpoints) && list_blob(log_items, logs);
}

// The first rule that fits wins: no unit name gives the registered path, a name containing a slash
// is already a path, and a plain name is placed in the folder of its scope. "web.service" in the
// "system" scope gives "/etc/systemd/system/web.service".
std::string unit_file_path(const BackendRow& row, const char* scope) {
    if (row.unit_name.empty()) return row.unit_path;
    if (row.unit_name.find('/') != std::string::npos) return row.unit_name;
    if (std::strcmp(scope, "system") == 0) return "/etc/systemd/system/" + row.unit_name;
    char home[PATH_TEXT_SIZE];
    path_home(home, sizeof home);
    return std::string(home) + "/.config/systemd/user/" + row.unit_name;
}

// The app icon file of a bundled app or of the product's own backend.
std::string app_icon(const std::string& id) {
    const DaemonSettings& settings = daemon_settings();
    std::string path;
    // The web root takes precedence. Otherwise the icons are looked for beside the apps folder:
    // "/opt/q/apps" leads to "/opt/q/web/icons/<id>.png". With neither setting the path stays
    // empty. Whether the file exists is not checked here.
    if (!settings.web_root.empty()) {
        path = settings.web_root + "/icons/" + id + ".png";
    } else if (!settings.bundled_apps_dir.empty()) {
        char parent[PATH_TEXT_SIZE];
        if (!path_dirname(settings.bundled_apps_dir.c_str(), parent, sizeof parent)) return "";
        path = std::string(parent) + "/web/icons/" + id + ".png";
    }
    return path;
}

// Gathers the values of one app record before encoding, for installed and available apps alike.
// Fields left unset are written as empty texts; collect_one, for instance, sets no symbol.
struct AppFields {
    std::string service_id, display_name, unit_name, unit_file, scope, state, symbol, unit_path;
    uint32_t flags = APP_FLAG_RECORD;
    std::string installed_version, latest_version, launch_script, base_url, icon_file;
};

// The offsets must add up to OVERVIEW_APP_SIZE: eight texts fill 0 to 63, the flags 64 to 67, and
// seven more references run from 68 to 123. A new field means changing the size constant and the
// reader of the document too.
bool app_record(const AppFields& f, ByteBuffer& endpoints, ByteBuffer& logs, ByteBuffer& out) {
    const std::string* texts[] = {&f.service_id, &f.display_name, &f.unit_name, &f.unit_file,
                                  &f.scope,      &f.state,        &f.symbol,    &f.unit_path};
    if (!bytebuf_append_zeros(out, OVERVIEW_APP_SIZE)) return false;
    for (size_t i = 0; i < 8; i++) {
        if (!put_text(out, 8 * i, *texts[i])) return false;
    }
    // Both callers assign f.flags afresh and so drop its default, which is why the record flag is
    // added again here.
    bytebuf_store_u32(out.data + 64, f.flags | APP_FLAG_RECORD);
    return bytebuf_put_buffer(out, 68, &endpoints) && bytebuf_put_buffer(out, 76, &logs) &&
           put_text(out, 84, f.installed_version) && put_text(out, 92, f.latest_version) &&
           put_text(out, 100, f.launch_script) && put_text(out, 108, f.base_url) &&
           icon_put_file(out, 116, f.icon_file);
}

// For example, a backend from the user registry that has a service, is not bundled and does not
// own its unit gets ALWAYS, SERVICE, MANAGED and EXTERNAL: 0x8 + 0x1 + 0x2 + 0x1000 = 0x100B. The
// product's own backend counts as managed even without a service, and never carries SERVICE.
uint32_t backend_flags(const BackendRow& row, const BundledAppEntry* bundled, bool own,
                       bool has_service, const char* scope, bool from_user,
                       const std::set<std::string>& system_ids) {
    uint32_t flags = APP_FLAG_ALWAYS;
    if (own)
        flags |= APP_FLAG_MANAGED;
    else if (has_service)
        flags |= APP_FLAG_SERVICE | APP_FLAG_MANAGED;
    if (bundled) {
        flags |= APP_FLAG_BUNDLED;
        if (root_offered(*bundled)) flags |= APP_FLAG_ROOT_OFFERED;
        if (bundled->root_only) flags |= APP_FLAG_NEEDS_ROOT;
        // A row of the user registry also counts as system-wide when the system registry lists the
        // same id.
        bool system_wide = system_ids.count(row.service_id) || std::strcmp(scope, "system") == 0;
        if (bundled->system_install && system_wide) flags |= APP_FLAG_SYSTEM_WIDE;
    }
    if (row.owns_unit) flags |= APP_FLAG_OWNS_UNIT;
    if (from_user && !row.owns_unit && !bundled && !own) flags |= APP_FLAG_EXTERNAL;
    return flags;
}

// The installed and latest versions: the product's own from its version file and the last
// background check (which this starts when a schedule is due; its answer shows one overview
// later), a bundled app's from its app folder and the app-versions cache. The latest only when
// newer; a newer product version also makes the state "update available".
void overview_versions(const BackendRow& row, const BundledAppEntry* bundled, bool own,
                       const char* scope, AppFields& f) {
    // Both start empty, so a version that cannot be found shows as an empty text.
    char installed[VERSION_TEXT_SIZE] = "", latest[VERSION_TEXT_SIZE] = "";
    if (own) {
        update_installed_product_version(installed);
        update_background_check_start();
        update_background_latest(latest);
    } else if (bundled) {
        update_installed_app_version(bundled->app_id, std::strcmp(scope, "system") == 0, installed);
        update_read_cached_app_version(bundled, latest, sizeof latest);
    } else {
        return;
    }
    f.installed_version = installed;
    // An equal or older latest version is left out, so a non-empty field in the record itself
    // means that an update exists. The empty check keeps an unknown version out of the comparison.
    if (latest[0] && update_version_compare(latest, installed) > 0) {
        f.latest_version = latest;
        if (own) f.state = "update available";
    }
}

// A backend whose service file is a unit of the internal service manager shows the unit's
// state, and counts as running only while that state is "running".
bool managed_state(const BackendRow& row, std::string& state) {
    if (row.unit_path.empty()) return false;
    return svcmgr_state_of_unit_file(daemon_settings().service_manager, row.unit_path.c_str(),
                                     state);
}

// The state of a backend's systemd unit (system service manager only): its status word from
// the unit-state table. False when the backend has no unit or the internal manager runs.
bool overview_systemd_state(const BackendRow& row, const char* scope, std::string& state) {
    if (daemon_settings().internal_manager || row.unit_name.empty()) return false;
    char status[SYSTEMD_STATE_SIZE];
    systemd_unit_status(row.unit_name.c_str(), scope, status);
    state = status;
    return true;
}

// Turns one registry row into an app record. The state is settled first, then the versions, then
// the lists that depend on `running`. False means the record could not be built or added, and the
// whole answer is given up.
bool collect_one(const RegistryModel& model, const BackendRow& row, ByteBufferList& list,
                 std::set<std::string>& seen, const char* scope, bool from_user, bool web,
                 const std::set<std::string>& system_ids) {
    const BundledAppEntry* bundled = app_bundled_find(row.service_id.c_str());
    bool own = row.service_id == kOwnBackend;
    // A service of its own: a systemd unit, a launchd property list or a .quernservice file.
    bool has_service = !row.unit_name.empty() || !row.unit_path.empty();
    AppFields f;
    f.service_id = row.service_id;
    f.display_name = row.display_name;
    f.unit_name = row.unit_name;
    f.unit_file = unit_file_path(row, scope);
    f.scope = scope;
    f.unit_path = row.unit_path;
    f.flags = backend_flags(row, bundled, own, has_service, scope, from_user, system_ids);
    // The service state of a backend with a service comes from the unit watcher or the
    // internal service manager; it joins with their modules. The launch script search joins
    // with the recipe module's app names.
    bool running = !has_service && !own;
    // A backend without a service has no state to look up, so it is assumed to be running and its
    // endpoints decide what is reachable.
    if (running) f.state = "external";
    // The internal manager is asked first, by unit path; systemd is tried only if it does not know
    // the unit. When neither gives a state, a backend with a service counts as not running.
    if (managed_state(row, f.state))
        running = f.state == "running";
    else if (has_service && overview_systemd_state(row, scope, f.state))
        running = f.state == "running";
    if (own) f.base_url = daemon_settings().public_base_url;
    if (bundled || own) f.icon_file = app_icon(row.service_id);
    // Must follow the state lookups: it may replace the own backend's state with "update
    // available", while `running` keeps the value taken from the real state.
    overview_versions(row, bundled, own, scope, f);
    // A bundled app registered without a service is not marked as seen, so append_not_installed
    // can still offer it.
    if (bundled && has_service) seen.insert(row.service_id);
    ByteBuffer endpoints, logs, record;
    return backend_lists(model, row, running, web, endpoints, logs) &&
           app_record(f, endpoints, logs, record) && bytebuf_list_push(list, record);
}

// Uses the same record layout as an installed app, with two empty lists, so a reader needs no
// special case. The state "available" and the missing MANAGED flag set it apart.
bool not_installed(const BundledAppEntry& app, const char* scope, ByteBufferList& list) {
    AppFields f;
    f.service_id = app.service_id;
    f.display_name = app.name;
    f.scope = scope;
    f.state = "available";
    f.symbol = app.symbol;
    f.icon_file = app_icon(app.service_id);
    f.flags = APP_FLAG_SERVICE | APP_FLAG_BUNDLED;
    if (root_offered(app)) f.flags |= APP_FLAG_ROOT_OFFERED;
    if (app.root_only) f.flags |= APP_FLAG_NEEDS_ROOT;
    ByteBuffer endpoints, logs, record;
    ByteBufferList none;
    return list_blob(none, endpoints) && list_blob(none, logs) &&
           app_record(f, endpoints, logs, record) && bytebuf_list_push(list, record);
}

// Root is offered just the apps that allow a system installation, other users those that do not
// require root.
bool append_not_installed(ByteBufferList& list, const std::set<std::string>& seen_user,
                          const std::set<std::string>& seen_system, const char* scope) {
    bool root = user_is_root();
    bool internal = daemon_settings().internal_manager;
    for (size_t i = 0; i < APP_BUNDLED_COUNT; i++) {
        const BundledAppEntry& app = app_bundled_table()[i];
        bool installable = root ? app.system_install : !app.root_only;
        if (!seen_user.count(app.service_id) && installable && !not_installed(app, scope, list))
            return false;
        // An ordinary user on systemd may get a second entry for the same app: one that allows a
        // system installation, does not need root and is in neither set appears once with scope
        // "user" and once with "system".
        if (!root && !internal && app.system_install && !seen_system.count(app.service_id) &&
            !not_installed(app, "system", list))
            return false;
    }
    return true;
}

// The head holds the message reference at 0 and the count at 8; app references follow at 12, 20,
// 28 and so on.
bool overview_answer(const std::string& message, ByteBufferList& apps, ByteBuffer& answer) {
    if (apps.count > UINT32_MAX ||
        !bytebuf_append_zeros(answer, OVERVIEW_HEAD_SIZE + 8 * apps.count) ||
        !put_text(answer, 0, message) ||
        !bytebuf_put_u32(answer, 8, static_cast<uint32_t>(apps.count)))
        return false;
    for (uint64_t i = 0; i < apps.count; i++) {
        if (!bytebuf_put_buffer(answer, OVERVIEW_HEAD_SIZE + 8 * i, &apps.items[i])) return false;
    }
    return true;
}

} // namespace

uint64_t overview_unit_states_stamp() {
    if (daemon_settings().internal_manager) return 0;
    // Polled before hashing, so that the stamp reflects refreshed states.
    systemd_poll_unit_states();
    return systemd_unit_states_hash();
}

bool overview_collect_backends(const RegistryModel& model, ByteBufferList& list,
                               std::set<std::string>& seen, const char* scope,
                               bool from_user_registry, bool web,
                               const std::set<std::string>& system_ids) {
    // Stops at the first failure and leaves the records added so far in the list; the caller must
    // then discard it.
    for (const BackendRow& row : model.backends) {
        if (!collect_one(model, row, list, seen, scope, from_user_registry, web, system_ids))
            return false;
    }
    return true;
}

void overview_request(UiResponse& response, bool web) {
    const DaemonSettings& settings = daemon_settings();
    RegistryModel user, system;
    std::string user_error, system_error;
    bool user_ok = registry_load(user, settings.user_registry.c_str(), false, user_error);
    // If both settings name the same file, loading it twice would list each backend twice.
    bool separate =
        !settings.system_registry.empty() && settings.system_registry != settings.user_registry;
    bool system_ok =
        separate && registry_load(system, settings.system_registry.c_str(), false, system_error);
    std::string message;
    // One readable registry is enough for an answer without a message. If none loads, the answer
    // still has status 200 and lists the bundled apps, with the error text in its head.
    if (!user_ok && !system_ok) message = user_error.empty() ? system_error : user_error;
    const char* scope = user_is_root() ? "system" : "user";
    std::set<std::string> system_ids;
    // Collected before any record is built, because the flags of user rows depend on these ids.
    if (system_ok) {
        for (const BackendRow& row : system.backends)
            system_ids.insert(row.service_id);
    }
    ByteBufferList apps;
    std::set<std::string> seen_user, seen_system;
    // The order of the chain is needed: both collecting passes fill the seen sets that
    // append_not_installed reads. A registry that failed to load is skipped, not treated as an
    // error.
    bool ok = (!user_ok ||
               overview_collect_backends(user, apps, seen_user, scope, true, web, system_ids)) &&
              (!system_ok || overview_collect_backends(system, apps, seen_system, "system", false,
                                                       web, system_ids)) &&
              append_not_installed(apps, seen_user, seen_system, scope);
    ByteBuffer answer;
    if (!ok || !overview_answer(message, apps, answer)) {
        api_ui_response_set_text(response, 500, "failed to read registry database\n");
        return;
    }
    bytebuf_free(response.body);
    http_respond_bytes(response, 200, answer);
}
