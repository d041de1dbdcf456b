/*
 * Runs each control request on a detached thread and hands its answer to the reactor through a
 * pipe. control_request_start reads the fields into a heap job, starts the thread and leaves the
 * read end with the client. The thread runs the request, writes the status and then the body, and
 * closes its end. control_request_run picks the handler from the service id and operation, and
 * handlers report through the ControlResult they are given.
 */
#include "daemon/control_request.h"

#include "common/log.h"
#include "common/registry_model.h"
#include "common/str_util.h"
#include "common/url_http.h"
#include "daemon/api_answer.h"
#include "daemon/api_reactor.h"
#include "daemon/api_worker.h"
#include "daemon/daemon_settings.h"
#include "daemon/priv_command.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

// A field in the query wins over the same one in the body. One found in neither gives an empty
// string, so callers cannot tell an absent field from an empty one. The size includes the
// terminator.
std::string param(const char* query, const char* body, const char* name, size_t size, bool trim) {
    std::vector<char> buffer(size, 0);
    if (!http_query_get(query, name, buffer.data(), size) &&
        !http_query_get(body, name, buffer.data(), size))
        buffer[0] = 0;
    if (trim) str_trim(buffer.data());
    return buffer.data();
}

bool is_one_of(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text == word) return true;
    }
    return false;
}

// Owned by control_request_start until the thread has started, and from then on by the thread,
// which closes write_fd and deletes the job.
struct ControlJob {
    ControlFields fields;
    int write_fd = -1;
};

// Writes u32 status and the answer bytes; the reactor answers 107 from them.
void* control_thread(void* argument) {
    auto* job = static_cast<ControlJob*>(argument);
    // This thread is not the reactor: a privileged wait here must not serve the API socket.
    api_worker_thread_mark();
    ControlResult result;
    ByteBuffer body;
    uint8_t head[4];
    // An exception leaving a thread's function would end the whole daemon, so running out of
    // memory is turned into a 500 here.
    try {
        control_request_run(job->fields, result);
        if (!control_answer_encode(result, body)) result.status = 500;
    } catch (const std::bad_alloc&) {
        result.status = 500;
        bytebuf_free(body);
    }
    // An encoded answer has at least its 28-byte head, so an empty body can only mean that
    // building it failed.
    if (body.length == 0) bytebuf_append_str(body, "out of memory\n");
    bytebuf_store_u32(head, result.status);
    // The status goes first so that the reader knows it before the body; if it cannot be written,
    // the body is not tried.
    if (pipe_write_all(job->write_fd, head, 4))
        pipe_write_all(job->write_fd, body.data, body.length);
    // Closing the write end is what shows the reader the end of the answer, as no length is sent.
    close(job->write_fd);
    delete job;
    api_worker_running(-1);
    return nullptr;
}

bool start_thread(ControlJob* job) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    // Detached, because nothing joins the thread: its resources are released when it ends.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Counted before the thread exists. Otherwise a quick worker could subtract itself first and
    // take the count from 0 to -1. A failed start takes the count back.
    api_worker_running(1);
    bool started = pthread_create(&thread, &attributes, control_thread, job) == 0;
    if (!started) api_worker_running(-1);
    pthread_attr_destroy(&attributes);
    return started;
}

} // namespace

void control_fields_read(const char* query, const char* body, ControlFields& out) {
    out.service_id = param(query, body, "serviceID", 4096, true);
    out.operation = param(query, body, "operation", 32, true);
    out.scope = param(query, body, "scope", 32, true);
    out.sudo_password = param(query, body, "sudoPassword", 4096, false);
    out.stage_root = param(query, body, "bundledStageRoot", 4096, false);
    out.installer_script = param(query, body, "installerScriptPath", 4096, false);
    out.installer_archive = param(query, body, "installerArchivePath", 4096, false);
}

void control_set(ControlResult& result, uint32_t status, bool ok, const std::string& message) {
    result.status = status;
    result.ok = ok;
    result.message = message;
}

// The change is recorded before the wake-up, so the reactor finds it when it runs.
void control_notify() {
    daemon_endpoints_changed();
    api_wake();
}

// Formats twice: once to measure, once to write. "%s is not registered." with "abc" measures 22,
// so 23 bytes are reserved for the terminator and then cut back to 22. Arguments the format does
// not use are ignored.
std::string control_format(const char* format, const char* a, const char* b, const char* c) {
    int n = std::snprintf(nullptr, 0, format, a, b, c);
    if (n <= 0) return "";
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, a, b, c);
    out.resize(static_cast<size_t>(n));
    return out;
}

void control_request_run(const ControlFields& f, ControlResult& result) {
    if (f.service_id.empty() || f.operation.empty()) {
        control_set(result, 400, false, "Missing serviceID or operation.");
        return;
    }
    // The log line leaves out the password field.
    log_print("Control request operation=%s serviceID=%s scope=%s.", f.operation.c_str(),
              f.service_id.c_str(), f.scope.c_str());
    const std::string& op = f.operation;
    // The product's id is tested before the operation names, so "install" on it reaches the
    // product handler and not the bundled apps. Names matched by no branch go to
    // control_service_operation.
    if (f.service_id == kProductServiceId && op != "unregister")
        control_product_request(f, result);
    else if (is_one_of(op, {"run", "install", "runRoot", "installRoot", "runUser", "installUser",
                            "updateApp"}))
        control_bundled_install(f, result);
    else if (is_one_of(op, {"addRootSupport", "removeRootSupport"}))
        control_root_support(f, result);
    else if (op == "uninstall")
        control_uninstall(f, result);
    else if (op == "unregister")
        control_unregister(f, result);
    else
        control_service_operation(f, result);
}

bool control_request_start(ApiClient& client, const std::string& query, const std::string& body) {
    auto* job = new (std::nothrow) ControlJob;
    int fds[2] = {-1, -1};
    // Close-on-exec keeps commands started by the daemon from inheriting the write end, which
    // would hold back the end of the answer for as long as they ran.
    if (job && pipe2(fds, O_CLOEXEC) == 0) {
        control_fields_read(query.c_str(), body.c_str(), job->fields);
        job->write_fd = fds[1];
        if (start_thread(job)) {
            // Applies to the read end alone: the reactor must not block on it, while the worker
            // may wait in its writes.
            fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
            client.worker_pending = -1;
            client.worker_pipe.reset(fds[0]);
            client.pipe_end = false;
            bytebuf_free(client.worker_output);
            return true;
        }
        close(fds[0]);
        close(fds[1]);
    }
    // Reached when the job, the pipe or the thread could not be made. No thread has taken the job
    // over in these cases, so it is still ours to delete.
    delete job;
    api_ui_text_send(client.fd.get(), 500, "out of memory\n");
    return false;
}
