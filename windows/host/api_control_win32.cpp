// Control of backends and the log tail of the local API.
#include "windows/host/api_handlers_win32.h"

#include "common/registry_store.h"
#include "windows/host/admin_context.h"
#include "windows/host/api_answers.h"
#include "windows/host/app_bundled.h"
#include "windows/host/app_bundled_win32.h"
#include "windows/host/app_status_win32.h"
#include "windows/host/command_apps_win32.h"
#include "windows/host/command_runner.h"
#include "windows/host/host_apps.h"
#include "windows/host/host_update_win32.h"
#include "windows/host/overview_windows.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/task_scheduler_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool command_app_in(const RegistryModel& model, const std::string& id) {
    return command_app_backend_is_command(model, id, nullptr);
}

// The log paths of a backend in one registry (the command app's output log first).
std::string log_path_find(const char* registry, const char* state_folder,
                          const HttpRequest& request, const std::string& service_id) {
    RegistryModel model;
    std::string error;
    // Opened for reading only; no registry path or a failed load counts as no log, so the caller
    // can try another scope.
    if (!registry || !registry_load(model, registry, false, error)) return "";
    OverviewView view;
    view.state_folder = state_folder ? state_folder : "";
    struct Ctx {
        const RegistryModel* model;
    } ctx{&model};
    view.context = &ctx;
    // A lambda without captures can serve as a plain callback, so the model travels through
    // `context`; `ctx` and `model` must outlive the use of `view`.
    view.tracked = [](void* c, const char* id) {
        return command_app_in(*static_cast<Ctx*>(c)->model, id);
    };
    std::vector<OverviewLog> logs;
    backend_log_paths(view, model, service_id, logs);
    std::string path = win_taken(http_query_param(request, "path"));
    std::string index_text = win_taken(http_query_param(request, "logIndex"));
    uint64_t index = 0;
    for (char c : index_text) {
        // Tested before the multiplication, so the index can't overflow: 10000009 still passes,
        // while a ninth digit after it is refused. A missing index stays 0, and a non-digit as in
        // "12x" means no log.
        if (c < '0' || c > '9' || index > 1000000) return "";
        index = index * 10 + uint64_t(c - '0');
    }
    return backend_log_pick(logs, path.c_str(), index);
}

// Reads up to n bytes from an absolute offset in pieces of at most 8192. True with fewer than n
// bytes means that the file ended there, which is normal for a short log; false is a failed seek
// or read.
bool read_tail(HANDLE file, uint64_t start, uint64_t n, std::string& bytes) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(start);
    // The position must be set each time, since log_read reads the first two bytes and then the
    // tail through the same handle.
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    bytes.clear();
    while (bytes.size() < n) {
        char piece[LOG_READ_PIECE];
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(sizeof piece, n - bytes.size())),
              got = 0;
        if (!ReadFile(file, piece, want, &got, nullptr)) return false;
        if (got == 0) break; // the file shrank meanwhile
        bytes.append(piece, got);
    }
    return true;
}

