// Removing a bundled app, or any backend whose service the product manages, for the user or
// the system, and the shared tail of the privileged uninstall scripts that retires root
// support once no user needs it.
#pragma once

#include <cstddef>
#include <cstdio>

// Scope "user" or "system" (a root daemon always removes from the system). The message is
// "Uninstalled <label>." or the first failure; a password demand sets the flag.
bool app_bundled_uninstall(const char* service_id, const char* scope, const char* password,
                           bool* password_required, char* message, size_t message_size);

// Appends the shared tail to an open privileged uninstall script: the root-apps marker goes
// when /opt/quernhaven holds no app folder, and the system daemon, quernctl and their units go
// when no live user marker remains. False when writing failed.
bool app_root_uninstall_tail(FILE* script);

// An app folder name: non-empty, not beginning with ".", only ASCII letters, digits, ".", "-"
// and "_".
bool app_is_valid_app_name(const char* name);
