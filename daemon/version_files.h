// Installed version files, the version comparison and the last-update-check stamps. These
// touch only local files; fetching from the update server is update_checks.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : size_t { VERSION_TEXT_SIZE = 128 };

// -1 when a is older than b, 0 when they are the same version, 1 when a is newer.
int update_version_compare(const char* a, const char* b);

// The first line (at most 127 bytes, trimmed) of "<install folder>/version"; "" when none.
void update_installed_product_version(char out[VERSION_TEXT_SIZE]);
// The version file of an app folder ("/opt/quernhaven/<id>" for a system install, else the
// user's app folder) when its first line is a version token.
bool update_installed_app_version(const char* app_id, bool system, char out[VERSION_TEXT_SIZE]);

// "<install folder>/last-update-check-<schedule>" ("day" when empty; characters other than
// letters, digits, "-" and "_" become "-"; at most 63 of them).
std::string update_stamp_path(const char* schedule);
// Writes the current time into the schedule's stamp and every shorter schedule's ("month":
// month, week and day); any other name writes nothing.
void update_mark_checked(const char* schedule);
// True unless the stamp holds a positive time, the clock reads a positive time and fewer than
// `interval_s` seconds have passed since the stamp.
bool update_check_due(const char* schedule, int64_t interval_s);
// The background schedule that is due: "month", else "week", else "day"; absent when none.
const char* update_due_schedule();
