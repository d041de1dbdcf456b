// The operations on a WSL distribution: start and stop through wsl.exe with a keep-alive
// process, and the app operations through systemctl inside it.
#include "windows/containers/winctr_container_request.h"
#include "windows/containers/winctr_container_request_win32.h"

#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_request.h"
#include "windows/containers/winctr_bridge_win32.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kState = "WSL could not change the distribution state.";
const char* const kApp = "The Linux app could not complete this operation.";

// Builds the null-terminated pointer array for process_run. The pointers borrow from `arguments`,
// so it must stay alive and unchanged until the call returns. The output is collected only to be
// freed: callers learn success or failure, nothing more.
bool run_wsl(ContainerHostContext* context, const std::vector<std::string>& arguments) {
    std::vector<const char*> pointers;
    for (const std::string& a : arguments)
        pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    ByteBuffer output;
    bool ok = process_run(context, pointers.data(), &output, PROGRAM_WSL, nullptr, nullptr);
    bytebuf_free(output);
    return ok;
}

// The workspace of a present distribution; the caller holds the workspace lock.
WorkspaceRecord* distribution_of(ContainerHostContext* context, const char* id) {
    // Ids compare without regard to case. After a rename or a change of default uid, discovery
    // adds a second record with the same id and leaves the old one absent, so the `present` test
    // picks the right one.
    for (WorkspaceRecord* w = context->workspaces; w; w = w->next)
        if (w->kind == WORKSPACE_WSL_DISTRIBUTION && w->present && w->id &&
            _stricmp(w->id, id) == 0)
            return w;
    return nullptr;
}

// The zero timeout polls and never blocks, so this can run under the workspace lock. A runner
// without a process counts as not ended.
bool process_ended(const ProcessRunner& runner) {
    return runner.process && WaitForSingleObject(runner.process, 0) == WAIT_OBJECT_0;
}

// Takes the keep-alive out of the record under the lock, so no second caller can close the same
// process, and closes it after the lock is released. The terminate command goes by name and also
// runs when no present record has the id.
bool distribution_stop(ContainerHostContext* context, const char* id, const char* name) {
    EnterCriticalSection(&context->workspace_lock);
    WorkspaceRecord* w = distribution_of(context, id);
    ProcessRunner keep_alive{};
    if (w) {
        keep_alive = w->keep_alive;
        w->keep_alive = ProcessRunner{};
    }
    LeaveCriticalSection(&context->workspace_lock);
    process_close(&keep_alive);
    return run_wsl(context, {"--terminate", name});
}

// The unit of the app with this service id in the selected scope, from the app manager's list.
bool app_unit(ContainerHostContext* context, const char* id, const char* service_id,
              bool system_scope, std::string& unit) {
    ByteBuffer body;
    EnterCriticalSection(&context->workspace_lock);
    WorkspaceRecord* w = distribution_of(context, id);
    LeaveCriticalSection(&context->workspace_lock);
    // Discovery changes the workspace list only under the operation lock, which is held.
    if (!w) return false;
    // The unit name comes from the list fetched for the distribution, never from the request, and
    // must still pass ctrhost_unit_name_valid before it can reach a command.
    bool fetched = wsl_backends_fetch(w, &body);
    bool found = fetched && ctrhost_overview_unit(body.data, body.length, service_id,
                                                  system_scope ? "system" : "user", unit);
    bytebuf_free(body);
    return found && ctrhost_unit_name_valid(unit.c_str());
}

bool app_operation(ContainerHostContext* context, const ContainerRequest& request, const char* name,
                   const char* verb) {
    ValueText service_id(value_object_get_string(request.arguments, "serviceID"));
    if (!service_id || !ctrhost_service_id_valid(service_id.get())) return false;
    ValueText scope(value_object_get_string(request.arguments, "serviceScope"));
    // Only the exact text "system" selects the system scope; a missing or different value means
    // the user scope.
    bool system_scope = scope && std::strcmp(scope.get(), "system") == 0;
    std::string unit;
    if (!app_unit(context, request.identifier, service_id.get(), system_scope, unit)) return false;
    CtrAppCommandRun run = [](void* c, const std::vector<std::string>& arguments) {
        return run_wsl(static_cast<ContainerHostContext*>(c), arguments);
    };
    return ctrhost_app_command_run(name, system_scope, verb, unit.c_str(), run, context);
}

} // namespace

// Works in three steps: clear a keep-alive that has ended, start a new one if the record has none,
// then run a command inside to prove that the distribution answers. Any failure after the first
// lookup also drops the keep-alive.
bool ctrhost_distribution_start(ContainerHostContext* context, const char* id,
                                const char* distribution) {
    EnterCriticalSection(&context->workspace_lock);
    WorkspaceRecord* w = distribution_of(context, id);
    ProcessRunner ended{};
    bool needs_keep_alive = false;
    if (w && process_ended(w->keep_alive)) {
        ended = w->keep_alive;
        w->keep_alive = ProcessRunner{};
    }
    if (w) needs_keep_alive = !w->keep_alive.process;
    LeaveCriticalSection(&context->workspace_lock);
    process_close(&ended);
    if (!w) return false;
    bool ok = true;
    if (needs_keep_alive) {
        // Its standard input stays open, so "cat" runs, and keeps the distribution running,
        // until the host closes it.
        const char* keep[] = {"--distribution", distribution, "--exec", "/bin/cat", nullptr};
        ProcessRunner started{};
        ok = process_start(context, keep, PROGRAM_WSL, &started);
        EnterCriticalSection(&context->workspace_lock);
        w = distribution_of(context, id);
        // The lock was free while the process started, so the record is looked up again and may
        // hold a keep-alive by now. Emptying `started` hands the process to the record; otherwise
        // the process_close below gets rid of the surplus one.
        if (ok && w && !w->keep_alive.process) {
            w->keep_alive = started;
            started = ProcessRunner{};
        }
        LeaveCriticalSection(&context->workspace_lock);
        process_close(&started);
    }
    // The keep-alive runs on without an exit to judge it by, so a command that ends at once
    // supplies the result.
    if (ok) ok = run_wsl(context, {"--distribution", distribution, "--exec", "/bin/true"});
    if (!ok) {
        EnterCriticalSection(&context->workspace_lock);
        w = distribution_of(context, id);
        ProcessRunner keep_alive{};
        if (w) {
            keep_alive = w->keep_alive;
            w->keep_alive = ProcessRunner{};
        }
        LeaveCriticalSection(&context->workspace_lock);
        process_close(&keep_alive);
    }
    return ok;
}

// Handles start and stop here and sends other names through ctrhost_app_verb; a null verb means an
// unsupported operation. `error` is written only when the result is false.
bool ctrhost_distribution_operation(ContainerHostContext* context, const ContainerRequest& request,
                                    const char* distribution, ByteBuffer* error) {
    const char* op = request.operation;
    if (std::strcmp(op, "start") == 0) {
        if (ctrhost_distribution_start(context, request.identifier, distribution)) return true;
        bytebuf_set_error(error, "%s", kState);
        return false;
    }
    if (std::strcmp(op, "stop") == 0) {
        if (distribution_stop(context, request.identifier, distribution)) return true;
        bytebuf_set_error(error, "%s", kState);
        return false;
    }
    const char* verb = ctrhost_app_verb(op);
    if (!verb) {
        bytebuf_set_error(error, "%s", "This container operation is not supported.");
        return false;
    }
    if (app_operation(context, request, distribution, verb)) return true;
    bytebuf_set_error(error, "%s", kApp);
    return false;
}
