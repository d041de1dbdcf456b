// Bundled apps: installing one of the six apps of the bundled-app table from a staged payload
// folder, under the internal service manager, as a systemd user unit, or as a systemd system
// unit set up by a privileged script; and API message 27, which asks for an install or removal.
#pragma once

#include "common/bundled_apps.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : size_t { APP_MESSAGE_SIZE = 4096 };

// Message 27: five string references (action, service identifier, scope, stage root,
// administrator password). Answers a command result: status 0 with the text on standard output,
// or status 1 with it on standard error, each ending in a line feed.
void app_handle_bundled_request(int fd, const uint8_t* message, uint64_t length);
// The same decision as text: the exit status and the answer line.
uint32_t app_bundled_request_answer(const uint8_t* message, uint64_t length, std::string& text);

// Installs (or reinstalls) the app for scope "user" or "system" from the stage root (empty:
// the app's folder in the bundled-apps folder). The message is one sentence; a password demand
// of a privileged step sets the flag.
bool app_bundled_install(const BundledAppEntry* entry, const char* scope, const char* stage_root,
                         const char* password, bool* password_required, char* message,
                         size_t message_size);

// --bundled-apps-dir, else QUERNHAVEN_BUNDLED_APPS_DIR, else <QUERNHAVEN_HOME>/quern-haven/
// bundled-apps, else "bundled-apps" in the current folder.
void app_bundled_apps_dir(char* buffer, size_t size);

// Stops, disables and deletes the app's systemd user units (service and socket) and reloads
// the user manager; every step ignores failures.
void app_remove_user_units(const BundledAppEntry& entry);
