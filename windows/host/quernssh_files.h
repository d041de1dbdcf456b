// The contents of the files through which the QuernSSH companion learns about the host's named
// pipes: the pipe allowlist, the homepage, the activation mappings and the endpoint-names text,
// and the sync of the allowlist with the registry's named-pipe endpoints. Everything here works
// on texts and models; quernssh_files_win32.cpp reads and replaces the files.
#pragma once

#include "common/registry_model.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* sshpub_host_backend = "org.quernhaven.QuernHaven";
inline constexpr uint64_t sshpub_allowlist_limit = 16777216;
inline constexpr uint64_t sshpub_activations_limit = 1048576;
inline constexpr uint32_t sshpub_lock_retry_ms = 20;
inline constexpr uint32_t sshpub_lock_budget_ms = 5000;

// "http+pipe://", the pipe path with every byte but letters, digits and "-._~" as %XX, "/".
std::string sshpub_homepage_url(const std::string& pipe_path);

// Allowlist lines compare without regard to ASCII case, each without its carriage return.
bool sshpub_allowlist_text_contains(const std::string& text, const std::string& pipe_path);
// Every line equal to the pipe dropped; the others kept with their own line ends.
std::string sshpub_allowlist_text_remove(const std::string& text, const std::string& pipe_path);
// Each pipe not yet listed appended as a line, after a line feed when the text lacks one.
std::string sshpub_allowlist_text_add(const std::string& text,
                                      const std::vector<std::string>& pipe_paths);

// A pipe path of an activation line: "\\.\pipe\" (any case) and a name; a task path: "\" and at
// least one more character; neither with a tab, carriage return or line feed.
bool sshpub_activation_pipe_valid(const std::string& pipe_path);
bool sshpub_activation_task_valid(const std::string& task_path);
// The new activations text with the pipe's line replaced (task given) or removed (none).
// False when an argument or a line of the text is invalid, or the pipe has two lines.
bool sshpub_activation_text_set(const std::string& text, const std::string& pipe_path,
                                const std::string* task_path, std::string& out);

// The status of an app's backend; unknown counts as listed.
enum class SshpubBackendStatus { unknown, running, stopped };
using SshpubStatusFunction = SshpubBackendStatus (*)(void* context, const char* service_id);

// The host's endpoint-names text for a registry: a pipe record per named-pipe frontend, the TCP
// records of every frontend with a port. A frontend of a known backend that is not running is
// left out (the status is asked only for backends other than the host's own, and in the user
// scope not for built-in apps); one that breaks the record limits is left out and its id added
// to `left_out`. `status` may be null (every backend unknown).
void sshpub_host_endpoint_names(const RegistryModel& model, bool user_scope,
                                SshpubStatusFunction status, void* status_context,
                                std::string& text, std::vector<std::string>& left_out);

// What the allowlist sync does to the files, so that its registry logic runs on any model.
struct SshpubAllowlistFiles {
    void* context;
    bool (*contains)(void* context, const std::string& pipe_path);
    bool (*remove)(void* context, const std::string& pipe_path);
    bool (*add)(void* context, const std::vector<std::string>& pipe_paths);
};

// The sync on a registry model: the administrator scope only adds its named pipes; the user
// scope removes the recorded lines of pipes no frontend uses any more (a failed removal keeps
// its record), records the pipes it is about to add that were not listed, then adds every
// named pipe. `save` tells whether the model changed and should be saved. True when every
// step succeeded.
bool sshpub_pipe_allowlist_sync_model(RegistryModel& model, bool administrator,
                                      const SshpubAllowlistFiles& files, bool& save);
