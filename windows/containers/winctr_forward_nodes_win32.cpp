// Forwarded-socket nodes and the app list of a workspace. The slow work (runtime commands,
// QuernSSH file writes under their own lock, pipe creation, manager start) runs without the
// workspace lock; only the choice of what is due and the recording of results take it, so one
// slow container never holds up the host's other requests that need that lock.
#include "common/value_tree.h"
#include "windows/containers/winctr_forward_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/overview_windows.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Pairs with the allocating helpers, so a string held by Text can be handed to a node with
// release() and later freed by node_free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// The caller holds workspace_lock. A node is identified by its workspace and the exact path;
// as_root is no part of the key, so a path that moves from user to system scope keeps its node and
// pipe.
ForwardedSocket* node_find(ContainerHostContext* context, WorkspaceRecord* w, const char* path) {
    for (auto* node = static_cast<ForwardedSocket*>(context->forwarded_sockets); node;
         node = node->next)
        if (node->workspace == w && std::strcmp(node->socket_path, path) == 0) return node;
    return nullptr;
}

// Frees memory only. The bridge manager must be destroyed first, because its callbacks read the
// node, and the node must be off the context's list.
void node_free(ForwardedSocket* node) {
    std::free(node->socket_path);
    std::free(node->pipe_name);
    std::free(node->registered_runtime_id);
    std::free(node);
}

// A new node with its name, published and listening (or, list-only, neither); null on failure.
ForwardedSocket* node_make(WorkspaceRecord* w, const char* path, bool as_root, const char* id,
                           uint32_t uid, int kind) {
    // The base name depends on kind, id, uid and path alone, so the same endpoint gets the same
    // name on a later run.
    std::string base;
    if (!forward_base_name(kind, id, uid, path, base)) return nullptr;
    Text sid(win_current_user_sid());
    Text pipe(sid ? pipe_name_for_sid(base.c_str(), sid.get()) : nullptr);
    if (!pipe) return nullptr;
    auto* node = static_cast<ForwardedSocket*>(win_xmalloc(sizeof(ForwardedSocket)));
    *node = ForwardedSocket{};
    node->workspace = w;
    node->socket_path = win_xstrdup(path);
    node->pipe_name = pipe.release();
    node->as_root = as_root;
    // Marked at birth, because workspace_admits refuses the clients of a node without this mark.
    node->seen = 1;
    // A list-only node keeps a null bridge manager, which bridge_manager_destroy accepts.
    if (w->owner->list_only) return node;
    std::string task = std::string("\\QuernHaven-") + sid.get();
    // The name is allowlisted and has its activation task before the first pipe instance exists.
    // If either step fails no node is kept, and a later listing tries again.
    if (!sshpub_pipe_allowlist_add({node->pipe_name}) ||
        !sshpub_activation_set(node->pipe_name, &task)) {
        node_free(node);
        return nullptr;
    }
    // The manager keeps a pointer to the node and reads pipe_name through it at once, so the
    // fields above must be filled in by now.
    node->bridge_manager = bridge_manager_for_node(node);
    if (!node->bridge_manager) {
        node_free(node);
        return nullptr;
    }
    return node;
}

// Copies of the workspace's fields, so that slow steps can use them after workspace_lock is
// released, even if the record changes meanwhile.
struct WorkspaceFacts {
    std::string id, name, user, runtime_id;
    uint32_t uid = 0;
    int kind = 0;
};

// Call with workspace_lock held. Null strings become empty; an empty runtime_id later means that
// there is no container to register with.
WorkspaceFacts facts_of(WorkspaceRecord* w) {
    WorkspaceFacts facts;
    facts.id = w->id ? w->id : "";
    facts.name = w->name ? w->name : "";
    facts.user = w->user ? w->user : "";
    facts.runtime_id = w->runtime_id ? w->runtime_id : "";
    facts.uid = w->uid;
    facts.kind = w->kind;
    return facts;
}

// Registers the pipe as the endpoint's external socket path inside the container.
bool container_upsert(WorkspaceRecord* w, const WorkspaceFacts& facts, const OverviewApp& app,
                      const OverviewEndpoint& endpoint, const char* pipe) {
    // env -i starts quernctl with just the variables listed here. The pointers borrow from facts,
    // app and endpoint, and the closing null ends the list.
    const char* arguments[] = {"exec",
                               "--user",
                               "root",
                               facts.runtime_id.c_str(),
                               "/usr/bin/env",
                               "-i",
                               "HOME=/root",
                               "USER=root",
                               "LOGNAME=root",
                               "XDG_RUNTIME_DIR=/run/user/0",
                               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api",
                               "/usr/local/bin/quernctl",
                               "app",
                               "upsert",
                               "--backend",
                               app.service_id.c_str(),
                               "--frontend-id",
                               endpoint.frontend_id.c_str(),
                               "--external-socket-path",
                               pipe,
                               nullptr};
    int program = facts.kind == WORKSPACE_WSL_CONTAINER ? PROGRAM_WSLC : PROGRAM_DOCKER;
    ByteBuffer output;
    bool ok = process_run(w->owner, arguments, &output, program, nullptr, nullptr);
    // A failure does not drop the endpoint from the list. The caller leaves the runtime id
    // unrecorded, so the next listing runs the command again.
    if (!ok) {
        std::fprintf(stderr, "Could not publish external endpoint for %s: %.*s\n",
                     app.service_id.c_str(), static_cast<int>(output.length), output.c_str());
        std::fflush(stderr);
    }
    return ok;
}

