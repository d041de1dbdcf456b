// Bridge output and watch answers from a hostile container, through the relay's own parser:
// the link stays within its limits whatever arrives, and a failed link stops parsing.
#include "containers/relay_link.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    RelayLink link;
    link.open = true;
    link.wanted = (data[0] & 1) != 0;
    link.channels.reserve(relay_channel_limit + 1);
    RelayChannel client;
    client.key = 1000; // never written to: the parser only queues client output
    link.channels.push_back(std::move(client));
    relay_channel_open(link, link.channels.back());
    relay_watch_ensure(link, 0);
    if (data[0] & 2) {
        bytebuf_append(link.watch_answer, data + 1, size - 1);
        relay_watch_answer(link, 0);
    } else {
        // Fed in pieces, as reads would bring them.
        size_t piece = 1 + data[0] / 4;
        for (size_t at = 1; at < size && link.open && !link.failed; at += piece) {
            size_t n = size - at < piece ? size - at : piece;
            bytebuf_append(link.input, data + at, n);
            relay_frames_parse(link, 0);
        }
    }
    if (link.output.length - link.output_sent > relay_link_unsent_limit) std::abort();
    if (link.watch_answer.length > relay_watch_answer_limit) std::abort();
    for (const RelayChannel& channel : link.channels)
        if (channel.output.length - channel.output_sent > relay_client_unsent_limit) std::abort();
    return 0;
}
