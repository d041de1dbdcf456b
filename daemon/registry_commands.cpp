/*
 * Runs one registry command from an argument list: the options are parsed, the resource and action
 * words choose an operation, and its handler changes a model of the user registry in memory. Only
 * the commit step saves that model, so a handler that refuses leaves the stored registry alone.
 * Portable services are the exception, since their files and the service manager change before the
 * save; they have their own way back. One command object carries the options, the model and the
 * notes that later steps need. When a service must stop first and the caller can wait, the run
 * ends with a wait code and the caller runs the same command again from the start.
 */
#include "daemon/registry_commands.h"

#include "common/content_types.h"
#include "common/file_util.h"
#include "common/registry_frontend.h"
#include "common/registry_options.h"
#include "common/registry_store.h"
#include "common/url_http.h"
#include "daemon/allowlist_entries.h"
#include "daemon/daemon_settings.h"
#include "daemon/quernssh_allowlist.h"
#include "daemon/quernssh_endpoints.h"
#include "daemon/service_manager.h"
#include "daemon/service_unit_load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace {

using Id = RegistryOptionId;
using Text = std::optional<std::string>;

// The optional texts keep "absent" apart from "given but empty": the mere presence of
// `external_socket_path` or `scheme` has an effect, whereas given() treats an empty text as
// absent.
struct CommandOptions {
    Text backend, name, unit, plist, service_file, path, url, host, scheme, frontend_id, icon_path,
        socket_path, external_socket_path, content_type, conforms_to, extensions, mime_types,
        url_template, key;
    // Kept apart from `port`, which is 0 both before parsing and when the option is absent.
    bool port_given = false;
    int32_t port = 0;
    int32_t rank = 0;
    uint32_t capabilities = 3;
    bool owns = false;
};

// The shared empty text lets callers keep a reference even when the option is absent. Otherwise
// the reference points into the options and is valid as long as they are.
const std::string& text_of(const Text& text) {
    static const std::string empty;
    return text ? *text : empty;
}

bool given(const Text& text) {
    return text && !text->empty();
}

// Returns null for an id that has no text field. option_value_set parses the typed options itself
// and accepts any other id without a field, dropping its value.
Text* text_slot(CommandOptions& o, Id id) {
    switch (id) {
    case Id::Backend:
        return &o.backend;
    case Id::Name:
        return &o.name;
    case Id::Unit:
        return &o.unit;
    case Id::Plist:
        return &o.plist;
    case Id::ServiceFile:
        return &o.service_file;
    case Id::Path:
        return &o.path;
    case Id::Url:
        return &o.url;
    case Id::Host:
        return &o.host;
    case Id::Scheme:
        return &o.scheme;
    case Id::EndpointId:
        return &o.frontend_id;
    case Id::IconPath:
        return &o.icon_path;
    case Id::SocketPath:
        return &o.socket_path;
    case Id::ExternalSocketPath:
        return &o.external_socket_path;
    case Id::ContentType:
        return &o.content_type;
    case Id::ConformsTo:
        return &o.conforms_to;
    case Id::Extensions:
        return &o.extensions;
    case Id::MimeTypes:
        return &o.mime_types;
    case Id::UrlTemplate:
        return &o.url_template;
    case Id::Key:
        return &o.key;
    default:
        return nullptr;
    }
}