// Slow, so call it without workspace_lock. A container's reply counts only with status 200, which
// keeps an error body away from the parser.
bool overview_fetch(WorkspaceRecord* w, ByteBuffer& overview) {
    if (w->kind == WORKSPACE_WSL_DISTRIBUTION) return wsl_backends_fetch(w, &overview);
    uint32_t status = 0;
    return container_daemon_call(w, 1, "", nullptr, 0, &status, &overview) && status == 200;
}

// Without icon bytes of its own, an endpoint shows the icon QuernSSH stored for its pipe.
std::string stored_icon(const OverviewEndpoint& endpoint, const char* pipe) {
    std::string key;
    if (endpoint.icon_length != 0 || (endpoint.flags & 2) ||
        !overview_endpoint_icon_key(pipe, "", 0, key))
        return "";
    ByteBuffer png;
    std::string icon;
    if (sshpub_endpoint_icon_read(key, forward_icon_max, png))
        icon.assign(reinterpret_cast<const char*>(png.data), png.length);
    bytebuf_free(png);
    return icon;
}

// endpoint.icon points into the overview bytes, so the overview buffer must still be alive here.
ValueNode* app_object(const OverviewApp& app, const OverviewEndpoint& endpoint, const char* pipe,
                      const std::string& stored, const WorkspaceFacts& facts) {
    ValueNode* object = value_new_object();
    auto text = [object](const char* key, const std::string& value) {
        value_object_set(object, key,
                         value_new_data(ValueKind::String, value.data(), value.size()));
    };
    text("serviceID", app.service_id);
    text("frontendID", endpoint.frontend_id);
    text("displayName", endpoint.name);
    text("socketPath", endpoint.socket_path);
    text("externalSocketPath", pipe);
    text("url", endpoint.url);
    text("userName", app.system_scope ? "root" : facts.user);
    text("serviceScope", app.system_scope ? "system" : "user");
    const char* icon =
        endpoint.icon_length ? reinterpret_cast<const char*>(endpoint.icon) : stored.data();
    uint64_t icon_length = endpoint.icon_length ? endpoint.icon_length : stored.size();
    // The key is left out rather than set empty: 524288 bytes still fit, while 0 or 524289 bytes
    // give no iconData.
    if (icon_length >= 1 && icon_length <= forward_icon_max && !(endpoint.flags & 2))
        value_object_set(object, "iconData", value_new_data(ValueKind::Bytes, icon, icon_length));
    text("iconPath", "");
    value_object_set_int(object, "publishedPort", 0);
    value_object_set_bool(object, "isRunning", app.running);
    return object;
}

} // namespace

// Looks up and inserts in two locked steps, with the slow creation unlocked between them. Returns
// null when the node limit is reached, the path cannot have a node or publishing fails.
ForwardedSocket* ctrhost_forwarded_socket(WorkspaceRecord* w, const char* socket_path,
                                          bool as_root) {
    ContainerHostContext* context = w->owner;
    EnterCriticalSection(&context->workspace_lock);
    ForwardedSocket* node = node_find(context, w, socket_path);
    // A known node takes the scope of the latest listing; its manager copies it in
    // workspace_admits when the next client connects.
    if (node) {
        node->as_root = as_root;
        node->seen = 1;
    }
    // An early answer that saves the slow work. The count can change while the lock is released,
    // so it is checked again before inserting.
    bool room = context->forwarded_socket_count < forward_node_limit;
    WorkspaceFacts facts = facts_of(w);
    LeaveCriticalSection(&context->workspace_lock);
    if (node) return node;
    if (!room || !forward_socket_path_ok(socket_path)) return nullptr;
    uint32_t uid = facts.kind == WORKSPACE_WSL_DISTRIBUTION ? facts.uid : 0;
    ForwardedSocket* made = node_make(w, socket_path, as_root, facts.id.c_str(), uid, facts.kind);
    if (!made) return nullptr;
    EnterCriticalSection(&context->workspace_lock);
    // Another pass may have made the same node meanwhile: the first one stays.
    ForwardedSocket* raced = node_find(context, w, socket_path);
    // If the count was 255 at the first check and another pass took the last place, it is 256 now
    // and the new node is given up.
    bool inserted = !raced && context->forwarded_socket_count < forward_node_limit;
    if (inserted) {
        made->next = static_cast<ForwardedSocket*>(context->forwarded_sockets);
        context->forwarded_sockets = made;
        context->forwarded_socket_count++;
    }
    LeaveCriticalSection(&context->workspace_lock);
    // The manager goes before the node it reads, and after workspace_lock is released: destroying
    // it waits for callbacks that take that lock.
    if (!inserted) {
        bridge_manager_destroy(made->bridge_manager);
        node_free(made);
        // Null when the limit, not another pass, stopped the insertion.
        return raced;
    }
    return made;
}

