// The API reactor: the daemon's one poll loop. It accepts connections on the listening socket,
// reads one framed request per connection, hands it to the dispatcher, keeps deferred answers
// waiting (worker results, snapshot requests, long-polls) and closes idle connections.
#pragma once

#include "common/byte_buffer.h"
#include "common/unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
    API_MAX_CLIENTS = 128,
    // Most requests are a few hundred bytes; a larger frame grows its buffer to exactly its size.
    API_READ_BUFFER_FIRST = 4096,
    // Read buffers of the first size kept for the next connections.
    API_READ_BUFFER_POOL = 32,
    API_MAX_FRAME = 16777216,
    API_RELAY_POLL_ENTRIES = 2048,
    // Listener, every client, the wake pipe and the relay entries.
    API_POLL_SET_SIZE = 1 + API_MAX_CLIENTS + 1 + API_RELAY_POLL_ENTRIES,
};

// The loop's clock constants (milliseconds). In-process tests of the idle exit shorten them;
// the daemon itself always runs with these defaults.
struct ApiReactorTiming {
    int64_t tick = 1000;
    int64_t idle_close = 10000;
    int64_t idle_wait = 60000;
    int64_t interest = 60000;
    int64_t refresh = 2000;
    // An answer that the peer takes no byte of for send_stall ms, or that is not finished
    // send_total ms after it began, is dropped with its connection.
    int64_t send_stall = 5000;
    int64_t send_total = 60000;
};
extern ApiReactorTiming api_reactor_timing;

// One slot of the client table. Its owners close and free everything when the slot goes away,
// so the table may move slots (it erases closed ones) and a slot is never copied.
struct ApiClient {
    UniqueFd fd; // absent for the internal discovery client
    uint32_t peer_uid = 0;
    bool peer_uid_known = false;
    ByteBuffer read; // the byte after the data is always 0; from the pool of first-size buffers
    int64_t last_activity = 0;
    bool wants_snapshot = false;        // request 36 or route 13
    bool wants_109 = false;             // request 36 (else the snapshot goes out as 107)
    bool internal_discovery = false;    // the loop's own snapshot refresh
    bool environment_directory = false; // request 34
    bool container_operation = false;   // request 35 (neither: a route-9 body)
    // A daemon request on a worker (message 27, route 4): the worker sends back this answer
    // type, finished; 0 for every other worker.
    uint16_t worker_answer = 0;
    uint64_t activity_at_request = 0;
    int worker_pending = 0; // -1 while a worker thread runs for this client
    UniqueFd worker_pipe;
    bool pipe_end = false;
    ByteBuffer worker_output;
    // A registry command waiting, off the reactor, for a managed service to stop; it runs again
    // once the service is gone.
    std::vector<std::string> deferred_command;
    std::string deferred_service;
    int deferrals = 0;
    // Change long-poll of the web routes.
    bool longpoll_waiting = false;
    bool answer_as_107 = false;
    int64_t longpoll_deadline = 0;
    uint64_t backends_stamp = 0, log_stamp = 0, home_view_stamp = 0;
    bool watch_home_view = false;
    std::string service_id, log_path;
    int32_t log_index = 0;
    // The answer bytes the socket has not taken yet: output[output_sent, output.length).
    ByteBuffer output;
    uint64_t output_sent = 0;
    int64_t output_began = 0;    // 0: nothing answered yet
    int64_t output_progress = 0; // when the socket last took a byte
    bool output_failed = false;  // the connection failed or the rest could not be kept
    bool closing = false;        // answered; closed once the socket has taken the rest
};

// Process-wide state that only the reactor thread touches.
struct ApiReactor {
    std::vector<ApiClient> clients; // dense, at most API_MAX_CLIENTS
    ByteBuffer snapshot;            // the cached container-environment snapshot
    uint64_t snapshot_stamp = 0;    // 0: none yet
    bool snapshot_failed = false;
    int64_t last_refresh = 0; // 0: a refresh is due
    int64_t last_interest = 0;
    uint64_t container_activity = 0;
    size_t relay_count = 0; // container socket relays, as of the last turn
};
ApiReactor& api_reactor();

