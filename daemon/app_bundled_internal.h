// Shared between the bundled-app install steps: the checked payload, the installed layout and
// the copy of one into the other.
#pragma once

#include "common/bundled_apps.h"

#include <string>
#include <sys/types.h>

struct BundledPayload {
    std::string root, executable, archive_arm, archive_x86, icon, web, helpers, version;
};

struct BundledLayout {
    std::string folder, executable, bundles, log, state, socket_path, icon, version_file;
    mode_t exec_mode = 0700, file_mode = 0600;
};

// Finds and checks the payload (the stage root, "~" expanded, else the app's folder in the
// bundled-apps folder).
bool bundled_payload_find(const BundledAppEntry& app, const char* stage_root, BundledPayload& out,
                          std::string& error);
// The layout of the app folder for a system (root) or a user install.
void bundled_layout_make(const BundledAppEntry& app, bool system, BundledLayout& out);
// Copies the executable, the archives, the icon, the web and helper trees and the version file
// (deleted when the payload has none) into the prepared layout.
bool bundled_payload_copy(const BundledAppEntry& app, const BundledPayload& payload,
                          const BundledLayout& layout, std::string& error);

// The account the app runs as: home folder and user name ("/root" and "root" as root).
void bundled_account(std::string& home, std::string& user);

// The three install modes.
bool bundled_install_internal(const BundledAppEntry& app, const BundledPayload& payload,
                              std::string& message);
bool bundled_install_user_units(const BundledAppEntry& app, const BundledPayload& payload,
                                std::string& message);
bool bundled_install_system_units(const BundledAppEntry& app, const BundledPayload& payload,
                                  const char* password, bool* password_required,
                                  std::string& message);

// The systemd user unit paths of the app: the service and its socket unit.
std::string bundled_user_unit_path(const char* unit);
// Runs a shell command, its output discarded; true for exit status 0.
bool bundled_shell(const std::string& command);
// One single-quoted shell word; "''" when it does not fit.
std::string shell_word(const std::string& text);
