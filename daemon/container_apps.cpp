/*
 * Builds value trees that describe a container's apps and tells the container at which host
 * address each app is reached. container_apps_read joins the quernctl listing, the running
 * services, the image apps' start files and the runtime's port output into one object per usable
 * row. The address, detail and view functions then work on those objects by key, so the key names
 * are the contract between them. The start hook repeats read and assign until the registered ids
 * are listed, the app-starting hook addresses one service, and the stop hook only queues a relay
 * request.
 */
#include "daemon/container_apps.h"

#include "common/file_util.h"
#include "common/hash.h"
#include "common/value_tree.h"
#include "containers/container_host.h"
#include "containers/container_view.h"
#include "daemon/container_bridge_install.h"
#include "daemon/container_daemon_call.h"
#include "daemon/container_host_linux.h"
#include "daemon/container_relay.h"
#include "daemon/docker_provider.h"
#include "daemon/icon_quernssh.h"
#include "daemon/runtime_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char* quernctl = "/usr/local/bin/quernctl";
// A start file /opt/quernhaven/image-apps/web/start with the lines port=8080 and
// socket=/run/web.sock prints "web", "8080" and "/run/web.sock" separated by tabs. The first match
// of each key counts, and a file without a numeric port prints nothing. The final true keeps the
// exit status at 0, because exec_output drops the output of a failed command.
constexpr const char* image_apps_script =
    "for f in /opt/quernhaven/image-apps/*/start; do [ -f \"$f\" ] || continue; "
    "s=${f%/start}; s=${s##*/}; "
    "p=$(sed -n 's/^port=\\([0-9][0-9]*\\)$/\\1/p' \"$f\" | head -n 1); "
    "k=$(sed -n 's/^socket=//p' \"$f\" | head -n 1); "
    "[ -n \"$p\" ] && printf '%s\\t%s\\t%s\\n' \"$s\" \"$p\" \"$k\"; done; true";
// Changing into each folder first makes ls and grep print bare file names, which
// container_discovery_ids expects. A registration counts only if a whole line equals one of the
// two arguments (-x). The final true hides grep's status 1 for no match.
constexpr const char* discovery_script =
    "cd /etc/quernhaven/apps.d 2>/dev/null && /bin/ls; cd /etc/quernhaven/registrations.d "
    "2>/dev/null && grep -l -x -e Argument=endpoint -e Argument=app -- *.quernregistration "
    "2>/dev/null; true";

// The name is copied into the std::string before the local buffer goes out of scope.
std::string runtime_name(const ContainerRecord& record) {
    char buffer[container_runtime_name_size];
    return ctrhost_runtime_name_of(linux_container_host(), record, buffer);
}

// Appends to out only after exit status 0, so a failed command leaves the caller's buffer as it
// was. The command's error text is dropped.
bool exec_output(const ContainerRecord& record, const char* const* words, ByteBuffer& out) {
    CommandResult result;
    ByteBuffer ignored;
    if (!container_exec_root(record, words, result, &ignored) || result.exit_status != 0)
        return false;
    bytebuf_append(out, result.out.data, result.out.length);
    return true;
}

std::string text_of(const ValueNode* object, const char* key) {
    ValueText text(value_object_get_string(object, key));
    return text ? text.get() : "";
}

// A failed call or an answer other than 200 gives an empty list, not an error; app_object then
// falls back on testing each app's socket.
std::vector<std::string> running_services(const ContainerRecord& record) {
    std::vector<std::string> ids;
    uint32_t status = 0;
    ByteBuffer body, error;
    if (container_daemon_call(record, 1, "", nullptr, 0, &status, &body, &error) && status == 200)
        container_overview_running(body.data, body.length, ids);
    return ids;
}

// The pointer leads into the given vector and holds only while that vector is unchanged. With
// duplicate service ids the first entry wins.
const ContainerImageApp* image_app_of(const std::vector<ContainerImageApp>& apps,
                                      const std::string& service) {
    for (const ContainerImageApp& app : apps)
        if (app.service_id == service) return &app;
    return nullptr;
}