// The monotonic clock in milliseconds.
int64_t api_now_ms();

// Creates the wake pipe; the signal handler and other threads write one byte to wake the loop.
bool api_wake_pipe_create();
// Async-signal-safe: one byte into the wake pipe.
void api_wake();
// The read end the loop polls, and its draining.
int api_wake_fd_for_poll();
void api_wake_drain();

// Runs until the daemon is to shut down; false when an error ended it (poll, accept, the
// listening socket failing), true for a stop or an idle exit.
bool api_reactor_run(int listen_fd);
// Closes every client (shutdown).
void api_reactor_close_all();
// Closes one client and moves the later slots down.
void api_client_close(std::vector<ApiClient>& clients, size_t index);
// An answered client: closed at once when its answer is out, else kept (still one of the
// clients) until the socket has taken the rest or the send limits end it.
void api_client_finish(std::vector<ApiClient>& clients, size_t index);
// The slot that owns a connection, or none.
ApiClient* api_client_of_fd(int fd);
// A first-size read buffer, from the pool when one is there; false when memory ran out.
bool api_read_buffer_take(ByteBuffer& buffer);
// Gives a read buffer back: first-size ones to the pool (while it has room), others are freed.
void api_read_buffer_give(ByteBuffer& buffer);
// Grows a read buffer to exactly `capacity` bytes; false when memory ran out.
bool api_read_buffer_grow(ByteBuffer& buffer, uint64_t capacity);
// Answers snapshot waiters and starts the internal discovery client when due.
void api_discovery_tick(std::vector<ApiClient>& clients);
// A container-environment snapshot is cached.
bool api_snapshot_cached();
// The cached snapshot, or the discovery failure, as answer 109 (request 36) or 107 (route 13).
void api_snapshot_answer_send(const ApiClient& client);
// A container change: count it and make a snapshot refresh due at once.
void api_container_activity();

// The poll timeout of one turn, from what the loop knows.
struct ApiTimeoutInput {
    bool socket_activated = false;
    bool stay_alive = false;
    size_t clients = 0;
    size_t relays = 0;
    int64_t now = 0;
    int64_t last_interest = 0;
    bool uncollected_worker = false;
    uint64_t jobs = 0; // container jobs still running: the daemon waits for them
};
int api_reactor_poll_timeout(const ApiTimeoutInput& input);
// True when a poll that returned 0 after `timeout` ms ends a socket-activated daemon.
bool api_reactor_idle_exit(const ApiTimeoutInput& input, int timeout);
// True when a reading client has been silent longer than the idle limit, or when a closing
// client's answer made no progress for the stall limit or outlived the total limit.
bool api_client_idle(const ApiClient& client, int64_t now);
// The answer type the client waits for while its request is deferred.
uint16_t api_client_answer_type(const ApiClient& client);

// What the change long-poll of the web routes gives the reactor so that it can re-check its
// waiting clients on every turn. Absent until the web overview routes are part of the daemon.
struct ApiLongPollHooks {
    uint64_t (*backends_stamp)();
    uint64_t (*log_stamp_of_path)(const char* path);
    uint64_t (*log_stamp_of_service)(const char* service_id, int32_t log_index);
    uint64_t (*home_view_stamp)();
    // Sends the change answer (as 107 when asked) with the four results and the three stamps.
    void (*change_answer_send)(ApiClient& client, bool timed_out, bool backends_changed,
                               bool log_changed, bool home_view_changed, uint64_t backends,
                               uint64_t log, uint64_t home_view);
};
extern const ApiLongPollHooks* api_longpoll_hooks;
// Answers and closes every waiting long-poll whose deadline passed or whose stamps changed.
void api_longpoll_recheck(std::vector<ApiClient>& clients);
