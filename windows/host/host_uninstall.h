// The platform-free side of the host's uninstall: the uninstaller's log header, which must
// say the program was installed without administrator rights so that the uninstaller runs
// without asking for elevation, and the one-time task that starts the uninstaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t UNINSTALL_HEADER_SIZE = 448;
inline constexpr size_t UNINSTALL_HEADER_FLAGS_AT = 332;
inline constexpr size_t UNINSTALL_HEADER_CRC_AT = 444;
inline constexpr const char* UNINSTALL_LOG_ID = "Inno Setup Uninstall Log (b)";

enum class UninstallHeader {
    bad,       // short, another identifier or a CRC that does not match: never written
    unchanged, // valid, the administrator flag already clear
    changed,   // valid, the flag cleared and the CRC stored anew
};
// Checks the header read from the log (`length` bytes) and, when it is valid and carries the
// administrator flag, clears it in place and stores the new CRC-32 of bytes 0 to 443.
UninstallHeader uninstall_header_fix(uint8_t* header, size_t length);

// The uninstall task: a time trigger from now + 5 s to now + 300 s (UTC), removed an hour
// after it expires. `now` is a file time (100 ns units since 1601); empty when a time cannot
// be written as a calendar date.
std::string uninstall_task_xml(const std::string& uninstaller, const std::string& sid,
                               uint64_t now);
// A file time as "%04u-%02u-%02uT%02u:%02u:%02uZ"; false past the year 9999.
bool uninstall_utc_text(uint64_t file_time, std::string& out);