// 0 stands for both "not configured" and a configured host port of 0; in either case app_object
// goes on to the runtime's port output.
uint32_t configured_host_port(const ValueNode* configuration, uint32_t container_port) {
    const ValueNode* ports = value_object_get(configuration, "publishedPorts");
    for (uint64_t i = 0; i < value_count(ports); i++) {
        const ValueNode* entry = value_array_at(ports, i);
        if (value_object_get_u32(entry, "containerPort") == container_port)
            return value_object_get_u32(entry, "hostPort");
    }
    return 0;
}

bool socket_exists(const ContainerRecord& record, const std::string& path) {
    const char* words[] = {"/usr/bin/test", "-S", path.c_str(), nullptr};
    return container_exec_root_ok(record, words);
}

// Collected once per read, so that rows share these answers and run commands of their own only for
// the socket test and the icon.
struct ReadContext {
    std::vector<std::string> running;
    std::vector<ContainerImageApp> image_apps;
    ByteBuffer port_map;
};

// Returns a new object that the caller owns, or null when the row ends up without a service id or
// a socket; such a row doesn't appear in the list at all.
ValueNode* app_object(const ContainerRecord& record, const ValueNode* configuration,
                      const ContainerAppTable& table, size_t row, const ReadContext& context) {
    std::string service = container_app_field(table, row, "service_id");
    std::string socket = container_app_field(table, row, "socket_path");
    const ContainerImageApp* image_app = image_app_of(context.image_apps, service);
    const std::string& host = container_app_field(table, row, "host");
    // A row without a socket that names a loopback endpoint borrows the socket of the image app
    // with the same service id, provided the ports agree. Host localhost and port "8080" match a
    // start file with port=8080. The port is compared as text, so "08080" would not match.
    if (socket.empty() && image_app && container_app_field(table, row, "endpoint_kind") == "1" &&
        container_app_field(table, row, "scheme") == "1" &&
        (host == "localhost" || host == "127.0.0.1" || host == "::1") &&
        container_app_field(table, row, "port") == std::to_string(image_app->port))
        socket = image_app->socket_path;
    if (service.empty() || socket.empty()) return nullptr;
    bool running =
        std::find(context.running.begin(), context.running.end(), service) != context.running.end();
    // The service list may lack an app that is up, so an existing socket also counts as running.
    // Only an absolute path is tested, since a relative one would depend on the command's working
    // folder.
    if (!running && socket[0] == '/') running = socket_exists(record, socket);
    // The container port is known only from the image app, so a row without one keeps 0 and is
    // addressed through its socket. The configuration is asked before the runtime's output.
    uint32_t published = 0;
    if (image_app) {
        published = configured_host_port(configuration, image_app->port);
        if (!published)
            published = container_port_map_lookup(context.port_map.c_str(), context.port_map.length,
                                                  image_app->port);
    }
    std::string display = container_app_field(table, row, "display_name");
    ValueNode* app = value_new_object();
    value_object_set_text(app, "frontendID",
                          container_app_field(table, row, "frontend_id").c_str());
    value_object_set_text(app, "serviceID", service.c_str());
    value_object_set_text(app, "displayName", display.empty() ? service.c_str() : display.c_str());
    value_object_set_text(app, "socketPath", socket.c_str());
    value_object_set_text(app, "externalSocketPath",
                          container_app_field(table, row, "external_socket_path").c_str());
    value_object_set_text(app, "url", container_app_field(table, row, "url").c_str());
    const std::string& icon = container_app_field(table, row, "icon_path");
    value_object_set_text(app, "iconPath", icon.c_str());
    value_object_set_bool(app, "isRunning", running);
    value_object_set_int(app, "publishedPort", published);
    // The key depends on the service and not on the icon path, so a changed icon replaces the same
    // cached file. When the copy fails the object has no "iconData", which container_apps_view
    // takes as its cue to look elsewhere.
    std::string key = "app-" + service;
    if (ValueNode* bytes = container_icon_copy(record, icon.c_str(), key.c_str()))
        value_object_set(app, "iconData", bytes);
    return app;
}

