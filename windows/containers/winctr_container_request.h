// The container request endpoint of the Windows host: parses one container request (message
// 35), runs the WSL-distribution operations itself, the storage operations against the
// runtimes' image inventories and every other operation through the shared dispatcher, and
// answers with one container reply (answer 109) that carries the host's snapshot for most
// operations.
//
// The rules that make no system call are platform-free and declared here too.
#pragma once

#include "common/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ContainerHostContext;
struct PipeStream;
struct HttpRequest;
struct ValueNode;

// Answers one HTTP request whose body is a message 35: status 200 with the reply, or 500
// "Quern Haven could not encode the container response." when it cannot be written.
void ctrhost_container_request(ContainerHostContext* context, PipeStream& stream,
                               const HttpRequest& request);

// 38 characters in braces, 36 with dashes anywhere, or 32; 32 hexadecimal digits remain.
// Writes the lower-case 8-4-4-4-12 form.
bool ctrhost_identifier_normalize(const char* text, char out[37]);

// A serviceID: shorter than 256 bytes, an ASCII letter or digit first, then letters, digits,
// ".", "_" and "-".
bool ctrhost_service_id_valid(const char* text);
// A unit name: 9 to 255 bytes ending ".service", of letters, digits, "-", "." and "_".
bool ctrhost_unit_name_valid(const char* text);
// The wsl.exe arguments of an app operation (verb "start", "stop" or "restart"); the socket
// unit follows for stop and restart when `with_socket`.
std::vector<std::string> ctrhost_app_command(const char* distribution, bool system_scope,
                                             const char* verb, const char* unit, bool with_socket);
// Runs an app operation's command lines: with the socket unit first for stop and restart, and,
// when that fails, once more without it (a unit may have no socket unit). True when one ran.
using CtrAppCommandRun = bool (*)(void* context, const std::vector<std::string>& arguments);
bool ctrhost_app_command_run(const char* distribution, bool system_scope, const char* verb,
                             const char* unit, CtrAppCommandRun run, void* context);
// The systemctl verb of "startApp", "stopApp" or "restartApp", else null.
const char* ctrhost_app_verb(const char* operation);

// The unit name of the app with this service id and scope ("user" or "system") in a backends
// overview answer; every reference is checked against its record. False when none is listed.
bool ctrhost_overview_unit(const uint8_t* body, uint64_t length, const char* service_id,
                           const char* scope, std::string& unit);

// Operations that attach the snapshot to a successful reply.
bool ctrhost_operation_attaches_snapshot(const char* operation);
// Writes answer 109: on failure `message` (or "The container operation failed."); on success
// the result when it has members and the snapshot bytes decoded and encoded again (none when
// null). False when the documents cannot be encoded.
bool ctrhost_reply_write(bool ok, const char* message, const ValueNode* result,
                         const uint8_t* snapshot, uint64_t snapshot_length, ByteBuffer& out);