// Null when the overview cannot be fetched or parsed; the seen marks and endpoint lines of the
// previous pass then stay as they were.
ValueNode* ctrhost_app_list(WorkspaceRecord* w) {
    ContainerHostContext* context = w->owner;
    ByteBuffer overview;
    std::vector<OverviewApp> apps;
    if (!overview_fetch(w, overview) ||
        !forward_overview_parse(overview.data, overview.length, apps))
        return nullptr;
    EnterCriticalSection(&context->workspace_lock);
    // ctrhost_forwarded_socket sets the mark again for endpoints still in the overview. A node
    // left at 0 stays on the list, but workspace_admits refuses its clients and intercept_pipe
    // skips it.
    for (auto* node = static_cast<ForwardedSocket*>(context->forwarded_sockets); node;
         node = node->next)
        if (node->workspace == w) node->seen = 0;
    WorkspaceFacts facts = facts_of(w);
    LeaveCriticalSection(&context->workspace_lock);

    // The pointers lead into apps, which must not change from here on. Stored icons are read while
    // this list is built, so the locked pass below does no file access.
    struct Listed {
        const OverviewApp* app;
        const OverviewEndpoint* endpoint;
        ForwardedSocket* node;
        std::string icon;
    };
    std::vector<Listed> listed;
    for (const OverviewApp& app : apps) {
        for (const OverviewEndpoint& endpoint : app.endpoints) {
            ForwardedSocket* node =
                ctrhost_forwarded_socket(w, endpoint.socket_path.c_str(), app.system_scope);
            if (!node) continue;
            listed.push_back({&app, &endpoint, node, stored_icon(endpoint, node->pipe_name)});
            if (facts.kind == WORKSPACE_WSL_DISTRIBUTION || facts.runtime_id.empty()) continue;
            EnterCriticalSection(&context->workspace_lock);
            // Registration belongs to one runtime id: a node registered for "a1" is skipped while
            // the id stays "a1" and is due again once it becomes "b2".
            bool due =
                !node->registered_runtime_id || facts.runtime_id != node->registered_runtime_id;
            LeaveCriticalSection(&context->workspace_lock);
            if (!due || !container_upsert(w, facts, app, endpoint, node->pipe_name)) continue;
            EnterCriticalSection(&context->workspace_lock);
            std::free(node->registered_runtime_id);
            // Records the id that the command ran against. If the workspace has a new id by now,
            // the next listing sees the difference and registers again.
            node->registered_runtime_id = win_xstrdup(facts.runtime_id.c_str());
            LeaveCriticalSection(&context->workspace_lock);
        }
    }

    ValueNode* array = value_new_array();
    ByteBuffer lines;
    EnterCriticalSection(&context->workspace_lock);
    for (const Listed& entry : listed) {
        // Apps that are not running stay in the array but give no endpoint line.
        if (entry.app->running)
            forward_endpoint_line(lines, entry.node->pipe_name, facts.name.c_str(),
                                  entry.endpoint->name.c_str());
        value_array_push(array, app_object(*entry.app, *entry.endpoint, entry.node->pipe_name,
                                           entry.icon, facts));
    }
    // The old lines are replaced under the lock, so a reader that holds it sees either the old set
    // or the new one, not a mixture.
    w->endpoint_lines.length = 0;
    win_append(w->endpoint_lines, lines.data, lines.length);
    LeaveCriticalSection(&context->workspace_lock);
    return array;
}

void ctrhost_forwarders_destroy(ContainerHostContext* context) {
    auto* node = static_cast<ForwardedSocket*>(context->forwarded_sockets);
    context->forwarded_sockets = nullptr;
    context->forwarded_socket_count = 0;
    while (node) {
        ForwardedSocket* next = node->next;
        // The manager's callbacks read the node, so the node may be freed only after the manager
        // has gone.
        bridge_manager_destroy(node->bridge_manager);
        node_free(node);
        node = next;
    }
    EnterCriticalSection(&context->workspace_lock);
    // Collected under the lock but destroyed after it, because destroying waits for callbacks that
    // take workspace_lock themselves.
    std::vector<BridgeManager*> own;
    for (WorkspaceRecord* w = context->workspaces; w; w = w->next) {
        if (w->bridge_manager) own.push_back(static_cast<BridgeManager*>(w->bridge_manager));
        w->bridge_manager = nullptr;
    }
    LeaveCriticalSection(&context->workspace_lock);
    for (BridgeManager* m : own)
        bridge_manager_destroy(m);
}
