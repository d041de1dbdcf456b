// An in-memory client for a pipe stream: it hands the request out in the given pieces (each
// read gets at most the rest of the current piece) and keeps everything written back.
#pragma once

#include "windows/host/pipe_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct MemoryPeer {
    std::vector<std::string> pieces;
    size_t piece = 0;
    size_t offset = 0;
    std::string written;
    // How many pieces had been handed out when the first byte was written.
    size_t pieces_before_write = SIZE_MAX;
    PipeByteSource source{&MemoryPeer::transfer, this};

    explicit MemoryPeer(std::vector<std::string> parts) : pieces(std::move(parts)) {}

    static bool transfer(void* context, uint8_t* buffer, uint64_t length, uint64_t* moved,
                         bool write) {
        auto* peer = static_cast<MemoryPeer*>(context);
        if (write) {
            if (peer->pieces_before_write == SIZE_MAX) peer->pieces_before_write = peer->piece;
            peer->written.append(reinterpret_cast<const char*>(buffer), length);
            *moved = length;
            return true;
        }
        while (peer->piece < peer->pieces.size() &&
               peer->offset == peer->pieces[peer->piece].size()) {
            peer->piece++;
            peer->offset = 0;
        }
        if (peer->piece == peer->pieces.size()) return false; // the client hung up
        const std::string& part = peer->pieces[peer->piece];
        size_t n = std::min<size_t>(length, part.size() - peer->offset);
        std::memcpy(buffer, part.data() + peer->offset, n);
        peer->offset += n;
        *moved = n;
        return true;
    }
};

// A fresh stream over the peer, on the heap (it holds an 8 KiB buffer).
inline std::unique_ptr<PipeStream> memory_stream(MemoryPeer& peer) {
    auto stream = std::make_unique<PipeStream>();
    stream->source = &peer.source;
    return stream;
}
