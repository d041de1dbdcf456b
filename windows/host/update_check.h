// The platform-free side of the host's update checks: the heartbeat path, the schedule level
// from the stamps' ages, the "app-versions" lines and the update task's definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* UPDATE_STAMP_FORMAT = "last-update-check-%s";
inline constexpr const char* UPDATE_APP_VERSIONS_FILE = "app-versions";
inline constexpr size_t UPDATE_APP_VERSIONS_LIMIT = 16384;

// Ages in 100 ns units, as file times count.
inline constexpr uint64_t UPDATE_DAY_UNITS = 864000000000ull;
inline constexpr uint64_t UPDATE_WEEK_UNITS = 6048000000000ull;
inline constexpr uint64_t UPDATE_MONTH_UNITS = 25920000000000ull;

// Levels of a background check: 0 day, 1 week, 2 month; -1 none due.
const char* update_level_name(int level);

// One stamp as the schedule sees it: missing, or its last write time (file time units).
struct UpdateStamp {
    bool present = false;
    uint64_t written = 0;
};
// month, week, day in turn: the first whose stamp is missing or at least its interval old
// gives its level; a write time after `now` is fresh.
int update_check_level(const UpdateStamp stamps[3], uint64_t now);

// base + "/latest/windows-version.txt?heartbeat=" ... "&appVersion=" version, every inserted
// value percent-encoded. False when a value is absent or memory ran out.
bool update_check_path(const char* base, const char* heartbeat, const char* os_version,
                       const char* arch, const char* app_version, std::string& out);

// The latest version of `app_id` in the "app-versions" bytes: the first line "<id>\t<version>"
// (lines split at CR and LF) whose version is a valid version text.
bool update_app_versions_find(const char* bytes, size_t length, const char* app_id,
                              std::string& out);
// One "<id>\t<version>\n" line.
std::string update_app_versions_line(const char* app_id, const std::string& version);

// The update task: the staged host with --apply-update, least privilege, 30 minutes at most.
std::string update_task_xml(const std::string& sid, const std::string& staged_host);
// The installer's fixed file version (most and least significant parts) against M.m.p: M and
// m the high and low word of the first, p the high word of the second, whose low word is 0.
bool update_installer_version_matches(const char* latest, uint32_t ms, uint32_t ls);
// The text "update-result.txt" holds after an apply (at most 255 bytes).
std::string update_result_text(bool ok, unsigned long installer_exit_code);
