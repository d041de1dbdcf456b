// The relay's records and the operations its files share. Reactor thread only.
#pragma once

#include "common/byte_buffer.h"
#include "containers/relay_link.h"
#include "daemon/container_relay.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct RelaySession {
    uint64_t serial = 0; // tells a poll entry whether its relay is still the same
    std::string container_id;
    const ProviderDescriptor* descriptor = nullptr;
    std::string runtime_name;
    std::string socket_path;
    std::string host_path; // empty for a watch
    int listen_fd = -1;
    pid_t bridge_pid = -1;
    int bridge_in = -1;  // we write frames here
    int bridge_out = -1; // we read frames here
    RelayLink link;
};

// The link's frames and channels are containers/relay_link.h; the Linux side of the clients
// (container_relay_link.cpp) writes to their sockets and closes them.
void relay_channel_drop(RelayLink& link, size_t index, int64_t now);

// Writes pending client output, drops finished channels and sets the pause of the bridge
// output; closes streams whose connect deadline passed and pings when the keep-alive is due.
void relay_clients_pump(RelayLink& link, int64_t now);

// The bridge process and the pump that starts and stops it (container_relay_bridge.cpp).
void relay_pump(RelaySession& session, int64_t now);
bool relay_bridge_start(RelaySession& session, int64_t now);
void relay_bridge_stop(RelaySession& session, int64_t now);
void relay_bridge_read(RelaySession& session, int64_t now);
