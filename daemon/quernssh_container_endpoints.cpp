/*
 * Turns a tree of workspaces and their apps into a text of endpoint names and publishes it as one
 * file in the endpoints folder. sshpub_containers_text builds the text from the running apps and
 * the stored names; sshpub_endpoints_publish_containers checks its size, compares it with the file
 * and replaces the file only when they differ. Problems with publishing are printed on standard
 * error and not returned, so a caller goes on either way.
 */
#include "daemon/quernssh_container_endpoints.h"

#include "common/endpoint_names.h"
#include "common/file_util.h"
#include "common/home_layout.h"
#include "common/str_util.h"
#include "common/sys_calls.h"
#include "common/unique_fd.h"
#include "common/value_tree.h"
#include "daemon/quernssh_endpoints.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

const char* const kFileName = "quernhaven-containers";

// A missing member and one of another kind both give an empty string, which the callers treat as
// absent. The stored length is used, so the text needs no terminating zero.
std::string text_of(const ValueNode* object, const char* key) {
    const ValueNode* member = value_object_get(object, key);
    if (!member || member->kind != ValueKind::String) return {};
    return std::string(member->data.bytes, member->data.length);
}

bool flag_of(const ValueNode* object, const char* key) {
    const ValueNode* member = value_object_get(object, key);
    return member && member->kind == ValueKind::Bool && member->flag;
}

// 0 stands for "no published port" and sends add_app on to the socket path.
int64_t port_of(const ValueNode* app) {
    const ValueNode* member = value_object_get(app, "publishedPort");
    if (!member || member->kind != ValueKind::Int || member->integer <= 0 ||
        member->integer > 4294967295LL)
        return 0;
    return member->integer;
}

std::string app_name(const LayoutNames& names, const std::string& workspace_id,
                     const ValueNode* app) {
    // The parts and their order form the lookup key, so they must match the key under which the
    // name was stored. An absent member still adds an empty part, which keeps the later ones in
    // place.
    std::string key;
    layout_key_append_part(key, "container");
    layout_key_append_part(key, workspace_id.c_str());
    for (const char* part : {"serviceID", "frontendID", "socketPath", "url"})
        layout_key_append_part(key, text_of(app, part).c_str());
    for (size_t i = 0; i < names.count; i++)
        if (names.keys[i] == key) return names.values[i];
    // Without a stored name the display name is used, then the service ID. If all are empty the
    // result is empty and add_app leaves the app out.
    std::string display = text_of(app, "displayName");
    return display.empty() ? text_of(app, "serviceID") : display;
}

void add_app(std::string& text, const LayoutNames& names, const std::string& id,
             const std::string& group, const ValueNode* app) {
    if (!app || app->kind != ValueKind::Object || !flag_of(app, "isRunning")) return;
    std::string name = app_name(names, id, app);
    if (name.empty()) return;
    if (int64_t port = port_of(app)) {
        // A client may write the local host in any of these forms, so each gets its own entry with
        // the same group and name.
        for (const char* host : {"localhost", "127.0.0.1", "::1"})
            endpoint_names_add_tcp(text, host, port, group, name);
        // A published port wins: the socket of such an app is not listed.
        return;
    }
    std::string socket = text_of(app, "externalSocketPath");
    if (!socket.empty()) endpoint_names_add_unix(text, socket, group, name);
}

bool file_holds(const std::string& path, const std::string& text) {
    ByteBuffer current;
    // A file that is missing, unreadable or over the limit counts as different, which merely leads
    // to a rewrite.
    if (!file_read_all_no_links(path.c_str(), endpoint_names_max, current)) return false;
    return current.length == text.size() &&
           std::memcmp(current.c_str(), text.data(), text.size()) == 0;
}

// A temporary file of its own, then a rename: several snapshots may publish at once.
bool write_file(const std::string& folder, const std::string& text, std::string& error) {
    UniqueFd fd;
    std::string temporary;
    // The temporary file is made in the target folder, so the rename stays within one file system
    // and readers never meet a half-written file.
    if (!file_temp_create(folder + "/.quernhaven-containers-XXXXXX", 0600, fd, temporary)) {
        error = errno_text(errno);
        return false;
    }
    bool ok = sys_calls_write_all(fd.get(), text.data(), text.size());
    ok = sys_calls.close(fd.release()) == 0 && ok;
    ok = ok && sys_calls.rename(temporary.c_str(), (folder + "/" + kFileName).c_str()) == 0;
    if (!ok) {
        error = errno_text(errno);
        sys_calls.unlink(temporary.c_str());
    }
    return ok;
}

} // namespace

std::string sshpub_containers_text(const ValueNode* workspaces) {
    LayoutNames names;
    sshpub_read_endpoint_names(names);
    std::string text;
    endpoint_names_begin(text);
    // A null tree gives the opening text alone, which replaces the names published before.
    for (uint64_t i = 0; workspaces && i < value_count(workspaces); i++) {
        const ValueNode* workspace = value_array_at(workspaces, i);
        if (!workspace || workspace->kind != ValueKind::Object) continue;
        std::string id = text_of(workspace, "id"), group = text_of(workspace, "name");
        if (id.empty() || group.empty()) continue;
        const ValueNode* apps = value_object_get(workspace, "apps");
        for (uint64_t j = 0; apps && apps->kind == ValueKind::Array && j < apps->array.count; j++)
            add_app(text, names, id, group, apps->array.items[j]);
    }
    return text;
}

void sshpub_endpoints_publish_containers(const ValueNode* workspaces) {
    static std::mutex publishing;
    std::string text = sshpub_containers_text(workspaces);
    // Tested before the disk is touched, so a text that is too long leaves the previous file in
    // place.
    if (!endpoint_names_fits(text)) {
        std::fprintf(stderr, "Could not publish QuernSSH endpoint names: they exceed the "
                             "publication limit.\n");
        return;
    }
    // Held until the function returns, so that comparing and replacing the file form one step
    // among the threads of this process.
    std::lock_guard<std::mutex> guard(publishing);
    std::string folder = sshpub_endpoints_dir();
    // The mode is set only on a folder created here; an existing one keeps its own.
    if (!path_is_dir(folder.c_str()) &&
        (!path_mkdir_all(folder.c_str()) || ::chmod(folder.c_str(), 0700) != 0)) {
        std::fprintf(stderr, "Could not publish QuernSSH endpoint names: %s\n",
                     errno_text(errno).c_str());
        return;
    }
    if (file_holds(folder + "/" + kFileName, text)) return;
    std::string error;
    if (!write_file(folder, text, error))
        std::fprintf(stderr, "Could not publish QuernSSH endpoint names: %s\n", error.c_str());
}
