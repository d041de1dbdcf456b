// The Linux side of a relay's streams: writing to the host clients' sockets, their write
// shutdown and their close. The link itself is containers/relay_link.cpp.
#include "daemon/container_relay_internal.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint64_t unsent(const ByteBuffer& buffer, uint64_t sent) {
    return buffer.length - sent;
}

// Sends until nothing is left or the socket would block; the rest then waits for the next pump. A
// channel's key is its descriptor plus one, so key 8 means descriptor 7 and key 0 can mean no
// socket.
void channel_write(RelayChannel& channel) {
    while (channel.output.length > channel.output_sent) {
        uint64_t n = unsent(channel.output, channel.output_sent);
        ssize_t written = send(channel.key - 1, channel.output.data + channel.output_sent, n,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Counting the lost bytes as sent ends the loop for good and takes this channel out of the
        // backlog that pauses the bridge.
        if (written <= 0) {
            channel.failed = true;
            channel.output_sent = channel.output.length;
            return;
        }
        relay_output_advance(channel.output, channel.output_sent, static_cast<uint64_t>(written));
    }
}

} // namespace

void relay_clients_pump(RelayLink& link, int64_t now) {
    uint64_t most = 0;
    // Runs from the last index down, so that a drop which removes the entry leaves the indexes
    // still to visit unchanged.
    for (size_t i = link.channels.size(); i-- > 0;) {
        RelayChannel& channel = link.channels[i];
        if (channel.key == 0) continue;
        if (channel.output.length > channel.output_sent) channel_write(channel);
        if (relay_channel_finished(channel)) {
            relay_channel_drop(link, i, now);
            continue;
        }
        if (relay_channel_shutdown_due(channel)) {
            shutdown(channel.key - 1, SHUT_WR);
            channel.write_shut = true;
        }
        uint64_t left = unsent(channel.output, channel.output_sent);
        if (left > most) most = left;
    }
    // The largest single backlog decides, not the sum, so one slow client is enough to pause the
    // bridge. A backlog that meets neither test leaves the pause as it was.
    if (most > relay_bridge_pause) link.paused = true;
    if (most < relay_backpressure) link.paused = false;
}

void relay_channel_drop(RelayLink& link, size_t index, int64_t now) {
    if (index >= link.channels.size()) return;
    RelayChannel& channel = link.channels[index];
    if (channel.key > 0) close(channel.key - 1);
    relay_channel_discard(link, index, now);
}
