// Making a Unix socket inside a container reachable on the host: the bridge installed in the
// container when it is missing, the socket allowed in the container's allowlist, and a host
// socket whose connections the relay carries to it.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_record.h"

#include <string>

constexpr const char* bridge_banner = "quernhaven-socket-bridge 1";
constexpr const char* bridge_path_refused = "Container socket path must be absolute.";
constexpr const char* bridge_relay_failed = "The container socket relay did not start.";

// The host's relay folder of a container (<runtime dir>/quernhaven-relays/<8 characters of the
// id>) and the host socket for an in-container path in it, named by the FNV-1a hash of the id
// and the path together so that containers whose ids share a prefix never share a socket.
std::string container_relay_folder(const char* container_id);
std::string container_relay_host_path(const char* container_id, const char* socket_path);
// An in-container socket path that the relay takes: absolute, shorter than 108 bytes, no
// control byte and no "#" (either would change the allowlist line written for it).
bool container_socket_path_ok(const char* path);
// The allowlist inside the container for a socket of that owner ("" when unknown).
const char* container_allowlist_folder(const char* socket_path, const char* owner);
// The script that adds the path to the allowlist file unless it holds the line already.
std::string container_allow_script(const char* folder, const char* socket_path);
// The bridge's --version output says it is the current one.
bool container_bridge_current(const char* output, size_t length);
// The listening host socket: 0600 in its folder, non-blocking; -1 with errno on failure.
int container_relay_listen(const std::string& host_path);

// A new host socket path (free() it) that reaches `socket_path` inside the record's running
// container, or null with the message in `error`.
char* container_socket_relay_ensure(const ContainerRecord& record, const char* socket_path,
                                    ByteBuffer* error);
