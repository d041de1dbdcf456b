// The rules of a one-shot bridge exchange that need no system call: the requests the Windows
// host sends into a workspace (an API message to the daemon, a GET of the app manager's
// backends), when an answer is whole and whether it is acceptable, and the exchange over a
// relay link with one client channel. The Windows side (winctr_bridge_win32.cpp) only moves
// the bytes between this and the bridge child's pipes.
#pragma once

#include "common/byte_buffer.h"
#include "containers/relay_link.h"

#include <cstddef>
#include <cstdint>

constexpr uint64_t bridge_early_input_limit = 4194304;
constexpr uint64_t bridge_read_piece = 65536;
constexpr uint32_t bridge_daemon_frame_min = 24;
constexpr uint32_t bridge_daemon_frame_max = 4194300;
constexpr uint64_t bridge_backends_limit = 4194304;
constexpr const char* bridge_daemon_socket = "/run/user/0/quernhavend-api";

// Receives the answer in pieces; false ends the exchange early (still a success).
using BridgeSink = bool (*)(void* context, const uint8_t* bytes, uint64_t length);

// API message 26 framed with its u32 length; false when a part does not fit.
bool bridge_daemon_request(uint16_t route, const char* query, const uint8_t* body,
                           uint64_t body_length, ByteBuffer& out);
// True while the bytes collected so far are not yet one whole acceptable frame.
bool bridge_daemon_answer_wanted(const uint8_t* bytes, uint64_t length);
// One whole frame of at least 28 bytes, of type 107, with its body inside it.
bool bridge_daemon_answer(const uint8_t* bytes, uint64_t length, uint32_t* status,
                          ByteBuffer* body);

// The app manager of a distribution: its socket by uid, as root only for uid 0.
void bridge_app_manager_socket(uint32_t uid, char* out, size_t size);
// "GET /api/backends HTTP/1.1" with Host, Connection: close and an empty body.
const char* bridge_backends_request();
// Below 4 MiB, status 200 of HTTP/1.1 or 1.0, a head that ends; the body is appended to `body`.
bool bridge_backends_answer(const uint8_t* bytes, uint64_t length, ByteBuffer* body);

// One exchange: one channel (key 1) on a link. Created open at `now`.
struct BridgeExchange {
    RelayLink link;
    uint64_t delivered = 0; // answer bytes given to the sink so far
    bool sink_stopped = false;
};

enum class BridgeStep { more, done, failed };

// Opens the link with its channel and queues the request (early input up to 4 MiB).
bool bridge_exchange_begin(BridgeExchange& exchange, const uint8_t* request, uint64_t length,
                           int64_t now);
// Bytes read from the bridge: parsed as frames.
void bridge_exchange_input(BridgeExchange& exchange, const uint8_t* bytes, uint64_t length,
                           int64_t now);
// Hands undelivered answer bytes to the sink and tells whether the exchange is over.
BridgeStep bridge_exchange_deliver(BridgeExchange& exchange, BridgeSink sink, void* context);
// Frees the link.
void bridge_exchange_end(BridgeExchange& exchange);