// Leading white space and a sign are accepted; anything after the digits is ignored.
bool port_parse(const std::string& text, int32_t& out) {
    // strtoll reports overflow only through errno and does not clear it, so an old value would
    // look like an error.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // " +80x" gives 80. "x" leaves `end` at the start and is refused, as are "0" and "65536",
    // which lie outside 1 to 65535.
    if (errno != 0 || end == text.c_str() || value < 1 || value > 65535) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// The options whose value is checked as it is read.
bool option_value_set(CommandOptions& o, Id id, const std::string& value, std::string& error) {
    switch (id) {
    case Id::Port:
        o.port_given = true;
        if (port_parse(value, o.port)) return true;
        error = "Invalid port.";
        return false;
    case Id::Rank:
        if (registry_rank_parse(value.c_str(), o.rank)) return true;
        error = "Invalid rank.";
        return false;
    case Id::Capabilities:
        if (registry_capabilities_parse(value.c_str(), o.capabilities)) return true;
        error = "Invalid opener capabilities.";
        return false;
    case Id::QuernhavenOwns:
        o.owns = registry_option_is_true(value.c_str());
        return true;
    default:
        // An option given twice keeps its last value.
        if (Text* slot = text_slot(o, id)) *slot = value;
        return true;
    }
}

bool options_parse(const std::vector<std::string>& args, CommandOptions& o, std::string& error) {
    // The first three arguments are the program, resource and action words.
    for (size_t i = 3; i < args.size(); ++i) {
        const RegistryOption* option = registry_option_find(args[i].c_str());
        // The lookup sees the text only up to a NUL byte, so an argument with a known option name
        // before the NUL would match without the last test.
        if (!option || !option->executor || args[i].find('\0') != std::string::npos) {
            error = "Unknown argument: " + args[i];
            return false;
        }
        if (!option->takes_value) continue; // --icons: accepted and ignored
        if (i + 1 >= args.size()) {
            error = registry_option_missing_value_message(*option);
            return false;
        }
        // The next argument is taken as the value whatever it looks like, and ++i steps over it.
        // In "--port --name" the port's value is "--name", which gives "Invalid port."
        if (!option_value_set(o, option->id, args[++i], error)) return false;
    }
    return true;
}

} // namespace

