/*
 * Runs registry commands for an API client and puts off the answer while a managed service has to
 * stop first. Both entry points go through run_once, which either answers or gives the wait to a
 * detached thread that reports through a pipe. After a good report the saved command runs again
 * from its start, and after any other report the client gets an error. The client object carries
 * the command, the service name and the count of waits from one run to the next.
 */
#include "daemon/service_command_wait.h"

#include "common/byte_buffer.h"
#include "daemon/api_answer.h"
#include "daemon/api_worker.h"
#include "daemon/daemon_settings.h"
#include "daemon/registry_commands.h"
#include "daemon/service_manager.h"

#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace {

// A service that someone reloads again and again while the command waits cannot hold it for
// ever: after this many waits the command is answered with the time-out.
constexpr int kMaxDeferrals = 4;

// The thread owns the job and write_fd once it has started; until then start_wait owns both. The
// name is a copy because the thread runs on after start_wait has returned.
struct WaitJob {
    ServiceManager* manager;
    std::string service;
    int write_fd;
};

// Reports u32 200 when the process is gone, else 500 and the message.
void* wait_thread(void* argument) {
    auto* job = static_cast<WaitJob*>(argument);
    char message[512] = {};
    bool gone = svcmgr_unload_wait(job->manager, job->service.c_str(), message, sizeof message);
    uint8_t head[4];
    bytebuf_store_u32(head, gone ? 200 : 500);
    if (pipe_write_all(job->write_fd, head, 4) && !gone)
        pipe_write_all(job->write_fd, message, std::strlen(message));
    // Closing the write end marks the end of the report for the reader.
    close(job->write_fd);
    delete job;
    return nullptr;
}

// On false the client is unchanged and both pipe ends are closed.
bool start_wait(ApiClient& client, ServiceManager* manager, const std::string& service) {
    int fds[2];
    // Close-on-exec, so that a service started meanwhile does not inherit the write end and hold
    // back the end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    auto* job = new (std::nothrow) WaitJob{manager, service, fds[1]};
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = job != nullptr && pthread_attr_init(&attributes) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&thread, &attributes, wait_thread, job) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        delete job;
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // The read end alone becomes non-blocking; the thread may still block on its writes.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    client.worker_pending = -1;
    client.worker_pipe.reset(fds[0]);
    client.pipe_end = false;
    bytebuf_free(client.worker_output);
    return true;
}

void answer(const ApiClient& client, int status, const std::string& output,
            const std::string& error) {
    api_command_answer_send_text(client.fd.get(), status == 0 ? 0 : 1, output, error);
}

// Lets the service go on when the command that stopped it did not take it (it failed early).
void settle(ApiClient& client) {
    ServiceManager* manager = daemon_settings().service_manager;
    if (manager != nullptr && !client.deferred_service.empty())
        svcmgr_unload_settle(manager, client.deferred_service.c_str());
    // An empty name turns a second call into a no-op.
    client.deferred_service.clear();
}

// One run of the command: answered, or deferred behind a new waiting thread.
bool run_once(ApiClient& client) {
    std::string output, error, service;
    int status = registry_command_run_deferrable(client.deferred_command, output, error, &service);
    if (status != REGISTRY_COMMAND_WAIT) {
        settle(client);
        answer(client, status, output, error);
        return true;
    }
    ServiceManager* manager = daemon_settings().service_manager;
    client.deferrals++;
    // The fifth request to wait finds deferrals at 5, above the limit of 4, and is answered as a
    // time-out. A wait that cannot be started ends the same way.
    if (client.deferrals <= kMaxDeferrals && start_wait(client, manager, service)) {
        client.deferred_service = service;
        return false;
    }
    svcmgr_unload_cancel(manager, service.c_str());
    client.deferred_service = service;
    settle(client);
    answer(client, 1, "", "timed out stopping service " + service + "\n");
    return true;
}

} // namespace

bool service_command_run(ApiClient& client, std::vector<std::string> args) {
    client.deferred_command = std::move(args);
    client.deferrals = 0;
    return run_once(client);
}

bool service_command_resume(ApiClient& client, uint32_t status, const uint8_t* report,
                            uint64_t length) {
    if (status == 200) return run_once(client);
    // Built before settle, which clears the name that the default text uses.
    std::string message = report != nullptr && length != 0
                              ? std::string(reinterpret_cast<const char*>(report), length)
                              : "timed out stopping service " + client.deferred_service;
    settle(client);
    answer(client, 1, "", message + "\n");
    return true;
}
