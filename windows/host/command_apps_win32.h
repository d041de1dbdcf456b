// Command apps on this computer: the registry of a scope, the list of a state, and the create,
// start, stop, restart and uninstall of an app with its runner task and command folder.
#pragma once

#include "common/byte_buffer.h"
#include "common/registry_model.h"
#include "windows/host/command_apps.h"
#include "windows/host/command_runner.h"
#include "windows/host/host_state.h"
#include "windows/host/http_request.h"

#include <cstddef>

// The state's registry ("Registry open failed." by default); the failure goes to daemon.log.
bool host_registry_open(HostState& state, RegistryModel& model, bool writer);

// The command apps of the state's registry, prepended to its list (newest first). The registry
// is released without saving, which publishes the scope's endpoint names.
bool command_apps_load(HostState& state);
void command_apps_free(HostState& state);
// A new node of the list (the caller links it); the app's task path in the state's scope.
CommandApp* command_app_node_new(const char* app_id, bool owns_allowlist, const char* task_path);
// Takes the node out of the list (not freed); false when it is not in it.
bool command_app_list_unlink(CommandApp*& list, CommandApp* app);
CommandApp* command_app_list_find(CommandApp* list, const char* app_id);

// The create request (form body first, then query); the reply is a control answer. Called
// with the host lock held in the host, and in the elevated copy for the administrator scope.
void command_app_create(ByteBuffer& reply, HostState& state, const HttpRequest& request);

// "start", "stop", "restart" or "uninstall" of an app of the state's list; the message buffer
// gets the failure text. Called with the host lock held: for the user's scope the lock is let
// go across the task operation, the runner wait and the deletion retries (the app is marked
// busy meanwhile, and another operation on it waits), and held again on return. After a
// successful "uninstall" the node is freed.
bool command_app_operation(HostState& state, CommandApp* app, const char* operation, char* message,
                           size_t size);
// An operation on the user's app is under way (its files may be on their way out). Under the
// host lock.
bool command_app_busy(const char* app_id);

// Before setup stops or removes the host: every command app of the state folder (the default
// one) has its task stopped and its runner let go of its lock. Nothing to stop without a
// registry; a runner that keeps its lock gives the time-out result.
HRESULT command_apps_setup_stop(const char* state_folder);
