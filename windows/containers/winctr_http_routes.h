// The container part of the host's HTTP pipe: container messages (requests, registry record
// messages and transfer messages in one POST body), the snapshot, the resumable upload and the
// download of share archives, and the relay of "/api/wsl/<id>/..." calls to the app manager
// inside a WSL distribution. The API pipe answers message 35 in-process through the same code.
//
// The checks that make no system call are platform-free and declared here too, so that they
// are tested natively and fuzzed.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>

struct ContainerHostContext;
struct PipeStream;
struct HttpRequest;

inline constexpr const char* ctrhost_downloads_prefix = "/api/container-downloads/";
inline constexpr const char* ctrhost_transfers_prefix = "/api/container-transfers/";
inline constexpr const char* ctrhost_wsl_prefix = "/api/wsl/";
inline constexpr const char* ctrhost_snapshot_path = "/api/container-snapshot";
inline constexpr const char* ctrhost_containers_path = "/api/containers";
inline constexpr const char* ctrhost_upload_protocol = "quernhaven-resumable-v1";
inline constexpr uint64_t ctrhost_upload_limit = 8589934592ull;
inline constexpr size_t ctrhost_download_name_max = 240;

// The paths that the router hands to ctrhost_http_route.
bool ctrhost_http_route_matches(const char* path);

// Answers one request of those paths; a null context answers 503 "WSL discovery is
// unavailable.".
void ctrhost_http_route(ContainerHostContext* context, PipeStream& stream,
                        const HttpRequest& request);
// Registry record messages (types 31 to 33) in a POST body, through the context's registry
// callback.
void ctrhost_record_message(ContainerHostContext* context, PipeStream& stream,
                            const HttpRequest& request);
// Message 35 from the API pipe: true only when `reply` holds a container reply (answer 109 of
// at least 30 bytes); a failure text that the route would send is never taken as a reply.
bool ctrhost_pipe_request(ContainerHostContext* context, const uint8_t* message, uint64_t length,
                          ByteBuffer& reply);
// The current snapshot bytes, or the default document {"hostPlatform": "windows",
// "providers": [], "workspaces": []}; false only when that cannot be encoded.
bool ctrhost_snapshot_copy(ContainerHostContext* context, ByteBuffer& out);
bool ctrhost_snapshot_default(ByteBuffer& out);

// Download path after the prefix: "<uuid>/<name>", the name 1 to 240 characters of letters,
// digits, "-", "_" and ".". `transfer_id` gets the 36 characters and a NUL.
bool ctrhost_download_path_parse(const char* rest, char transfer_id[37], const char** name);
// An upload-offset header: decimal digits only, without overflow.
bool ctrhost_upload_offset_parse(const char* text, uint64_t* out);
// The status that a PATCH of `body_length` bytes at `offset` to a file of `size` bytes gets
// before anything is written: 0 to go ahead, else 409 or 413.
int ctrhost_upload_check(uint64_t offset, uint64_t body_length, uint64_t size);
// The raw head of every upload result.
bool ctrhost_upload_head(int status, uint64_t size, ByteBuffer& out);

// The relay path after "/api/wsl/": the 36-character identifier and the API part; 0 when it
// is allowed for the method, else 404 (unknown API) or 405 (wrong method).
int ctrhost_wsl_path_parse(const char* rest, const char* method, char identifier[37],
                           const char** api_part);
// A raw query that may go into the request line sent inside the distribution: no byte below
// 0x21 and no 0x7F.
bool ctrhost_wsl_query_allowed(const char* query);
// The request sent to the app manager.
bool ctrhost_wsl_request_build(const char* method, const char* api_part, const char* query,
                               const uint8_t* body, uint64_t body_length, ByteBuffer& out);
// The app manager's socket of a distribution user.
void ctrhost_wsl_socket_path(uint32_t uid, char* out, size_t size);
