// The Windows host's HTTP request reader on its own, natively: requests per second for a
// typical browser request with 20 headers, from an in-memory client in one read and in
// pieces of 512 bytes.
#include "windows/host/http_request.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Feeds one prebuilt POST request from memory through the HTTP request reader and counts requests
// per second. Each iteration puts a Client at offset 0, wraps it with transfer in a
// PipeByteSource, attaches that to a zeroed PipeStream and lets http_request_read pull the bytes.
// The benchmark argument caps what one read may return, so it decides how often the reader must
// come back for more.
struct Client {
    const std::string* bytes;
    size_t offset;
    size_t piece;
};

bool transfer(void* context, uint8_t* buffer, uint64_t length, uint64_t* moved, bool write) {
    auto* client = static_cast<Client*>(context);
    if (write) {
        *moved = length;
        return true;
    }
    // With a piece of 512 and 600 bytes left, a read of 4096 gets 512 bytes and the next one the
    // last 88.
    size_t n = std::min<size_t>({length, client->piece, client->bytes->size() - client->offset});
    if (n == 0) return false;
    std::memcpy(buffer, client->bytes->data() + client->offset, n);
    client->offset += n;
    *moved = n;
    return true;
}

std::string request_with_headers() {
    const std::string body = "{\"name\":\"web\",\"wait\":true}";
    std::string request = "POST /api/containers/start?name=web&wait=1 HTTP/1.1\r\n"
                          "Host: localhost:8080\r\nOrigin: http://localhost:8080\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n";
    // These 17 lines and the three above make 20 headers; at about 60 bytes each they stay far
    // below the 4096 limit.
    for (int i = 0; request.size() < 4096 && i < 17; i++)
        request += "X-Header-" + std::to_string(i) + ": value " + std::string(40, 'v') + "\r\n";
    return request + "\r\n" + body;
}

void read_requests(benchmark::State& state) {
    const std::string bytes = request_with_headers();
    auto stream = std::make_unique<PipeStream>();
    for (auto _ : state) {
        Client client{&bytes, 0, static_cast<size_t>(state.range(0))};
        PipeByteSource source{transfer, &client};
        // The stream is reused, so state left by the previous request must go before the new
        // source is set.
        std::memset(stream.get(), 0, sizeof(PipeStream));
        stream->source = &source;
        HttpRequest request{};
        if (!http_request_read(*stream, request)) state.SkipWithError("request refused");
        benchmark::DoNotOptimize(request.body.length);
        http_request_free(request);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(read_requests)->Arg(65536)->Arg(512);
BENCHMARK_MAIN();