void sleep_ms(long ms) {
    // 250 ms becomes 0 s and 250000000 ns. An interrupted nanosleep writes the remaining time back
    // into pause, so the loop sleeps just the rest. ms must not be negative, as nanosleep rejects
    // such a time on every pass.
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

// On true, out holds the record and the caller has to clear it with container_record_clear. On
// false, out is untouched.
bool record_of(const char* id, ContainerRecord& out) {
    const ContainerHost& host = linux_container_host();
    ContainerRecord* records = nullptr;
    uint64_t count = 0;
    ByteBuffer error;
    if (!id || !host.ctrhost_records_list(host.context, &records, &count, &error)) return false;
    bool found = false;
    for (uint64_t i = 0; i < count && !found; i++) {
        if (std::strcmp(records[i].id, id) != 0) continue;
        // The match has to be moved out before container_records_free releases the array.
        container_record_move(out, records[i]);
        found = true;
    }
    container_records_free(records, count);
    return found;
}

// Creates a provider for this one load and frees it before returning; the tree belongs to the
// caller. Null means that the provider could not be created, has no load function or found nothing
// to load. A record without a provider name is treated as "docker".
ValueNode* configuration_of(const ContainerRecord& record) {
    RuntimeProvider provider{};
    const ContainerHost& host = linux_container_host();
    if (!ctrhost_provider_create(host, record.provider ? record.provider : "docker", &record, 0,
                                 provider))
        return nullptr;
    ValueNode* configuration =
        provider.provider_configuration_load
            ? provider.provider_configuration_load(provider.context, record.id)
            : nullptr;
    ctrhost_provider_free(host, provider);
    return configuration;
}

// True also covers the cases with nothing to do: a missing id, no address, or an address that is
// already registered. False means that quernctl could not be run or refused the change, and the
// reason has gone to stderr.
bool assign_one(const ContainerRecord& record, ValueNode* app) {
    std::string service = text_of(app, "serviceID");
    std::string frontend = text_of(app, "frontendID");
    std::string address = container_app_host_address(record, app);
    if (service.empty() || frontend.empty() || address.empty()) return true;
    // Skipping an unchanged address keeps the repeated passes of container_app_discovery from
    // running an upsert for each app every time.
    const ValueNode* current = value_object_get(app, "externalSocketPath");
    if (current && text_of(app, "externalSocketPath") == address) return true;
    const char* words[] = {
        quernctl,        "app",           "upsert",         "--backend",
        service.c_str(), "--frontend-id", frontend.c_str(), "--external-socket-path",
        address.c_str(), nullptr};
    CommandResult result;
    ByteBuffer error;
    if (container_exec_root(record, words, result, &error) && result.exit_status == 0) return true;
    // A command that failed with output on stdout is quoted from there; otherwise the error buffer
    // has the reason. The length in the format bounds the text.
    const ByteBuffer& said = result.out.length ? result.out : error;
    std::fprintf(stderr, "Could not assign an address to %s: %.*s\n", service.c_str(),
                 static_cast<int>(said.length), said.c_str());
    return false;
}

bool app_listed(const ValueNode* apps, const std::string& service) {
    for (uint64_t i = 0; i < value_count(apps); i++)
        if (text_of(value_array_at(apps, i), "serviceID") == service) return true;
    return false;
}

} // namespace

// Null means that the quernctl listing could not be read or no array could be made, while a
// container without usable apps gives an empty array; container_app_discovery relies on the
// difference. The other sources may fail without failing the read and just leave their part of the
// context empty.
ValueNode* container_apps_read(const ContainerRecord& record, const ValueNode* configuration) {
    const char* list[] = {quernctl, "app", "list", nullptr};
    ByteBuffer listing;
    if (!exec_output(record, list, listing)) return nullptr;
    ContainerAppTable table;
    container_app_table_parse(listing.c_str(), listing.length, table);
    ReadContext context;
    context.running = running_services(record);
    const char* image_apps[] = {"/bin/sh", "-c", image_apps_script, nullptr};
    ByteBuffer image_text;
    if (exec_output(record, image_apps, image_text))
        container_image_apps_parse(image_text.c_str(), image_text.length, context.image_apps);
    std::string name = runtime_name(record);
    // Runs on the host against the runtime, unlike the commands above, so it needs the runtime's
    // name for the container.
    const char* port[] = {"port", name.c_str(), nullptr};
    CommandResult ports;
    ByteBuffer ignored;
    if (runtime_run(docker_provider_descriptor(), port, ports, &ignored) && ports.exit_status == 0)
        bytebuf_append(context.port_map, ports.out.data, ports.out.length);
    ValueNode* apps = value_new_array();
    for (size_t row = 0; apps && row < table.rows.size(); row++) {
        if (ValueNode* app = app_object(record, configuration, table, row, context))
            value_array_push(apps, app);
    }
    return apps;
}

