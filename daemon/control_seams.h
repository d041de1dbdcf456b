// The bundled-app install and removal functions and the backend lookups that control requests
// call. Declared here while their module is not part of this branch; control_seams.cpp holds
// weak stand-ins that the real definitions replace.
#pragma once

#include "common/bundled_apps.h"
#include "common/registry_model.h"

#include <cstddef>
#include <cstdio>

// Installs a bundled app for scope "user" or "system" from its staged payload.
bool app_bundled_install(const BundledAppEntry* entry, const char* scope, const char* stage_root,
                         const char* password, bool* password_required, char* message,
                         size_t message_size);
// Uninstalls a bundled app, or any backend with a service that the product manages.
bool app_bundled_uninstall(const char* service_id, const char* scope, const char* password,
                           bool* password_required, char* message, size_t message_size);
// Appends the shared tail of a privileged uninstall script (root-apps marker, system binaries
// that no user needs any more); false when it could not be written.
bool app_root_uninstall_tail(FILE* script);
// The backend's display name, else its frontends' names joined by ", ", else the identifier.
void app_backend_display_label(const RegistryModel& model, const char* backend_id, char out[1024]);
// The backend's systemd unit in the user registry unless the scope is "system", then in the
// system registry unless it is "user"; the scope where it was found.
bool app_backend_unit_lookup(const char* backend_id, const char* scope, char unit[256],
                             char scope_out[32]);