namespace {

enum class Op {
    BackendUpsert,
    BackendRemove,
    AppUpsert,
    AppRemove,
    LogAdd,
    LogRemove,
    TypeAdd,
    TypeRemove,
    OpenerUpsert,
    OpenerRemove,
};

// One row of the command table: a resource word with an optional second spelling (null when there
// is none), its two actions with their operations, and the message for any other action.
struct Resource {
    const char* words[2];
    const char* first_action;
    Op first_op;
    const char* second_action;
    Op second_op;
    const char* unknown_action;
};

const Resource resources[] = {
    {{"backend", nullptr},
     "upsert",
     Op::BackendUpsert,
     "remove",
     Op::BackendRemove,
     "Unknown backend action."},
    {{"app", "endpoint"}, "upsert", Op::AppUpsert, "remove", Op::AppRemove, "Unknown app action."},
    {{"log", nullptr}, "add", Op::LogAdd, "remove", Op::LogRemove, "Unknown log action."},
    {{"content-type", "type"},
     "add",
     Op::TypeAdd,
     "remove",
     Op::TypeRemove,
     "Unknown content-type action."},
    {{"opener", nullptr},
     "upsert",
     Op::OpenerUpsert,
     "remove",
     Op::OpenerRemove,
     "Unknown opener action."},
};

bool op_resolve(const std::string& resource, const std::string& action, Op& op,
                std::string& error) {
    for (const Resource& r : resources) {
        // The null test must come first, because comparing a std::string with a null pointer is
        // undefined.
        bool named = resource == r.words[0] || (r.words[1] && resource == r.words[1]);
        if (!named) continue;
        if (action == r.first_action) {
            op = r.first_op;
        } else if (action == r.second_action) {
            op = r.second_op;
        } else {
            // Once the resource word has matched, the search ends even for a bad action, so the
            // message names the resource that was meant. "endpoint remove" matches the second row
            // and gives AppRemove; "endpoint add" gives "Unknown app action."
            error = r.unknown_action;
            return false;
        }
        return true;
    }
    error = "Unknown registry resource.";
    return false;
}

// The state of one run. Handlers hold references into `o` and pointers into `model`, so it must
// stay in place until the run ends.
struct Command {
    Op op = Op::BackendUpsert;
    CommandOptions o;
    RegistryModel model;
    // Only app_upsert sets this; it stays empty for every other operation and for an endpoint
    // without a socket.
    std::string socket_to_allow; // the socket of an upserted endpoint
    bool loaded_service = false; // a portable service was loaded: removed again on failure
    // Set by the reactor's caller: a service that has to stop first is not waited for here;
    // the command ends in `wait_service` and runs again once the service is gone.
    bool may_defer = false;
    std::string wait_service;
};

const char* const not_registered = "Backend not registered. Run quernctl backend upsert first.";

// App, log and content-type operations need a registered backend; app_upsert relies on this and
// uses the row without a null test. Openers may leave the backend out, but one that is named must
// exist. Backend operations pass: an upsert may create the row, and a removal reports a missing
// one itself.
bool backend_check(Command& c, std::string& error) {
    const std::string& backend = text_of(c.o.backend);
    bool required = c.op == Op::AppUpsert || c.op == Op::AppRemove || c.op == Op::LogAdd ||
                    c.op == Op::LogRemove || c.op == Op::TypeAdd || c.op == Op::TypeRemove;
    bool opener = c.op == Op::OpenerUpsert || c.op == Op::OpenerRemove;
    if ((c.op == Op::TypeAdd || c.op == Op::TypeRemove) && backend.empty()) {
        error = "Missing backend identifier.";
        return false;
    }
    if ((required || (opener && !backend.empty())) &&
        !registry_backend_find(&c.model, backend.c_str())) {
        error = not_registered;
        return false;
    }
    return true;
}

// A backend id that names a file in the services folder must be one plain path component.
bool safe_file_component(const std::string& id) {
    // The id becomes part of a path, so "a/b" or ".." would lead out of the services folder, and a
    // NUL byte would cut the path short where it is passed as a C string.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

bool load_into_manager(const std::string& id, std::string& error) {
    // The buffer starts zeroed, so it is a valid empty text even when no message is written to it.
    char text[1024] = {};
    if (svcmgr_load_service(daemon_settings().service_manager, id.c_str(), text, sizeof text))
        return true;
    error = text;
    return false;
}

// A trial parse: the resulting unit is thrown away and only success or the message counts. The
// text comes from `file`, but the parser is given `target` as its path.
bool unit_text_parses(const std::string& file, const std::string& target, const std::string& id,
                      std::string& error) {
    uint64_t length = 0;
    // Cleared so that a value left by an earlier call is not reported as the reason; EIO stands in
    // when the load sets none.
    errno = 0;
    std::unique_ptr<char, decltype(&std::free)> text(file_load(file.c_str(), &length), std::free);
    if (!text) {
        // The same words as the copy that would have failed.
        int number = errno != 0 ? errno : EIO;
        error = "Failed to open " + file + ": " + strerror(number);
        return false;
    }
    ServiceUnit unit;
    return svcmgr_parse_unit_text(target.c_str(), id.c_str(),
                                  std::string_view(text.get(), size_t(length)), unit, error);
}

// True when the command has to wait for the service's process to end first.
bool defer_for_stop(Command& c, const std::string& id) {
    ServiceManager* manager = daemon_settings().service_manager;
    // The tests run from left to right, so no unload is begun for a caller that cannot wait. When
    // this returns true the handler returns false with `error` still empty; `wait_service` is what
    // tells that result from a failure.
    if (!c.may_defer || manager == nullptr || !svcmgr_unload_begin(manager, id.c_str()))
        return false;
    c.wait_service = id;
    return true;
}

// Copies the file to "<services folder>/<id>.quernservice" (mode 0600) unless it is already
// there, and loads it into the internal service manager; `target` is the path used.
bool portable_service_load(Command& c, const std::string& id, const std::string& file,
                           std::string& target, std::string& error) {
    target = daemon_settings().services_dir + "/" + id + ".quernservice";
    if (target.size() > 4095) {
        error = "The managed portable service path is too long.";
        return false;
    }
    // A file that does not parse leaves the running unit alone (its messages name the place
    // the unit would have).
    if (!unit_text_parses(file, target, id, error)) return false;
    // This comes before any file is touched, so the second run finds the folder as the first one
    // did.
    if (defer_for_stop(c, id)) return false;
    // With the file already in place, the steps below would first move the source itself out of
    // the way. The test compares the path texts only.
    if (file == target) return load_into_manager(id, error);
    // A unit that does not load must not stay in the folder (the next daemon start would refuse
    // the whole folder): the file it replaces is kept aside and put back.
    std::string previous = target + ".previous";
    // ENOENT means that there is no earlier unit to keep. Any other failure ends here, while the
    // old file is still under its own name.
    bool had_previous = rename(target.c_str(), previous.c_str()) == 0;
    if (!had_previous && errno != ENOENT) {
        error = "Failed to replace " + target + ": " + strerror(errno);
        return false;
    }
    // Each step runs only if the one before it succeeded. The kept file is deleted only after the
    // load, since until then it may be needed again.
    if (file_copy_atomic(file.c_str(), target.c_str(), 0600, error) &&
        chmod(target.c_str(), 0600) == 0 && load_into_manager(id, error)) {
        if (had_previous) unlink(previous.c_str());
        return true;
    }
    // chmod is the one step of the three that takes no `error`, so its message is supplied here.
    if (error.empty()) error = "Failed to set the mode of " + target + ".";
    if (!had_previous) {
        // With nothing to put back, deleting the new file restores the earlier state.
        unlink(target.c_str());
        return false;
    }
    // The rename puts the old unit over the one that failed.
    rename(previous.c_str(), target.c_str());
    // A load that failed after unloading the old unit (its sockets) brings the old one back.
    std::string ignored;
    // A service that is still loaded, for instance because the copy failed before the load was
    // tried, is left alone. The message of this second load goes to `ignored`, so the caller sees
    // the first failure.
    if (!svcmgr_has_service(daemon_settings().service_manager, id.c_str()))
        load_into_manager(id, ignored);
    return false;
}

// All option checks come before anything is copied or loaded, so that a refused command leaves
// an existing service as it was.
bool backend_upsert(Command& c, std::string& error) {
    const CommandOptions& o = c.o;
    const std::string& id = text_of(o.backend);
    if (given(o.icon_path)) {
        error = "Backend icons are no longer supported. Put icons on app entries instead.";
        return false;
    }
    // Each given option counts as 1, so a sum above 1 means a conflict. An option with an empty
    // value counts as 0.
    if (int(given(o.unit)) + int(given(o.plist)) + int(given(o.service_file)) > 1) {
        error = "Specify only one of --unit, --plist, or --service-file.";
        return false;
    }
    // Three forms are stored. A unit gives its name and no path, a property list gives the backend
    // id as the name and the list's path, and a service file gives no name and the path in the
    // services folder. With none of them both stay empty, and backend_may_publish treats such a
    // backend as unmanaged.
    std::string unit, unit_path;
    if (given(o.service_file)) {
        if (daemon_settings().service_manager == nullptr) {
            error = "Portable services require the internal service manager.";
            return false;
        }
        if (!safe_file_component(id)) {
            error = "A portable service requires an identifier and service file.";
            return false;
        }
        if (!portable_service_load(c, id, *o.service_file, unit_path, error)) return false;
        // Set only after a successful load, because a failed one has already undone its own work.
        // From here on, a failure of the command makes the caller discard the service.
        c.loaded_service = true;
    }
    if (given(o.unit)) {
        unit = *o.unit;
    } else if (given(o.plist)) {
        unit = id;
        unit_path = *o.plist;
    }
    if (!registry_backend_upsert(c.model, id.c_str(), text_of(o.name).c_str(), unit.c_str(),
                                 unit_path.c_str(), o.owns)) {
        error = "Out of memory.";
        return false;
    }
    return true;
}

// The unit path names a file of the internal service manager's services folder.
bool is_managed_service_file(const std::string& unit_path) {
    static const std::string suffix = ".quernservice";
    const std::string& folder = daemon_settings().services_dir;
    // The suffix has 13 characters. With the folder "/s" the path must be longer than 13 + 2 + 1 =
    // 16: "/s/a.quernservice" has 17 and passes, while "/s/.quernservice" has 16 and is refused
    // because no service name is left.
    if (folder.empty() || unit_path.size() <= suffix.size() + folder.size() + 1) return false;
    // The separate test for the slash keeps a path in "/services-old" from matching the folder
    // "/services". The paths are compared as text, without resolving links.
    return unit_path.compare(0, folder.size(), folder) == 0 && unit_path[folder.size()] == '/' &&
           unit_path.compare(unit_path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool backend_remove(Command& c, std::string& error) {
    const std::string& id = text_of(c.o.backend);
    BackendRow* row = registry_backend_find(&c.model, id.c_str());
    if (!row) {
        error = "Backend not registered.";
        return false;
    }
    if (is_managed_service_file(row->unit_path)) {
        // Stopped, unloaded and deleted first: a failure keeps the backend, so that its service
        // is not left behind unmanaged.
        const std::string& path = row->unit_path;
        // The lengths cannot underflow here, because is_managed_service_file has checked them. For
        // "/s/web.quernservice" the size is 19 and the start is 3, so 19 - 3 - 13 = 3 characters
        // remain: "web". The service is thus named by its file, not by the backend id.
        size_t start = daemon_settings().services_dir.size() + 1;
        std::string service = path.substr(start, path.size() - start - strlen(".quernservice"));
        // When the stop is deferred, the row is still in place and the second run finds it again.
        if (defer_for_stop(c, service)) return false;
        char text[1024] = {};
        if (!svcmgr_remove_service(service.c_str(), text, sizeof text)) {
            error = text;
            return false;
        }
    }
    registry_backend_remove(c.model, id.c_str());
    return true;
}

} // namespace

namespace {

// Without a frontend id the backend "web" gets "web:main". Upserts and opener changes both build
// the key here, so they reach the same row when neither names an id; app_remove does not use this
// default.
std::string frontend_key(const CommandOptions& o) {
    return given(o.frontend_id) ? *o.frontend_id : text_of(o.backend) + ":main";
}

bool external_path_valid(const std::string& path, std::string& error) {
    if (sshpub_is_valid_external_socket_path(path)) return true;
    error = "Invalid external socket path.";
    return false;
}

// Only --external-socket-path changes: the frontend must exist and belong to the backend.
bool app_set_external_only(Command& c, std::string& error) {
    FrontendRow* row = registry_frontend_find(&c.model, frontend_key(c.o).c_str());
    // The lookup goes by frontend id alone, so the owner is compared separately; otherwise one
    // backend's command could change another's endpoint.
    if (!row || row->service_id != text_of(c.o.backend)) {
        error = "App frontend not registered for this backend.";
        return false;
    }
    const std::string& path = *c.o.external_socket_path;
    if (!external_path_valid(path, error)) return false;
    if (row->external_socket_path != path) row->external_socket_path = path;
    return true;
}

// Parses --url with the port and socket path, then applies --scheme, --host, --path, --port.
bool app_address(const CommandOptions& o, EndpointAddress& address, std::string& error) {
    const std::string& socket = text_of(o.socket_path);
    // The URL lays the base and the single options then overwrite parts of it, so this call has to
    // come first.
    endpoint_text_parse(text_of(o.url).c_str(), o.port_given ? uint32_t(o.port) : 0,
                        socket.empty() ? nullptr : socket.c_str(), address);
    uint16_t scheme = 0;
    // This tests for presence, not for a non-empty text: an empty scheme also goes to the parser.
    if (o.scheme && !registry_scheme_parse(o.scheme->c_str(), scheme)) {
        error = "Invalid app endpoint scheme.";
        return false;
    }
    if (o.scheme) address.scheme = scheme; // 1 http, 2 https, as the endpoint stores them
    if (given(o.host)) {
        // snprintf cuts a host that is too long for the buffer and still ends it with a NUL.
        std::snprintf(address.host, sizeof address.host, "%s", o.host->c_str());
        // A host alone is enough to make the endpoint TCP, but a kind that the URL has already set
        // stays.
        if (address.kind == ENDPOINT_KIND_NONE) address.kind = ENDPOINT_KIND_TCP;
    }
    if (given(o.path)) endpoint_path_normalize(o.path->c_str(), address.path, sizeof address.path);
    // app_checks has refused a port together with a socket, so the order of these two branches
    // never decides between them.
    if (o.port_given) {
        address.kind = ENDPOINT_KIND_TCP;
        address.port = uint32_t(o.port);
    } else if (!socket.empty()) {
        address.kind = ENDPOINT_KIND_UNIX;
    }
    return true;
}

bool app_checks(const CommandOptions& o, std::string& error) {
    const std::string& socket = text_of(o.socket_path);
    if (o.port_given && !socket.empty()) {
        error = "Specify either --port or --socket-path, not both.";
        return false;
    }
    if (!socket.empty() && given(o.host)) {
        error = "Specify --host only with TCP endpoints.";
        return false;
    }
    // The socket's allowlist line must name exactly this path: a control byte would start
    // extra lines, "#" or a blank at an end would be cut away. Refused before anything is stored.
    if (!socket.empty() && !sshpub_socket_path_nameable(socket, sshpub_socket_scope(socket))) {
        error = "Invalid socket path.";
        return false;
    }
    return true;
}

bool app_upsert(Command& c, std::string& error) {
    const CommandOptions& o = c.o;
    if (!app_checks(o, error)) return false;
    // With an external path but no name, port or socket, only that field of an existing row
    // changes. The full upsert below would write the name and address again from the options.
    if (o.external_socket_path && !given(o.name) && !o.port_given && !given(o.socket_path))
        return app_set_external_only(c, error);
    BackendRow* backend = registry_backend_find(&c.model, text_of(o.backend).c_str());
    // `backend` is not null here, because backend_check has found the same id in the same model.
    std::string name = given(o.name) ? *o.name : backend->display_name;
    if (name.empty()) {
        error = "Give the endpoint a --name, or its backend a name.";
        return false;
    }
    auto address = std::make_unique<EndpointAddress>();
    if (!app_address(o, *address, error)) return false;
    std::string key = frontend_key(o);
    const std::string& socket = text_of(o.socket_path);
    if (!registry_frontend_upsert(c.model, key.c_str(), text_of(o.backend).c_str(), name.c_str(),
                                  address->kind, address->scheme, 0, address->host,
                                  int32_t(address->port), address->path, socket.c_str(),
                                  text_of(o.icon_path).c_str(), !given(o.icon_path))) {
        error = "Out of memory.";
        return false;
    }
    // Kept for commit, which records and allows the socket. It is empty for a TCP endpoint.
    c.socket_to_allow = socket;
    if (!o.external_socket_path) return true;
    // The row is already in the model, but a refusal still stores nothing: command_execute closes
    // the model without saving.
    if (!external_path_valid(*o.external_socket_path, error)) return false;
    // The upsert has no parameter for this field. The row is looked up again by the key just
    // stored, so it is found.
    registry_frontend_find(&c.model, key.c_str())->external_socket_path = *o.external_socket_path;
    return true;
}

// Removes this backend's frontends that match, from the last row to the first.
template <typename Match> void frontends_remove_if(Command& c, Match match) {
    const std::string& backend = text_of(c.o.backend);
    // Removing a row shifts the later ones, which have already been visited; going forward would
    // skip the row that moves into the gap. `i-- > 0` tests before it decrements, so index 0 is
    // visited, an empty list runs no pass and the unsigned index is not used after it wraps.
    for (size_t i = c.model.frontends.size(); i-- > 0;) {
        const FrontendRow& row = c.model.frontends[i];
        if (row.service_id == backend && match(row)) registry_frontend_remove_at(c.model, i);
    }
}

// The frontend id decides first, then a socket path, then a port. A selector that matches no row
// is not an error: the command goes on to the save.
bool app_remove(Command& c, std::string& error) {
    const CommandOptions& o = c.o;
    if (given(o.frontend_id)) {
        frontends_remove_if(
            c, [&](const FrontendRow& row) { return row.frontend_id == *o.frontend_id; });
    } else if (!given(o.socket_path) && (o.port_given || o.frontend_id)) {
        int32_t port = o.port_given ? o.port : 0;
        frontends_remove_if(c, [&](const FrontendRow& row) {
            // Without --host the port alone decides: port 8080 removes this backend's rows on that
            // port for every host.
            return row.port == port && (!given(o.host) || row.host == *o.host);
        });
    } else if (given(o.socket_path)) {
        frontends_remove_if(
            c, [&](const FrontendRow& row) { return row.socket_path == *o.socket_path; });
    } else {
        error = "Missing app endpoint.";
        return false;
    }
    return true;
}

} // namespace

namespace {

bool log_change(Command& c, std::string& error) {
    const std::string& backend = text_of(c.o.backend);
    if (!given(c.o.path)) {
        error = "Missing log path.";
        return false;
    }
    if (c.op == Op::LogAdd) {
        // The path and its backend are stored together, and the removal below likewise needs both
        // to match.
        if (registry_log_path_set(c.model, c.o.path->c_str(), backend.c_str())) return true;
        error = "Out of memory.";
        return false;
    }
    // Runs backwards for the same reason as frontends_remove_if. A path that is not registered
    // leaves the list unchanged and still succeeds.
    for (size_t i = c.model.log_paths.size(); i-- > 0;) {
        const LogPathRow& row = c.model.log_paths[i];
        if (row.service_id == backend && row.path == *c.o.path) registry_log_remove_at(c.model, i);
    }
    return true;
}

// The type is normalized before it is stored or compared, so adding and removing work on the same
// form. The caller supplies the message for a missing type because type and opener commands word
// it differently.
bool content_type_text(const Text& given_type, const char* missing, std::string& identifier,
                       std::string& error) {
    if (!given(given_type)) {
        error = missing;
        return false;
    }
    if (!opener_normalize_content_type(*given_type, identifier)) {
        error = "Invalid content type.";
        return false;
    }
    return true;
}

bool type_change(Command& c, std::string& error) {
    const CommandOptions& o = c.o;
    const std::string& backend = text_of(o.backend);
    std::string identifier;
    if (!content_type_text(o.content_type, "Missing content type.", identifier, error))
        return false;
    // Removal needs only the backend and the identifier, so it is finished before the name and the
    // lists are looked at.
    if (c.op == Op::TypeRemove) {
        for (size_t i = c.model.content_types.size(); i-- > 0;) {
            const ContentTypeRow& row = c.model.content_types[i];
            if (row.service_id == backend && row.identifier == identifier)
                registry_content_type_remove_at(c.model, i);
        }
        return true;
    }
    StringList conforms, extensions, mimes;
    // The fallback name is the normalized identifier, not the text as it was given.
    std::string name = given(o.name) ? *o.name : identifier;
    if (!str_list_parse(conforms, text_of(o.conforms_to).c_str()) ||
        !str_list_parse(extensions, text_of(o.extensions).c_str()) ||
        !str_list_parse(mimes, text_of(o.mime_types).c_str()) ||
        !registry_content_type_upsert(c.model, backend.c_str(), identifier.c_str(), name.c_str(),
                                      &conforms, &extensions, &mimes)) {
        error = "Out of memory.";
        return false;
    }
    return true;
}

bool opener_change(Command& c, std::string& error) {
    const CommandOptions& o = c.o;
    std::string type;
    if (!content_type_text(o.content_type, "Missing opener content type.", type, error))
        return false;
    // Either one is enough, because frontend_key can derive the key from the backend.
    if (!given(o.frontend_id) && !given(o.backend)) {
        error = "Missing frontend id.";
        return false;
    }
    std::string key = frontend_key(o);
    FrontendRow* frontend = registry_frontend_find(&c.model, key.c_str());
    // A frontend that does not exist passes this test. Removal accepts that, and an upsert reports
    // it further down.
    if (given(o.frontend_id) && given(o.backend) && frontend &&
        frontend->service_id != *o.backend) {
        error = "Frontend does not belong to backend.";
        return false;
    }
    // This comes before the test for a missing frontend, so that openers can still be removed when
    // their frontend is no longer registered. Both the key and the type must match.
    if (c.op == Op::OpenerRemove) {
        for (size_t i = c.model.openers.size(); i-- > 0;) {
            const OpenerRow& row = c.model.openers[i];
            if (row.frontend_id == key && row.content_type == type)
                registry_opener_remove_at(c.model, i);
        }
        return true;
    }
    if (!frontend) {
        error = "Frontend not registered.";
        return false;
    }
    // The rank and capabilities carry the defaults of CommandOptions when their options were not
    // given.
    if (!registry_opener_upsert(c.model, type.c_str(), key.c_str(), text_of(o.url_template).c_str(),
                                o.rank, o.capabilities)) {
        error = "Out of memory.";
        return false;
    }
    return true;
}

// A false result means one of two things: a failure, or a stop that has to be waited for, in which
// case `wait_service` is set.
bool operation_apply(Command& c, std::string& error) {
    switch (c.op) {
    case Op::BackendUpsert:
        return backend_upsert(c, error);
    case Op::BackendRemove:
        return backend_remove(c, error);
    case Op::AppUpsert:
        return app_upsert(c, error);
    case Op::AppRemove:
        return app_remove(c, error);
    case Op::LogAdd:
    case Op::LogRemove:
        return log_change(c, error);
    case Op::TypeAdd:
    case Op::TypeRemove:
        return type_change(c, error);
    case Op::OpenerUpsert:
    case Op::OpenerRemove:
        return opener_change(c, error);
    }
    return false;
}

// Records the socket's allowlist entry, saves (pruning unused entries), adds the line to the
// allowlist file and announces the change. Once the registry is saved the change is announced
// whatever happens to the allowlist file; its failure is then the command's result.
bool commit(Command& c, std::string& error) {
    AllowlistScope scope = sshpub_socket_scope(c.socket_to_allow);
    // The entry goes into the model before the save, so one save stores both the endpoint and its
    // allowlist record.
    if (!c.socket_to_allow.empty() &&
        !sshpub_allowlist_entry_record(c.model, c.socket_to_allow,
                                       scope == AllowlistScope::System)) {
        std::string ignored;
        registry_close(c.model, false, ignored);
        error = "Out of memory.";
        return false;
    }
    if (!registry_prune_allowlist_and_save(c.model, error)) return false;
    std::string message;
    // The allowlist file is changed only after a successful save, so a failed save adds no line
    // for an endpoint that was not stored.
    bool allowed = sshpub_allowlist_add(c.socket_to_allow, scope, message);
    // This has to come before registry_clear, because the publisher reads the endpoints from this
    // model.
    app_notify_saved(c.model);
    registry_clear(c.model);
    // A service waiting for an address may have one now.
    if (daemon_settings().service_manager != nullptr &&
        (c.op == Op::AppUpsert || c.op == Op::AppRemove))
        svcmgr_address_changed(daemon_settings().service_manager, text_of(c.o.backend).c_str());
    if (!allowed) {
        error = "Failed to update Quern Mill Unix socket allowlist.";
        return false;
    }
    return true;
}

bool command_execute(Command& c, std::string& error) {
    // Content-type and opener commands report a missing backend or frontend themselves, in their
    // own words.
    if (c.op != Op::TypeAdd && c.op != Op::TypeRemove && c.op != Op::OpenerUpsert &&
        c.op != Op::OpenerRemove && !given(c.o.backend)) {
        error = "Missing backend identifier.";
        return false;
    }
    // The registry is opened before the backend check, so the check, the change and the save all
    // work on the same model.
    if (!registry_open_user_locked(c.model, error)) {
        if (error.empty()) error = "Failed to open registry.";
        return false;
    }
    // The operation runs only if the backend check passed. Either refusal closes the model without
    // saving, and `ignored` keeps a message from the close from replacing the real reason.
    if (!backend_check(c, error) || !operation_apply(c, error)) {
        std::string ignored;
        registry_close(c.model, false, ignored);
        return false;
    }
    return commit(c, error);
}

// A unit loaded by a command that failed later goes again, without waiting for its process.
void discard_loaded_service(const std::string& id) {
    ServiceManager* manager = daemon_settings().service_manager;
    if (manager == nullptr) return;
    // The manager drops the service first, then its file goes; left in the folder, the file would
    // be there for the next daemon start.
    svcmgr_discard_service(manager, id.c_str());
    std::string ignored;
    svcmgr_remove_unit_file(daemon_settings().services_dir.c_str(), id.c_str(), ignored);
}

} // namespace

int registry_command_run(const std::vector<std::string>& args, std::string& output,
                         std::string& error) {
    // Without a place for the service name nothing is deferred, so this form never returns
    // REGISTRY_COMMAND_WAIT; a service that has to stop is dealt with inside the call.
    return registry_command_run_deferrable(args, output, error, nullptr);
}

int registry_command_run_deferrable(const std::vector<std::string>& args, std::string& output,
                                    std::string& error, std::string* wait_service) {
    output.clear();
    error.clear();
    if (args.size() < 3) {
        error = "Usage: quernctl <resource> <action> [options]\n";
        return 1;
    }
    Command c;
    c.may_defer = wait_service != nullptr;
    // Each step runs only if the one before it succeeded. Bad options and unknown words are thus
    // refused before the registry is opened, and an unknown argument is reported ahead of an
    // unknown resource.
    bool ok = options_parse(args, c.o, error) && op_resolve(args[1], args[2], c.op, error) &&
              command_execute(c, error);
    if (ok) return 0;
    // Waiting also arrives here as a false result, so it has to be told apart before any failure
    // handling. Nothing has been saved at this point, and the caller repeats the whole command
    // with the same arguments.
    if (!c.wait_service.empty()) {
        *wait_service = c.wait_service;
        error.clear();
        return REGISTRY_COMMAND_WAIT;
    }
    // Reached when the service was loaded but a later step, such as the save, failed. The backend
    // id is also the service's id, as backend_upsert passed it to the load.
    if (c.loaded_service) discard_loaded_service(text_of(c.o.backend));
    if (error.empty()) error = "Registry operation failed.";
    // Every failure message leaves with a line end, as the usage text above does.
    error += "\n";
    return 1;
}