// The text of the log's tail, or the message that says why there is none.
void log_read(const std::string& path, LogAnswer& a) {
    std::unique_ptr<wchar_t, decltype(&std::free)> wide(win_utf8_to_wide(path.c_str()), &std::free);
    // All three share modes let the program that owns the log go on writing, renaming or deleting
    // it while it is read here.
    UniqueHandle file(wide ? CreateFileW(wide.get(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                           : INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    std::string head, bytes;
    // Pipes and devices are refused by the disk test. The first two bytes are read apart from the
    // tail, because the UTF-16 mark stands only at the start of the file.
    bool ok = file && GetFileType(file.get()) == FILE_TYPE_DISK &&
              GetFileSizeEx(file.get(), &size) && read_tail(file.get(), 0, 2, head);
    if (ok) {
        a.size = static_cast<uint64_t>(size.QuadPart);
        // A file of fewer than two bytes can't hold the mark and is read as UTF-8.
        bool utf16 = head.size() == 2 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xFE;
        uint64_t start = log_tail_start(a.size, utf16);
        a.truncated = start > 0;
        // The limit holds even if the log has grown since its size was taken; bytes beyond it are
        // left for a later request.
        ok = read_tail(file.get(), start, LOG_TAIL_LIMIT, bytes) &&
             log_tail_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), utf16,
                             start > 0, a.text);
    }
    FileFacts facts = host_file_facts(path.c_str());
    // The time is looked up by path and filled in even when the text could not be read; 0 stands
    // for unknown.
    a.modified = facts.known ? facts.modified : 0;
    if (ok) return;
    // Drops what a failed UTF-16 conversion may have left, so the answer holds either text or a
    // message.
    a.text.clear();
    // The reason is found out afterwards: if the attributes can't be had, or the path didn't
    // convert, the log counts as missing; otherwise it exists but couldn't be read.
    DWORD attributes = wide ? GetFileAttributesW(wide.get()) : INVALID_FILE_ATTRIBUTES;
    a.message = attributes == INVALID_FILE_ATTRIBUTES ? LOG_MISSING : LOG_UNREADABLE;
}

// Maps the API's operation names to the scheduler verbs, null for others. "unregister" has no
// verb, as it changes only the registry and is handled before this is called.
const char* task_verb(const char* operation) {
    if (std::strcmp(operation, "start") == 0) return "run";
    if (std::strcmp(operation, "stop") == 0) return "end";
    if (std::strcmp(operation, "restart") == 0) return "rerun";
    if (std::strcmp(operation, "uninstall") == 0) return "remove";
    return nullptr;
}

bool backend_unregister(HostState& host, const char* service_id, char* message, size_t size) {
    RegistryModel model;
    std::string error;
    // Loaded for writing this time, so the row is removed from the registry as it is now and not
    // from the caller's earlier copy. `message` is set only on failure.
    if (!registry_load(model, host.registry_path, true, error)) {
        std::snprintf(message, size, "%s", "Could not open the registry.");
        return false;
    }
    registry_backend_remove(model, service_id);
    if (!host_registry_release(host, model, true)) {
        std::snprintf(message, size, "%s", "Could not update the registry.");
        return false;
    }
    return true;
}

// The system scope: the task of an administrator command app, or of a built-in app installed
// for administrators; start, stop and restart only.
void control_system(ByteBuffer& answer, HostState& host, const std::string& id,
                    const std::string& operation) {
    bool ok = false;
    HostState admin{};
    bool allowed = operation == "start" || operation == "stop" || operation == "restart";
    // The operation is tested first, so a refused one doesn't open the administrator scope. That
    // scope is opened read-only: the task is controlled, but its registry isn't changed.
    if (allowed && admin_context_open(admin, false)) {
        command_apps_load(admin);
        std::string task;
        const HostAppEntry* app = host_app_find(id.c_str());
        // A command app in the list wins over a built-in app with the same id. The task path is
        // copied because the list is freed below.
        if (CommandApp* command = command_app_list_find(admin.command_apps, id.c_str()))
            task = command->task_path;
        else if (app && app->admin_install)
            task = app_bundled_admin_task_name(*app, win_taken(win_current_user_sid()));
        if (!task.empty())
            ok = SUCCEEDED(task_scheduler_op(task.c_str(), operation.c_str(), nullptr, nullptr));
        admin_context_free(admin);
    }
    // One message covers every failure here, be it a refused operation, an absent scope, an
    // unknown app or an error from the scheduler.
    control_answer_write(answer, ok ? CONTROL_OK : 0, ok ? CONTROL_COMPLETED : CONTROL_ADMIN_LOCAL);
    host_changed(host);
}

// "updateApp" tells the version it brought.
std::string success_text(HostState& host, const HostAppEntry* app, const std::string& operation) {
    if (!app || operation != "updateApp") return CONTROL_COMPLETED;
    std::string version;
    if (app_bundled_installed_version(host.state_folder, *app, version))
        return "Updated " + std::string(app->name) + " to " + version + ".";
    return "Updated " + std::string(app->name) + ".";
}

} // namespace

std::string api_log_path_for_request(HostState& host, const HttpRequest& request) {
    std::string id = win_taken(http_query_param(request, "serviceID"));
    char* scope_text = http_query_param(request, "scope");
    std::string scope = scope_text ? scope_text : "";
    // Keeps a missing scope apart from an empty one. Without a scope the user's registry is tried
    // first and then the administrator's; "system" tries only the administrator's, and any other
    // value, even an empty one, only the user's.
    bool scoped = scope_text != nullptr;
    std::free(scope_text);
    std::string path;
    if (scope != "system") path = log_path_find(host.registry_path, host.state_folder, request, id);
    HostState admin{};
    if (path.empty() && (scope == "system" || !scoped) && admin_context_open(admin, false)) {
        path = log_path_find(admin.registry_path, admin.state_folder, request, id);
        admin_context_free(admin);
    }
    return path;
}