std::string container_app_host_address(const ContainerRecord& record, const ValueNode* app) {
    // A published port reaches the app without a relay, so it is preferred.
    uint32_t port = value_object_get_u32(app, "publishedPort");
    if (port > 0 && port <= 65535) return "tcp://127.0.0.1:" + std::to_string(port);
    std::string socket = text_of(app, "socketPath");
    if (socket.empty()) return "";
    return container_relay_host_path(record.id, socket.c_str());
}

void container_apps_assign_addresses(const ContainerRecord& record, ValueNode* apps) {
    for (uint64_t i = 0; i < value_count(apps); i++) {
        ValueNode* app = value_array_at(apps, i);
        // The object changes only after assign_one succeeds, so it never shows an address that
        // quernctl refused. The ids are tested again because assign_one also returns true for an
        // app without them, which was not registered.
        if (app && app->kind == ValueKind::Object && assign_one(record, app))
            if (!text_of(app, "serviceID").empty() && !text_of(app, "frontendID").empty())
                value_object_set_text(app, "externalSocketPath",
                                      container_app_host_address(record, app).c_str());
    }
}

// Makes up to 20 attempts with 19 pauses of 250 ms, so it blocks its caller for 4.75 s plus the
// time of the commands when an app never shows up. The configuration is loaded once and reused.
void container_app_discovery(const ContainerRecord& record) {
    ValuePtr configuration(configuration_of(record));
    for (int attempt = 0; attempt < 20; attempt++) {
        if (attempt > 0) sleep_ms(250);
        const char* words[] = {"/bin/sh", "-c", discovery_script, nullptr};
        ByteBuffer text;
        // The ids are read before the app list, so an app that registers between the two commands
        // is already in the list and costs no further attempt.
        exec_output(record, words, text);
        ValuePtr apps(container_apps_read(record, configuration.get()));
        if (apps) container_apps_assign_addresses(record, apps.get());
        std::vector<std::string> ids;
        container_discovery_ids(text.c_str(), text.length, ids);
        // Without ids the loop ends at once, even when the listing failed. Otherwise each id must
        // be in the list, and an id whose row app_object dropped for want of a socket counts as
        // absent.
        bool done = ids.empty() || apps;
        for (const std::string& id : ids)
            done = done && apps && app_listed(apps.get(), id);
        if (done) return;
    }
}

// Works on clones, so the given list stays as it is and the caller owns the result. An input that
// is null or not an array gives an empty array.
ValueNode* container_apps_view(const ValueNode* apps, const ContainerRecord& record, bool watched) {
    ValueNode* view = value_new_array();
    if (!view || !apps || apps->kind != ValueKind::Array) return view;
    for (uint64_t i = 0; i < value_count(apps); i++) {
        const ValueNode* app = value_array_at(apps, i);
        if (!app || app->kind != ValueKind::Object) continue;
        ValueNode* copy = value_clone(app);
        if (!copy) continue;
        if (!value_object_get(copy, "iconData"))
            if (ValueNode* icon = container_app_icon_lookup(copy, record))
                value_object_set(copy, "iconData", icon);
        // This has to follow the icon lookup, which reads "externalSocketPath" from the copy.
        if (!watched) {
            value_object_set_bool(copy, "isRunning", false);
            value_object_remove(copy, "externalSocketPath");
        }
        value_array_push(view, copy);
    }
    return view;
}

ValueNode* container_app_icon_lookup(const ValueNode* app, const ContainerRecord& record) {
    std::string socket = text_of(app, "externalSocketPath");
    std::string inside = text_of(app, "socketPath");
    // Without a registered address the relay path is derived from the inner socket, the same path
    // that container_app_host_address would give.
    if (socket.empty() && !inside.empty() && inside[0] == '/')
        socket = container_relay_host_path(record.id, inside.c_str());
    uint32_t port = value_object_get_u32(app, "publishedPort");
    if (port > 65535) port = 0;
    std::string file;
    // A published port wins over the socket, in the same order as in container_app_host_address.
    // With neither, the search is skipped and the result is null.
    bool found =
        port ? sshpub_endpoint_icon_find(nullptr, "localhost", static_cast<int>(port), file)
             : !socket.empty() && sshpub_endpoint_icon_find(socket.c_str(), nullptr, 0, file);
    if (!found) return nullptr;
    return value_new_file_bytes(file.c_str(), container_endpoint_icon_limit);
}

