// Request workers: container work runs on a detached thread that calls the container-request
// hook and reports through a pipe the reactor watches: u32 status, then the reply bytes.
#pragma once

#include "daemon/api_reactor.h"

#include <cstdint>

// The container engine's entry point: a new reply (malloc()ed, the caller frees it), its
// length and an HTTP-like status (200 when it produced a reply).
using ContainerRequestHook = uint8_t* (*)(const uint8_t* message, uint64_t length,
                                          uint64_t* reply_length, uint32_t* status);

// Installed at start-up unless in guest mode; absent while no engine is built in.
extern ContainerRequestHook container_request_hook;

// Starts a worker for the client; false when there is no hook or a resource ran out.
bool api_worker_start(ApiClient& client, const uint8_t* message, uint64_t length);
// Other detached request threads (control requests) count themselves in and out, so that the
// shutdown wait below covers them too.
void api_worker_running(int delta);
// The same worker around another hook: daemon requests whose work may wait (a privileged
// command, a service that takes its time to stop) run there instead of on the reactor.
bool api_worker_start_request(ApiClient& client, ContainerRequestHook hook, const uint8_t* message,
                              uint64_t length);
// True on a worker thread: it must never serve the reactor's connections.
bool api_worker_thread_current();
// Marks the calling thread as a worker (request threads started outside this module).
void api_worker_thread_mark();
// Message 27 and the create request of route 4 on a worker. The worker builds the whole answer
// (100, or 107 from the captured response) and the reactor sends it as it is; false when no
// worker could start (nothing was answered yet).
bool api_worker_start_bundled_app(ApiClient& client, const uint8_t* message, uint64_t length);
bool api_worker_start_backend_create(ApiClient& client, const char* query);
// At shutdown: waits until no worker runs any more, at most the time given; false when some
// still do.
bool api_workers_wait(uint64_t timeout_ms);
// The same for the daemon requests alone (message 27, route 4): the shutdown waits for them
// before it frees the service manager they use.
bool api_daemon_requests_wait(uint64_t timeout_ms);
// Writes every byte, repeating interrupted writes; false on an error or a write of nothing.
bool pipe_write_all(int fd, const void* bytes, uint64_t n);
// The reactor's collection of a worker's result: true when the client was handled (answered,
// cached or dropped) and is to be closed, false while the result is still coming.
bool container_provider_collect(ApiClient& client);
