// Publishing the host's endpoints for QuernSSH: the endpoint-names file "quernhaven" in the
// "endpoints.d" folder beside the allowlist, rewritten after every change, and the change
// notification that goes with it.
#pragma once

#include "common/home_layout.h"
#include "common/registry_model.h"

#include <string>

// Rewrites the host's endpoint-names file from the default user registry (another registry,
// given by --database, is never published). Problems go to standard error; the old file stays.
void sshpub_endpoints_publish_host();
// The same from a model of the user registry that is already in memory (just saved).
void sshpub_endpoints_publish_model(RegistryModel& model);
// sshpub_endpoints_publish_host, then a bump of the change generation for waiting long-polls.
void app_notify_changed();
// app_notify_changed for a change whose saved registry is still in memory: it is not read again.
void app_notify_saved(RegistryModel& saved);
// The layout key of a host endpoint's user-given name: the parts "host", the scope word, the
// backend and the frontend, each as its decimal byte length, ":" and the text.
void layout_key_host_endpoint(std::string& out, const std::string& scope,
                              const std::string& backend, const std::string& frontend);
// The user-given endpoint names from the layout record "<user registry>.layout"; none when it
// is missing, and none (with a message on standard error) when it cannot be read or is invalid.
void sshpub_read_endpoint_names(LayoutNames& names);
// The endpoint-names folder of this daemon's scope (for the system scope
// /etc/quernssh/endpoints.d).
std::string sshpub_endpoints_dir();
