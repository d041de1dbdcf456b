// Command apps: a few lines of commands that the host writes into a batch script and runs as a
// backend with one endpoint (a loopback TCP port or a local named pipe) through a runner task.
// This half makes no system call: the checks of a create request, the script
// text, the registry rows and the 28-byte control answer, so it is tested natively.
#pragma once

#include "common/byte_buffer.h"
#include "common/registry_model.h"
#include "windows/host/http_request.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* COMMAND_APP_PREFIX = "org.quernhaven.command.";
inline constexpr const char* COMMAND_RESOURCE_PREFIX = "windows.command.";
inline constexpr size_t COMMAND_APP_ID_MAX = 160;
inline constexpr uint8_t COMMAND_RESOURCE_PLAIN = 1;
inline constexpr uint8_t COMMAND_RESOURCE_OWNS_ALLOWLIST = 3;

inline constexpr const char* COMMAND_MSG_CREATED = "Created Windows app.";
inline constexpr const char* COMMAND_MSG_SCOPE =
    "Set up administrator commands from the Administrator card.";
inline constexpr const char* COMMAND_MSG_ADMIN_PIPE_ONLY =
    "Administrator apps must listen on a named pipe.";
inline constexpr const char* COMMAND_MSG_FIELDS =
    "Enter a name, commands, and a port or local named pipe path.";
inline constexpr const char* COMMAND_MSG_ID_CHARS =
    "Use lowercase letters, numbers, and hyphens for the ID.";
inline constexpr const char* COMMAND_MSG_PIPE_CHARS =
    "Pipe names may contain letters, numbers, dots, hyphens, and underscores.";
inline constexpr const char* COMMAND_MSG_PIPE_NEEDS_ADMIN =
    "Administrator pipe names must end in .s-1-5-32-544.";
inline constexpr const char* COMMAND_MSG_PIPE_ADMIN_ONLY =
    "Only administrator apps may use pipe names ending in .s-1-5-32-544.";
inline constexpr const char* COMMAND_MSG_TRANSPORT = "Choose Port or Named pipe.";
inline constexpr const char* COMMAND_MSG_PORT = "Enter a port from 1 to 65535.";
inline constexpr const char* COMMAND_MSG_TAKEN = "That ID or named pipe is already registered.";
inline constexpr const char* COMMAND_MSG_REGISTRY = "Could not open the app registry.";
inline constexpr const char* COMMAND_MSG_SAVE = "Could not save the Windows command.";
inline constexpr const char* COMMAND_MSG_NOT_STARTED =
    "The app was saved but could not start. Check its command script and try Start.";
inline constexpr const char* COMMAND_MSG_OPERATION =
    "Could not update the app registry or activation mapping.";
inline constexpr const char* COMMAND_MSG_RUNNER_TIMEOUT =
    "The command runner did not stop in time.";

// The fields of a create request, each from the form body first, else from the query.
struct CommandAppForm {
    std::string name, identifier, command, socket_path, port, transport, scope;
    bool has_name = false, has_identifier = false, has_command = false, has_socket_path = false,
         has_port = false, has_transport = false, has_scope = false;
};

// What a create request that passed its checks makes.
struct CommandAppPlan {
    std::string app_id;       // "org.quernhaven.command." + identifier
    std::string frontend_id;  // app_id + ":main"
    std::string resource_key; // "windows.command." + app_id
    std::string name;
    std::string command;
    bool named_pipe = false;
    std::string pipe_path; // as given
    int32_t port = 0;
};

void command_app_form_read(const HttpRequest& request, CommandAppForm& form);
// The field checks in their order; the first that fails gives its message and false.
bool command_app_form_check(const CommandAppForm& form, bool admin, CommandAppPlan& plan,
                            std::string& message);
// Backend app_id exists, or (named pipe) a named-pipe frontend has the same path in any case.
bool command_app_taken(const RegistryModel& model, const CommandAppPlan& plan);
// The script: the two header lines, then every line of the command ended by CR LF (CRs
// dropped, a final CR LF added).
std::string command_script_text(const std::string& command);
// Backend, main frontend and the one-byte resource (1, or 3 when the app owns its pipe's
// allowlist entry). False when memory ran out.
bool command_app_rows_write(RegistryModel& model, const CommandAppPlan& plan, bool owns_allowlist);
// The backend with its frontends and openers, and its resource. False when the resource was
// not there.
bool command_app_rows_remove(RegistryModel& model, const char* app_id);

// A backend is a command app when its identifier holds none of "/", "\", ":", is at most 160
// bytes, and its resource exists with exactly one byte; `flag` gets that byte.
bool command_app_backend_is_command(const RegistryModel& model, const std::string& backend_id,
                                    uint8_t* flag);
// "\QuernHaven-App-" + SID + "-" + app, or "\QuernHaven-Admin-App-" in the administrator scope.
std::string command_app_task_name(const std::string& sid, const std::string& app_id, bool admin);

// The 28-byte control answer: flags (bit 0 success), then the message, the installed and the
// latest version as references to the texts behind it.
void command_control_answer(ByteBuffer& reply, bool ok, const char* message);
