/*
 * Runs a hook on a detached thread over a private copy of the request and passes the result back
 * through a pipe. start_job creates the pipe and the job; once the thread exists, it owns the job
 * and the write end, while the client keeps the read end. Two atomic counters rise before a thread
 * is created and fall at its end, so a shutdown can poll until they reach zero. A daemon request
 * counts in both, which lets it be awaited on its own.
 */
#include "daemon/api_worker.h"

#include "common/api_messages.h"
#include "common/fd_util.h"
#include "daemon/api_answer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

ContainerRequestHook container_request_hook = nullptr;

namespace {

// Workers still running: the process must not end under them, or they would read the
// globals that its exit destroys.
std::atomic<int> running_workers{0};
// Of them, the daemon requests (message 27, route 4): they use the service manager, which the
// shutdown must not free under them.
std::atomic<int> running_requests{0};

// False on a thread until it marks itself; nothing clears it again.
thread_local bool on_worker_thread = false;

struct WorkerJob {
    ContainerRequestHook hook;
    uint8_t* message;
    uint64_t length;
    int write_fd;
    bool daemon_request = false;
};

void* api_worker_thread(void* argument) {
    auto* job = static_cast<WorkerJob*>(argument);
    on_worker_thread = true;
    // Preset to a failure, so a hook that returns without setting them reports 500 with no body.
    uint32_t status = 500;
    uint64_t reply_length = 0;
    uint8_t* reply = nullptr;
    try {
        reply = job->hook(job->message, job->length, &reply_length, &status);
    } catch (const std::bad_alloc&) {
        // The engine ran out of memory: the client gets the failure, the daemon goes on.
        status = 500;
        reply_length = 0;
    }
    // A length without a buffer would make the write below read from null. A null reply of length
    // 0 keeps the status the hook chose.
    if (!reply && reply_length != 0) {
        status = 500;
        reply_length = 0;
    }
    uint8_t head[4];
    bytebuf_store_u32(head, status);
    // Write failures mean the client went away; the result is simply dropped.
    if (pipe_write_all(job->write_fd, head, 4) && reply_length != 0)
        pipe_write_all(job->write_fd, reply, reply_length);
    std::free(reply);
    std::free(job->message);
    // The head carries no length, so the reader knows the reply is complete only by end of file;
    // close after both writes.
    close(job->write_fd);
    if (job->daemon_request) running_requests.fetch_sub(1);
    delete job;
    running_workers.fetch_sub(1);
    return nullptr;
}

void close_pipe(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// Checks every 10 ms, the counter before the limit. With 25 ms it sleeps at 0, 10 and 20 and gives
// up at 30; with 0 it checks once.
bool wait_for_none(const std::atomic<int>& running, uint64_t timeout_ms) {
    for (uint64_t waited = 0; running.load() > 0; waited += 10) {
        if (waited >= timeout_ms) return false;
        usleep(10000);
    }
    return true;
}

} // namespace

void api_worker_running(int delta) {
    running_workers.fetch_add(delta);
}

bool api_workers_wait(uint64_t timeout_ms) {
    return wait_for_none(running_workers, timeout_ms);
}

bool api_daemon_requests_wait(uint64_t timeout_ms) {
    return wait_for_none(running_requests, timeout_ms);
}

bool pipe_write_all(int fd, const void* bytes, uint64_t n) {
    return fd_write_all(fd, bytes, n);
}

bool api_worker_thread_current() {
    return on_worker_thread;
}

void api_worker_thread_mark() {
    on_worker_thread = true;
}

namespace {

bool start_job(ApiClient& client, ContainerRequestHook hook, bool daemon_request,
               const uint8_t* message, uint64_t length) {
    if (!hook) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    auto* job = new (std::nothrow) WorkerJob{hook, nullptr, length, fds[1], daemon_request};
    // malloc(0) may return null, which would pass for a lack of memory.
    if (job) job->message = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (!job || !job->message) {
        delete job;
        close_pipe(fds);
        return false;
    }
    if (length) std::memcpy(job->message, message, length);
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // Counted before the thread exists, or a shutdown could read zero while a new worker is
        // already running.
        running_workers.fetch_add(1);
        if (daemon_request) running_requests.fetch_add(1);
        started = pthread_create(&thread, &attributes, api_worker_thread, job) == 0;
        if (!started) {
            running_workers.fetch_sub(1);
            if (daemon_request) running_requests.fetch_sub(1);
        }
        pthread_attr_destroy(&attributes);
    }
    // Without a thread nobody else owns the job, so all of it is released here. After a successful
    // start the job must not be touched: the worker may have deleted it.
    if (!started) {
        std::free(job->message);
        delete job;
        close_pipe(fds);
        return false;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    client.worker_pending = -1;
    client.worker_pipe.reset(fds[0]);
    client.pipe_end = false;
    return true;
}

} // namespace

bool api_worker_start(ApiClient& client, const uint8_t* message, uint64_t length) {
    return start_job(client, container_request_hook, false, message, length);
}

bool api_worker_start_request(ApiClient& client, ContainerRequestHook work, const uint8_t* message,
                              uint64_t length) {
    return start_job(client, work, true, message, length);
}
