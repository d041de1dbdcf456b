// The API dispatcher: one complete request frame of one client, answered or deferred.
#pragma once

#include "daemon/api_reactor.h"

#include <cstdint>

// The frame starts with its 4-byte length. True when the client is to wait for a deferred
// answer; false when it was answered (or is to be closed without an answer).
bool api_dispatch(ApiClient& client, const uint8_t* frame, uint64_t frame_length);

// Container messages are for the daemon's own user and root only, and only with a known uid.
bool api_peer_may_manage_containers(const ApiClient& client);