// Returns the icon's bytes as a new node for the caller, or null as soon as a step fails. Only an
// absolute path is accepted; an app without an icon has "" here and stops at the first test.
ValueNode* container_icon_copy(const ContainerRecord& record, const char* path, const char* key) {
    if (!path || path[0] != '/' || !key) return nullptr;
    const ContainerHost& host = linux_container_host();
    char* folder = host.ctrhost_container_folder(host.context, &record, 1);
    if (!folder) return nullptr;
    std::string icons = std::string(folder) + "/Runtime/Icons";
    std::free(folder);
    // 64 hex digits and the terminator. Hashing the key gives a file name of fixed length without
    // slashes, whatever characters the service id holds.
    char digest[65];
    if (!path_mkdir_all(icons.c_str()) || !sha256_hex(key, std::strlen(key), digest))
        return nullptr;
    // A folder named by the container would stream its whole tree before the member check
    // below refuses it: only a regular file is asked for.
    const char* regular[] = {"/usr/bin/test", "-f", path, nullptr};
    if (!container_exec_root_ok(record, regular)) return nullptr;
    std::string name = runtime_name(record);
    std::string source = name + ":" + path;
    // The archive comes to us, never a tree onto the disk: a folder named by the container
    // is refused by the member check below.
    const char* copy[] = {"cp", source.c_str(), "-", nullptr};
    CommandResult result;
    ByteBuffer ignored, icon;
    if (!runtime_run(docker_provider_descriptor(), copy, result, &ignored) ||
        result.exit_status != 0 ||
        !container_icon_tar_member(result.out.data, result.out.length, container_icon_limit, icon))
        return nullptr;
    std::string file = icons + "/" + digest;
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, so the bytes are not written
    // through it to another file.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ssize_t n = write(fd, icon.data, icon.length);
        (void)n; // the cache is a convenience; the bytes are returned either way
        close(fd);
    }
    return value_new_data(ValueKind::Bytes, icon.data, icon.length);
}

ValueNode* container_apps_detail_read(const ContainerRecord& record) {
    ValuePtr configuration(configuration_of(record));
    ValueNode* apps = container_apps_read(record, configuration.get());
    if (!apps) return nullptr;
    container_apps_assign_addresses(record, apps);
    for (uint64_t i = 0; i < value_count(apps); i++) {
        ValueNode* app = value_array_at(apps, i);
        std::string socket = text_of(app, "socketPath");
        const ValueNode* running = value_object_get(app, "isRunning");
        bool is_running = running && running->kind == ValueKind::Bool && running->flag;
        std::string external;
        if (is_running && socket_exists(record, socket)) {
            ByteBuffer error;
            if (char* host_path = container_socket_relay_ensure(record, socket.c_str(), &error)) {
                external = host_path;
                std::free(host_path);
            }
            value_object_set_text(app, "externalSocketPath", external.c_str());
        } else if (is_running || text_of(app, "externalSocketPath")[0] != '/') {
            value_object_set_text(app, "externalSocketPath", "");
        }
    }
    return apps;
}

void ctrhost_container_stopped_linux(void*, const char* id) {
    if (!id) return;
    RelayRequest request;
    request.kind = relay_request_stop;
    request.container_id = id;
    relay_request_queue(std::move(request));
}

// Runs the whole discovery before it returns, so the caller waits through its pauses. The record
// is a moved copy and is cleared here.
void ctrhost_container_started_linux(void*, const char* id) {
    ContainerRecord record{};
    if (!record_of(id, record)) return;
    container_app_discovery(record);
    container_record_clear(record);
}

// Reads the list afresh and registers just the matching service. A failed assignment is only
// printed and does not stop the start.
void ctrhost_app_starting_linux(void*, const ContainerRecord* record, const char* service_id) {
    if (!record || !service_id) return;
    ValuePtr configuration(configuration_of(*record));
    ValuePtr apps(container_apps_read(*record, configuration.get()));
    for (uint64_t i = 0; apps && i < value_count(apps.get()); i++) {
        ValueNode* app = value_array_at(apps.get(), i);
        if (text_of(app, "serviceID") == service_id) assign_one(*record, app);
    }
}
