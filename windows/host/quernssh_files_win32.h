// The QuernSSH files of the user's local application data folder, read and replaced on disk:
// every change is an atomic replacement, so QuernSSH sees whole files only.
#pragma once

#include "common/byte_buffer.h"
#include "windows/host/host_state.h"
#include "windows/host/quernssh_files.h"

#include <cstdint>
#include <string>
#include <vector>

// The base folder: the local application data folder; with `endpoint_names` and the process
// running as SYSTEM, the common application data folder. Empty when the system gives none.
std::string sshpub_base_folder(bool endpoint_names);
bool sshpub_running_as_system();

// "QuernSSH/http-pipe.allow". Adding and removing hold "http-pipe.allow.lock" beside it
// (20 ms retries for 5 s), so that other processes that rewrite it lose no line.
bool sshpub_pipe_allowlist_contains(const std::string& pipe_path);
// A missing allowlist is nothing to remove: success, and no file is made.
bool sshpub_pipe_allowlist_remove(const std::string& pipe_path);
bool sshpub_pipe_allowlist_add(const std::vector<std::string>& pipe_paths);

// "QuernSSH/homepage": set only when there is none; cleared only when it names this pipe.
bool sshpub_homepage_set(const std::string& pipe_path);
bool sshpub_homepage_clear(const std::string& pipe_path);

// "org.quernssh/activations.tsv" under "activations.lock": the pipe's task (none: removed).
bool sshpub_activation_set(const std::string& pipe_path, const std::string* task_path);

// "QuernSSH/endpoints.d/<name>", written only when its bytes differ; over 65,536 bytes fails.
bool sshpub_endpoints_file_write(const std::string& name, const std::string& text);

// The PNG that QuernSSH keeps for an endpoint key ("pipe ..." or "tcp ..."): the file named by
// the key's SHA-256 in "QuernSSH/endpoint-icons", read without following links. False when it
// is missing, larger than `limit` or not a PNG.
bool sshpub_endpoint_icon_read(const std::string& key, uint64_t limit, ByteBuffer& png);

// The allowlist in step with the registry of the state (see sshpub_pipe_allowlist_sync_model).
bool sshpub_pipe_allowlist_sync(HostState& state);
