// The relay's request filter: finds where each HTTP/1.1 request head starts in the client's
// byte stream, so that one configured header can be put in every request (replacing the
// client's header of the same name) while bodies, chunks and upgraded streams pass unchanged.
#pragma once

#include <cstdint>
#include <string>

enum class RelayFilterState : uint8_t { Head, Body, ChunkSize, ChunkData, Trailer, Upgraded };

struct RelayFilter {
    RelayFilterState state = RelayFilterState::Head;
    std::string header_line; // "Name: value", or empty for none
    std::string header_name; // the text before its first ':'
    std::string pending;     // the head or the chunk line being collected
    uint64_t remaining = 0;  // bytes left in Body or ChunkData
};

// At most this much of one head, or of one chunk or trailer line, is held.
constexpr size_t relay_filter_limit = 65536;

void relay_filter_init(RelayFilter& filter, const std::string& header_line);
// Runs one read through the filter, appending what goes to the server to `out`. False on a
// filter error: the connection must end, and nothing of this read is to be sent.
bool relay_filter_feed(RelayFilter& filter, const uint8_t* bytes, size_t length, std::string& out);
