// HTTP requests from a pipe client: every input ends in exactly one outcome (a request with
// nothing written but a possible "100 Continue", or exactly one 400 reply), and the same bytes
// cut into different reads give the same outcome.
#include "windows/host/http_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An in-memory client: reads take from input at offset, writes collect in written. turn counts the
// reads so that the cuts repeat, and offset never passes the end of input.
struct Peer {
    std::string input;
    std::vector<size_t> cuts; // read sizes, cycled
    size_t offset = 0, turn = 0;
    std::string written;
};

// Writes always succeed in full. Reads hand out at most one cut and fail once the input is used
// up, which is how the reader meets the end of the connection.
bool transfer(void* context, uint8_t* buffer, uint64_t length, uint64_t* moved, bool write) {
    Peer* peer = static_cast<Peer*>(context);
    if (write) {
        peer->written.append(reinterpret_cast<const char*>(buffer), length);
        *moved = length;
        return true;
    }
    if (peer->offset == peer->input.size()) return false;
    size_t cut = peer->cuts.empty() ? length : peer->cuts[peer->turn++ % peer->cuts.size()];
    // The smallest bound wins: 100 bytes asked, a cut of 3 and 2 bytes left give 2. A cut of 0
    // would report a successful read of nothing, so callers pass cuts of at least 1.
    size_t n = std::min<size_t>({length, cut, peer->input.size() - peer->offset});
    std::memcpy(buffer, peer->input.data() + peer->offset, n);
    peer->offset += n;
    *moved = n;
    return true;
}

// Flattens a whole run into one string, from the verdict and the written bytes to the parsed
// fields, so that two runs can be compared with a single test.
std::string outcome(const std::string& input, std::vector<size_t> cuts) {
    Peer peer{input, std::move(cuts)};
    PipeByteSource source{transfer, &peer};
    static PipeStream stream;
    // The stream is static and keeps the previous run's state, so it is cleared first; the source
    // is set afterwards or it would be wiped too.
    std::memset(&stream, 0, sizeof stream);
    stream.source = &source;
    HttpRequest request{};
    bool ok = http_request_read(stream, request);
    std::string result = ok ? "ok\n" : "refused\n";
    result += peer.written;
    if (ok) {
        for (const char* field : {request.method, request.path, request.query, request.host,
                                  request.origin, request.upload_offset, request.upload_protocol,
                                  request.upgrade, request.websocket_key}) {
            // A null field adds "|-" and an empty one just "|", so a change between the two shows
            // up.
            result += field ? std::string("|") + field : "|-";
        }
        result.append(request.body.c_str(), request.body.length);
        result += static_cast<char>('0' + request.frame_accept);
        if (!peer.written.empty() && peer.written != "HTTP/1.1 100 Continue\r\n\r\n") std::abort();
        if (!request.path || request.path[0] != '/') std::abort();
    } else {
        const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\nContent-Length: 34\r\nConnection: close\r\n"
                                "Cache-Control: no-store\r\nX-Content-Type-Options: "
                                "nosniff\r\n\r\nInvalid HTTP request or body size.";
        if (peer.written != bad && peer.written != "HTTP/1.1 100 Continue\r\n\r\n" + bad)
            std::abort();
    }
    // Runs on both paths, and only after the fields have been copied into the result.
    http_request_free(request);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the cutting; the rest is what the client sends.
    std::vector<size_t> cuts = {1u + data[0] % 7u, 1u + data[0] / 7u % 13u, 1};
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string whole = outcome(input, {});
    // A first byte of 100 gives cuts of 3, 2 and 1, repeated until the input ends.
    if (outcome(input, cuts) != whole) std::abort();
    if (outcome(input, {1}) != whole) std::abort();
    return 0;
}
