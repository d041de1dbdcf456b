/*
 * Answers one HTTP request per call by choosing a handler from its path, method and parameters.
 * host_http_route reads and checks the request, then tries its predicates in a fixed order, ending
 * with api_locked, which consults the API table and falls back to web files. Three of the branches
 * look at "/api/control", so the narrower ones must come first. Only the table runs with the host
 * lock held here; the elevated and product routes work outside it and finish through changed(),
 * which takes the lock itself.
 */
#include "windows/host/http_router_win32.h"
#include "windows/host/win_memory.h"

#include "common/registry_store.h"
#include "windows/containers/winctr_http_routes.h"
#include "windows/host/admin_approval_win32.h"
#include "windows/host/admin_context.h"
#include "windows/host/api_answers.h"
#include "windows/host/api_handlers_win32.h"
#include "windows/host/bundle_descriptor.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/host_apps.h"
#include "windows/host/host_startup_win32.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/http_reply.h"
#include "windows/host/quernssh_files_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kOctets = "application/octet-stream";

// A null text simply does not match, whereas starts() below needs a real string.
bool is(const char* text, const char* expected) {
    return text && std::strcmp(text, expected) == 0;
}

bool starts(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void send_octets(PipeStream& stream, const HttpRequest& request, int status, const ByteBuffer& b) {
    http_send_bytes(stream, &request, status, kOctets, b.data, b.length);
}

// Takes the host lock, so it is called from the routes that do not hold it.
void changed(HostState& s) {
    host_lock(s);
    host_changed(s);
    host_unlock(s);
}

// "/api/admin-commands": the one-byte flag, or one command carried out elevated.
void admin_commands(PipeStream& stream, const HttpRequest& request, HostState& s) {
    // GET and HEAD only report this as the flag byte; POST requires it.
    bool local = pipe_client_same_session(stream.pipe);
    if (is(request.method, "GET") || is(request.method, "HEAD")) {
        uint8_t flag = local ? 1 : 0;
        http_send_bytes(stream, &request, 200, kOctets, &flag, 1);
        return;
    }
    if (!is(request.method, "POST")) {
        http_send_text(stream, &request, 405, "Unsupported method.");
        return;
    }
    if (!local) {
        http_send_text(stream, &request, 403, ADMIN_NOT_LOCAL);
        return;
    }
    // A successful read leaves the query as "" when there was none, so its first byte can be
    // tested directly. The command must come in the body alone.
    if (request.body.length == 0 || request.body.length > ADMIN_FORM_LIMIT || *request.query) {
        http_send_text(stream, &request, 400, ADMIN_FORM_INVALID);
        return;
    }
    ByteBuffer reply;
    std::string message;
    // The change is announced after the reply is sent, and only for a run that went through;
    // otherwise the text in `message` goes out with 409.
    if (admin_approval_run(request.body.data, request.body.length, s.stop_event, reply, message)) {
        send_octets(stream, request, 200, reply);
        changed(s);
    } else {
        http_send_text(stream, &request, 409, message.c_str());
    }
    bytebuf_free(reply);
}

// Claims three system-scope operations on "/api/control"; other operations and scopes fall through
// to the later routes.
bool admin_app_form(const HttpRequest& request) {
    if (!is(request.method, "POST") || std::strcmp(request.path, "/api/control") != 0) return false;
    std::string scope = win_taken(http_query_param(request, "scope"));
    std::string op = win_taken(http_query_param(request, "operation"));
    return scope == "system" && (op == "runRoot" || op == "installRoot" || op == "uninstall");
}

// The administrator backend's named pipes; false when it is not installed.
bool admin_backend_pipes(const std::string& id, std::vector<std::string>& pipes) {
    // A separate, temporary state for the administrator scope; the caller's own state is not
    // touched.
    HostState admin{};
    if (!admin_context_open(admin, false)) return false;
    RegistryModel model;
    std::string error;
    // The result is kept in a flag so that the state is freed on both outcomes before returning.
    bool found = registry_load(model, admin.registry_path, false, error) &&
                 registry_backend_find(&model, id.c_str());
    admin_context_free(admin);
    if (!found) return false;
    for (const FrontendRow& f : model.frontends)
        if (f.service_id == id && f.endpoint_kind == endpoint_kind_named_pipe)
            pipes.push_back(f.socket_path);
    return true;
}

// Every byte of the id is escaped, so "&" or "=" in it cannot start a new field: "a.b" becomes
// "%61%2E%62". The operation is added as it is, because admin_app_form has already narrowed it to
// three fixed words.
std::string admin_form_text(const std::string& operation, const std::string& id) {
    std::string form = "operation=" + operation + "&serviceID=";
    // Holds "%", two hex digits and the NUL.
    char hex[4];
    for (unsigned char c : id) {
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        form += hex;
    }
    return form;
}

// After an elevated install, the administrator scope's pipes join the allowlist.
void admin_pipes_sync(HostState& s) {
    HostState admin{};
    if (!admin_context_open(admin, false)) return;
    // A failure is only logged; the install has already succeeded and its answer stays as it is.
    if (!sshpub_pipe_allowlist_sync(admin))
        host_log_append(s.state_folder,
                        "Could not add an administrator pipe to the HTTP allowlist.");
    admin_context_free(admin);
}

// POST "/api/control" with scope "system" and an install or uninstall operation.
void admin_app_route(PipeStream& stream, const HttpRequest& request, HostState& s) {
    std::string id = win_taken(http_query_param(request, "serviceID"));
    std::string op = win_taken(http_query_param(request, "operation"));
    bool uninstall = op == "uninstall";
    // Starts as the refusal for a client in another session, which also serves an empty id. Later
    // checks replace it with their own reason.
    std::string message = uninstall ? ADMIN_UNINSTALL_LOCAL : ADMIN_INSTALL_LOCAL;
    ByteBuffer reply;
    std::vector<std::string> pipes;
    bool ready = !id.empty() && pipe_client_same_session(stream.pipe);
    if (ready && !uninstall) {
        // An install needs an entry in the host's app list that is marked for administrator
        // installs.
        const HostAppEntry* app = host_app_find(id.c_str());
        ready = app && app->admin_install;
        if (!ready) message = ADMIN_NOT_INSTALLABLE;
    } else if (ready) {
        // The pipe names are collected before the elevated uninstall, because they are needed once
        // it has finished.
        ready = admin_backend_pipes(id, pipes);
        if (!ready) message = ADMIN_NOT_INSTALLED;
    }
    bool ok = false;
    if (ready) {
        std::string form = admin_form_text(op, id);
        ok = admin_approval_run(reinterpret_cast<const uint8_t*>(form.data()), form.size(),
                                s.stop_event, reply, message);
    }
    // Two results are kept apart: `ok` says the elevated run gave a reply, and the CONTROL_OK bit
    // in its first 32 bits says the operation itself succeeded. The allowlist changes only with
    // both. For an install `pipes` is empty, so the loop does nothing.
    if (ok && (bytebuf_load_u32(reply.data) & CONTROL_OK)) {
        for (const std::string& pipe : pipes)
            if (!sshpub_pipe_allowlist_remove(pipe))
                host_log_append(s.state_folder,
                                "Could not remove an administrator pipe from the HTTP allowlist.");
        if (!uninstall) admin_pipes_sync(s);
    }
    // A refusal also travels with status 200, its text inside a control answer, so the client
    // reads one format either way.
    if (!ok) control_answer_write(reply, 0, message.c_str());
    send_octets(stream, request, 200, reply);
    bytebuf_free(reply);
    changed(s);
}

// POST "/api/control" for the host itself: its update and uninstall operations, outside the
// host lock; an apply or uninstall that went ahead ends the host once it is answered.
bool product_control(const HttpRequest& request) {
    if (!is(request.method, "POST") || std::strcmp(request.path, "/api/control") != 0) return false;
    // The raw pointer is kept so that a missing scope, which counts as "user", can be told from
    // one that was sent with another value.
    char* scope = http_query_param(request, "scope");
    bool user = !scope || std::strcmp(scope, "user") == 0;
    std::free(scope);
    // Without an operation the request is not claimed and goes on to the ordinary control handler.
    return user &&
           win_taken(http_query_param(request, "serviceID")) == "org.quernhaven.QuernHaven" &&
           !win_taken(http_query_param(request, "operation")).empty();
}

void product_route(PipeStream& stream, const HttpRequest& request, HostState& s) {
    std::string op = win_taken(http_query_param(request, "operation"));
    ByteBuffer reply;
    bool made = op == "uninstallQuernHaven" ? host_uninstall(reply, s)
                                            : host_update_operation(reply, s, op.c_str());
    if (made)
        send_octets(stream, request, 200, reply);
    else
        http_send_text(stream, &request, 500, ROUTER_NO_BODY);
    changed(s);
    // The stop event is set after the reply has been sent, so the host does not begin to end
    // before its answer is out. The test reads the reply, so the buffer is freed only afterwards.
    if (made && host_update_answer_stops_host(op.c_str(), reply)) SetEvent(s.stop_event);
    bytebuf_free(reply);
}

// The descriptor and bundle paths always match. The four page paths match only when the client
// accepts frames; otherwise the same addresses fall through to the later routes.
bool bundle_request(const HttpRequest& request) {
    const char* p = request.path;
    if (std::strcmp(p, "/backends.quern") == 0 || starts(p, BUNDLE_PATH_PREFIX)) return true;
    bool framed_page = std::strcmp(p, "/") == 0 || std::strcmp(p, "/apps") == 0 ||
                       std::strcmp(p, "/backends") == 0 || std::strcmp(p, "/new") == 0;
    return framed_page && request.frame_accept;
}

// Fills `out` even when the file is unknown, so the result must be tested before the facts are
// used.
bool bundle_facts(const std::string& path, BundleFileFacts& out) {
    FileFacts facts = host_file_facts(path.c_str());
    out.write_time = facts.write_time;
    out.size = facts.size;
    return facts.known;
}

void bundle_route(PipeStream& stream, const HttpRequest& request, HostState& s) {
    if (!is(request.method, "GET") && !is(request.method, "HEAD")) {
        http_send_text(stream, &request, 405, "Unsupported method.");
        return;
    }
    std::string folder = s.program_folder ? s.program_folder : "";
    std::string arm = folder + "/" + BUNDLE_ARM_FILE, x86 = folder + "/" + BUNDLE_X86_FILE;
    BundleFileFacts arm_facts, x86_facts;
    // Both files must be present even if only one is wanted, because the bundle path is made from
    // the facts of both.
    if (folder.empty() || !bundle_facts(arm, arm_facts) || !bundle_facts(x86, x86_facts)) {
        http_send_text(stream, &request, 503, BUNDLE_MISSING);
        return;
    }
    std::string path = bundle_path_make(arm_facts, x86_facts);
    // Outside the bundle prefix the answer is the descriptor, which is written from the current
    // bundle path.
    if (!starts(request.path, BUNDLE_PATH_PREFIX)) {
        ByteBuffer descriptor;
        if (bundle_descriptor_write(path, descriptor))
            http_send_bytes(stream, &request, 200, BUNDLE_MEDIA_TYPE, descriptor.data,
                            descriptor.length);
        else
            http_send_text(stream, &request, 500, ROUTER_NO_BODY);
        bytebuf_free(descriptor);
        return;
    }
    // The requested path is judged against the one just made from the files, and a path that fits
    // no target gets 404.
    switch (bundle_target_of(path, request.path)) {
    case BundleTarget::listing:
        http_send_bytes(stream, &request, 200, "text/plain; charset=utf-8", BUNDLE_LISTING,
                        std::strlen(BUNDLE_LISTING));
        return;
    case BundleTarget::arm:
        http_send_file(stream, &request, arm.c_str(), false, false);
        return;
    case BundleTarget::x86:
        http_send_file(stream, &request, x86.c_str(), false, false);
        return;
    case BundleTarget::none:
        http_send_text(stream, &request, 404, BUNDLE_NOT_FOUND);
        return;
    }
}

// The local API table, with the host lock held: false when the path is not one of its rows.
bool api_table(const HttpRequest& request, HostState& s, bool local, ByteBuffer& body,
               int& status) {
    // The caller sets the status to 200 beforehand. A wrong method changes only the status and
    // leaves the body empty, which api_locked turns into a text reply.
    const char* p = request.path;
    bool post = is(request.method, "POST");
    if (std::strcmp(p, "/api/backends") == 0) {
        api_backends_answer(body, s, local);
    } else if (std::strcmp(p, "/api/layout") == 0) {
        api_layout_answer(body, s, request, status);
    } else if (std::strcmp(p, "/api/events") == 0) {
        api_events_answer(body, s, request);
    } else if (std::strcmp(p, "/api/control") == 0) {
        if (post)
            api_control_answer(body, s, request);
        else
            status = 405;
    } else if (std::strcmp(p, "/api/create") == 0) {
        if (post)
            command_app_create(body, s, request);
        else
            status = 405;
    } else if (std::strcmp(p, "/api/logs") == 0) {
        if (is(request.method, "GET") || is(request.method, "HEAD"))
            api_logs_answer(body, s, request);
        else
            status = 405;
    } else {
        return false;
    }
    return true;
}

void api_locked(PipeStream& stream, const HttpRequest& request, HostState& s) {
    // Done before the lock is taken, and for GET only, so a HEAD on the same path schedules
    // nothing.
    if (is(request.method, "GET") && std::strcmp(request.path, "/api/backends") == 0)
        update_check_schedule(s);
    bool local = pipe_client_same_session(stream.pipe);
    ByteBuffer body;
    int status = 200;
    // The lock covers only the building of the answer. Sending comes after the unlock, so a slow
    // client does not keep other users of the host state waiting.
    host_lock(s);
    bool handled = api_table(request, s, local, body, status);
    host_unlock(s);
    if (!handled) {
        // An unknown API path gets 501 instead of being looked up as a web file.
        if (starts(request.path, "/api/"))
            http_send_text(stream, &request, 501, HOST_NOT_AVAILABLE);
        else
            http_serve_web_file(stream, &request, s.web_folder);
    } else if (body.length > 0) {
        send_octets(stream, request, status, body);
    } else {
        // An empty body means no answer was made: with the status still 200 it becomes 500, while
        // a 405 set by the table is kept.
        http_send_text(stream, &request, status == 200 ? 500 : status, ROUTER_NO_BODY);
    }
    bytebuf_free(body);
}

} // namespace

// The context must point to a HostState that outlives the call.
void host_http_route(PipeStream& stream, void* context) {
    auto* s = static_cast<HostState*>(context);
    // Zeroed, so that the free at the end is valid however far the reading got.
    HttpRequest request{};
    // The check runs only on a request that was fully read. Either step has already answered when
    // it fails, so nothing more is sent here.
    if (http_request_read(stream, request) && http_request_check(stream, request)) {
        // The first match wins. admin_app_form and product_control must stand before api_locked,
        // whose table would otherwise take their "/api/control" requests and run them under the
        // host lock.
        if (std::strcmp(request.path, "/api/admin-commands") == 0)
            admin_commands(stream, request, *s);
        else if (admin_app_form(request))
            admin_app_route(stream, request, *s);
        else if (bundle_request(request))
            bundle_route(stream, request, *s);
        else if (ctrhost_http_route_matches(request.path))
            ctrhost_http_route(s->containers, stream, request);
        else if (product_control(request))
            product_route(stream, request, *s);
        else
            api_locked(stream, request, *s);
    }
    // Reached on every path, including a failed read that left some fields set.
    http_request_free(request);
}
