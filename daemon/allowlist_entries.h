// The allowlist lines that the host added, recorded in the registry so that exactly those lines
// are removed again when no endpoint uses their socket any more; a line the user wrote is never
// recorded and so never removed.
#pragma once

#include "common/registry_model.h"

#include <string>

// Records that the host adds (or is about to add) the line for a socket. True when nothing had
// to be recorded (no line, the user's own line, already recorded) or the record was updated.
bool sshpub_allowlist_entry_record(RegistryModel& model, const std::string& socket_path,
                                   bool system_scope);
// When saving: removes the recorded lines whose socket no frontend uses from their allowlist
// files and from the record, then closes the model (saving when asked and nothing failed).
bool registry_prune_allowlist_and_close(RegistryModel& model, bool save, std::string& error);
// The same pruning, then the save; the writer lock goes, the tables stay for the caller to read
// what was saved. On failure the model is cleared.
bool registry_prune_allowlist_and_save(RegistryModel& model, std::string& error);
// Opens the user registry for writing, removes the backend with its cascade, prunes and saves.
bool registry_backend_remove_user(const std::string& service_id, std::string& error);
