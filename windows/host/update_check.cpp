/*
 * Works out when an update check is due and builds or parses the texts around it, using nothing
 * but its arguments. update_check_level turns stamp ages into a level, whose name later serves as
 * the heartbeat value in update_check_path. The version functions rely on version_text_numbers, so
 * a version it rejects never counts as a match.
 */
#include "windows/host/update_check.h"

#include "common/byte_buffer.h"
#include "common/url_http.h"
#include "windows/host/task_xml.h"
#include "windows/host/version_text.h"

#include <cstdio>
#include <cstring>

namespace {

const uint64_t kIntervals[3] = {UPDATE_DAY_UNITS, UPDATE_WEEK_UNITS, UPDATE_MONTH_UNITS};

// A stamp later than now has to be ruled out before the subtraction: the values are unsigned, so
// now - written would wrap to a huge age and look due.
bool due(const UpdateStamp& stamp, uint64_t now, uint64_t interval) {
    if (!stamp.present) return true;
    return stamp.written <= now && now - stamp.written >= interval;
}

} // namespace

const char* update_level_name(int level) {
    switch (level) {
    case 0:
        return "day";
    case 1:
        return "week";
    case 2:
        return "month";
    default:
        return nullptr;
    }
}

int update_check_level(const UpdateStamp stamps[3], uint64_t now) {
    // With day, week and month stamps 2, 8 and 10 days old, the month is not due (10 < 30) but the
    // week is (8 >= 7), so the result is 1.
    for (int level = 2; level >= 0; level--)
        if (due(stamps[level], now, kIntervals[level])) return level;
    return -1;
}

bool update_check_path(const char* base, const char* heartbeat, const char* os_version,
                       const char* arch, const char* app_version, std::string& out) {
    if (!base || !heartbeat || !os_version || !arch || !app_version) return false;
    struct Piece {
        const char* literal;
        const char* value;
    } pieces[] = {
        {"/latest/windows-version.txt?heartbeat=", heartbeat},
        {"&os=windows&osVersion=", os_version},
        {"&arch=", arch},
        {"&serviceManager=task-scheduler&appVersion=", app_version},
    };
    ByteBuffer path;
    bool ok = bytebuf_append_str(path, base);
    // After the first failure ok stays false and the remaining appends are skipped; out is
    // assigned only from a complete path.
    for (const Piece& p : pieces)
        ok = ok && bytebuf_append_str(path, p.literal) && http_percent_encode(path, p.value);
    if (ok) out.assign(reinterpret_cast<const char*>(path.data), path.length);
    bytebuf_free(path);
    return ok && !out.empty();
}

bool update_app_versions_find(const char* bytes, size_t length, const char* app_id,
                              std::string& out) {
    if (!bytes || !app_id) return false;
    size_t id_length = std::strlen(app_id);
    size_t i = 0;
    while (i < length) {
        size_t end = i;
        while (end < length && bytes[end] != '\r' && bytes[end] != '\n')
            end++;
        const char* line = bytes + i;
        size_t n = end - i;
        i = end + 1;
        // The length test comes first so that line[id_length] lies inside the line. For the id
        // "ab", "abc\t1.2.3" fails because its third character is no tab; the empty line between
        // CR and LF fails on length.
        if (n <= id_length || std::memcmp(line, app_id, id_length) != 0 || line[id_length] != '\t')
            continue;
        uint32_t numbers[3];
        const char* version = line + id_length + 1;
        size_t version_length = n - id_length - 1;
        if (!version_text_numbers(version, version_length, numbers)) continue;
        out.assign(version, version_length);
        return true;
    }
    return false;
}

std::string update_app_versions_line(const char* app_id, const std::string& version) {
    return std::string(app_id) + "\t" + version + "\n";
}

// The principal's id and the Context of the actions must be the same word, here User. Both
// inserted values are escaped, as & or < in them would break the XML.
std::string update_task_xml(const std::string& sid, const std::string& staged_host) {
    return std::string("<Task version=\"1.2\" xmlns=\"") + TASK_XML_NAMESPACE +
           "\"><Principals><Principal id=\"User\"><UserId>" + task_xml_escape(sid) +
           "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel>"
           "</Principal></Principals><Settings><MultipleInstancesPolicy>IgnoreNew"
           "</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false"
           "</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
           "<ExecutionTimeLimit>PT30M</ExecutionTimeLimit></Settings><Actions Context=\"User\">"
           "<Exec><Command>" +
           task_xml_escape(staged_host) +
           "</Command><Arguments>--apply-update</Arguments></Exec></Actions></Task>";
}

bool update_installer_version_matches(const char* latest, uint32_t ms, uint32_t ls) {
    uint32_t n[3];
    if (!latest || !version_text_numbers(latest, std::strlen(latest), n)) return false;
    // ms 0x00010002 with ls 0x00030000 matches 1.2.3; ls 0x00030001 does not.
    return n[0] == (ms >> 16) && n[1] == (ms & 0xFFFF) && n[2] == (ls >> 16) && (ls & 0xFFFF) == 0;
}

std::string update_result_text(bool ok, unsigned long installer_exit_code) {
    if (ok) return "Update installed successfully.";
    char text[256];
    std::snprintf(text, sizeof text,
                  "Update failed (installer exit code %lu). Try checking for updates again.",
                  installer_exit_code);
    return text;
}