bool task_backend_operation(HostState& host, const char* service_id, const char* operation,
                            char* message, size_t size) {
    // Set ahead of the checks, so the early returns below already carry a message.
    std::snprintf(message, size, "%s", CONTROL_UNSUPPORTED);
    RegistryModel model;
    std::string error;
    if (host.administrator || !registry_load(model, host.registry_path, false, error)) return false;
    const BackendRow* row = registry_backend_find(&model, service_id);
    // The product itself, built-in apps and command apps are refused here, as their tasks aren't
    // plain registered backends.
    if (!row || row->service_id == WOV_PRODUCT_ID || host_app_find(service_id) ||
        command_app_in(model, service_id))
        return false;
    // Only a unit name that starts with a backslash is taken as a task path; any other leaves
    // `task` empty, and then only "unregister" can succeed.
    std::string task = !row->unit_name.empty() && row->unit_name[0] == '\\' ? row->unit_name : "";
    bool owned = row->owns_unit && !task.empty();
    // `task` and `owned` were copied out before this, since `row` must not be used once the model
    // is closed. The registry is also released before backend_unregister loads it for writing.
    registry_close(model, false, error);
    // A backend that owns its task can't just be unregistered, which would leave the task behind
    // without a row; "uninstall" removes both.
    if (std::strcmp(operation, "unregister") == 0)
        return !owned && backend_unregister(host, service_id, message, size);
    const char* verb = task_verb(operation);
    // Start, stop and restart work on any registered task, but removal only on one that the
    // backend owns.
    if (task.empty() || !verb || (std::strcmp(verb, "remove") == 0 && !owned)) return false;
    HRESULT result = task_scheduler_op(task.c_str(), verb, nullptr, nullptr);
    app_status_forget(task.c_str()); // the overview after this shows the task's new state
    // A task that is already gone counts as removed, so an uninstall that stopped halfway can be
    // repeated to drop the row.
    bool gone = std::strcmp(verb, "remove") == 0 && result == TASK_HR_NOT_FOUND;
    if (FAILED(result) && !gone) {
        char text[400];
        win_error_text(static_cast<unsigned long>(result), text, sizeof text);
        std::snprintf(message, size, "Windows could not %s the task: %s", operation, text);
        return false;
    }
    // The row goes last: had removing the task failed, the row would still be there for another
    // try.
    if (std::strcmp(verb, "remove") == 0)
        return backend_unregister(host, service_id, message, size);
    return true;
}

void api_control_answer(ByteBuffer& answer, HostState& host, const HttpRequest& request) {
    std::string id = win_taken(http_query_param(request, "serviceID"));
    std::string operation = win_taken(http_query_param(request, "operation"));
    std::string scope = win_taken(http_query_param(request, "scope"));
    // The system scope writes its own answer and skips the allowlist update below.
    if (scope == "system") return control_system(answer, host, id, operation);
    char message[TASK_MESSAGE_SIZE];
    std::snprintf(message, sizeof message, "%s", CONTROL_UNSUPPORTED);
    bool ok = false;
    const HostAppEntry* app = host_app_find(id.c_str());
    // Both fields are required; the message set above is then the answer.
    if (id.empty() || operation.empty()) {
        ok = false;
    } else if (app) {
        ok = app_bundled_operation(host, *app, operation.c_str(), message, sizeof message);
    } else if (CommandApp* command = command_app_list_find(host.command_apps, id.c_str())) {
        ok = command_app_operation(host, command, operation.c_str(), message, sizeof message);
    } else {
        ok = task_backend_operation(host, id.c_str(), operation.c_str(), message, sizeof message);
    }
    // Done only after a success. A failure here goes to the host's log and doesn't turn the
    // finished operation into a failed one.
    if (ok && !sshpub_pipe_allowlist_sync(host))
        host_log_append(host.state_folder, "Could not update the HTTP pipe allowlist.");
    std::string text = ok ? success_text(host, app, operation) : message;
    control_answer_write(answer, ok ? CONTROL_OK : 0, text.c_str());
    // Called after a failure as well, since an operation may have changed something before it
    // failed.
    host_changed(host);
}

void api_logs_answer(ByteBuffer& answer, HostState& host, const HttpRequest& request) {
    LogAnswer a;
    a.service_id = win_taken(http_query_param(request, "serviceID"));
    a.path = api_log_path_for_request(host, request);
    // Without a path no file is touched, and size, time and the truncated flag keep their zero
    // defaults.
    if (a.path.empty())
        a.message = LOG_NONE_REGISTERED;
    else
        log_read(a.path, a);
    log_answer_write(answer, a);
}
