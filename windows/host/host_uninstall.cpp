/*
 * Repairs an uninstall log header and builds the XML of a scheduled task that runs an uninstaller
 * silently. The header part clears one flag in the caller's buffer and renews the checksum,
 * changing nothing unless the header first proves valid. The task part turns file times into UTC
 * text for the trigger, and answers with empty text when a time cannot be written.
 */
#include "windows/host/host_uninstall.h"

#include "common/byte_buffer.h"
#include "windows/host/task_xml.h"

#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000ull;
// File times count units of 100 nanoseconds from 1601-01-01; this is the number of days from there
// to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

uint32_t header_crc(const uint8_t* header) {
    return static_cast<uint32_t>(crc32(0L, header, UNINSTALL_HEADER_CRC_AT));
}

// The calendar date of a day count from 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01 in eras of 400 years (146097 days); a year that begins in March has
    // its leap day last. Day 0 becomes 719468: era 4, day 135080 of it, year 369 of it, day 306 of
    // that year and month index 10, which is 1 January, so the last step turns 1969 into 1970.
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
}

} // namespace

UninstallHeader uninstall_header_fix(uint8_t* header, size_t length) {
    if (!header || length != UNINSTALL_HEADER_SIZE) return UninstallHeader::bad;
    size_t id_length = std::strlen(UNINSTALL_LOG_ID);
    // The byte after the ID must be zero, so a longer ID with the same beginning is refused.
    if (std::memcmp(header, UNINSTALL_LOG_ID, id_length) != 0 || header[id_length] != 0)
        return UninstallHeader::bad;
    if (bytebuf_load_u32(header + UNINSTALL_HEADER_CRC_AT) != header_crc(header))
        return UninstallHeader::bad;
    uint32_t flags = bytebuf_load_u32(header + UNINSTALL_HEADER_FLAGS_AT);
    if ((flags & 1u) == 0) return UninstallHeader::unchanged;
    bytebuf_store_u32(header + UNINSTALL_HEADER_FLAGS_AT, flags & ~1u);
    // The checksum covers the bytes before its own field, so it is computed after the flags are
    // stored.
    bytebuf_store_u32(header + UNINSTALL_HEADER_CRC_AT, header_crc(header));
    return UninstallHeader::changed;
}

bool uninstall_utc_text(uint64_t file_time, std::string& out) {
    uint64_t seconds = file_time / kUnitsPerSecond;
    int64_t days = static_cast<int64_t>(seconds / 86400) - kDays1601To1970;
    unsigned rest = static_cast<unsigned>(seconds % 86400);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    // The format has four digits for the year, and the largest file times reach far beyond 9999.
    if (year > 9999) return false;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(year),
                  month, day, rest / 3600, rest / 60 % 60, rest % 60);
    out = text;
    return true;
}

std::string uninstall_task_xml(const std::string& uninstaller, const std::string& sid,
                               uint64_t now) {
    std::string start, end;
    // The first test keeps both additions from wrapping, as 300 seconds is the larger one. A call
    // at 12:00:00 gives a start of 12:00:05 and an end of 12:05:00.
    if (now > UINT64_MAX - 300 * kUnitsPerSecond ||
        !uninstall_utc_text(now + 5 * kUnitsPerSecond, start) ||
        !uninstall_utc_text(now + 300 * kUnitsPerSecond, end))
        return "";
    // The SID and the path are escaped because they land in XML text. DeleteExpiredTaskAfter
    // depends on the trigger's end boundary and removes the task an hour after it.
    return std::string("<Task version=\"1.2\" xmlns=\"") + TASK_XML_NAMESPACE +
           "\"><Triggers><TimeTrigger><StartBoundary>" + start + "</StartBoundary><EndBoundary>" +
           end +
           "</EndBoundary><Enabled>true</Enabled></TimeTrigger></Triggers><Principals>"
           "<Principal id=\"User\"><UserId>" +
           task_xml_escape(sid) +
           "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel>"
           "</Principal></Principals><Settings><MultipleInstancesPolicy>IgnoreNew"
           "</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false"
           "</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
           "<StartWhenAvailable>true</StartWhenAvailable><ExecutionTimeLimit>PT30M"
           "</ExecutionTimeLimit><DeleteExpiredTaskAfter>PT1H</DeleteExpiredTaskAfter></Settings>"
           "<Actions Context=\"User\"><Exec><Command>" +
           task_xml_escape(uninstaller) +
           "</Command><Arguments>/VERYSILENT /SUPPRESSMSGBOXES /NORESTART</Arguments></Exec>"
           "</Actions></Task>";
}
