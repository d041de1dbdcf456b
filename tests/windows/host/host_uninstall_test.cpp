/*
 * Builds uninstall log headers in memory, seals each with a zlib CRC and checks how
 * uninstall_header_fix edits or refuses them. A case damages bytes after sealing, so the stored
 * CRC no longer fits. The remaining tests read values back out of the generated task XML and
 * compare dates made from file times, which count 100 ns units from 1601.
 */
#include "windows/host/host_uninstall.h"

#include "common/byte_buffer.h"
#include "windows/host/task_xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Covers the bytes before the CRC field, so every other field must be stored first.
uint32_t crc_of(const std::vector<uint8_t>& h) {
    return static_cast<uint32_t>(crc32(0L, h.data(), UNINSTALL_HEADER_CRC_AT));
}

std::vector<uint8_t> header(uint32_t flags) {
    std::vector<uint8_t> h(UNINSTALL_HEADER_SIZE, 0);
    // The copied lengths leave out the terminators; the zero fill of the vector ends each string.
    std::memcpy(h.data(), UNINSTALL_LOG_ID, std::strlen(UNINSTALL_LOG_ID));
    std::memcpy(h.data() + 64, "{QUERN-HAVEN}_is1", 17);
    std::memcpy(h.data() + 192, "Quern Haven", 11);
    bytebuf_store_u32(h.data() + 320, 0x30);
    bytebuf_store_u32(h.data() + 324, 1234);
    bytebuf_store_u32(h.data() + UNINSTALL_HEADER_FLAGS_AT, flags);
    bytebuf_store_u32(h.data() + UNINSTALL_HEADER_CRC_AT, crc_of(h));
    return h;
}

// 2026-12-19T11:00:00Z as a file time.
constexpr uint64_t kNow = (1797678000ull + 11644473600ull) * 10000000ull;

} // namespace

TEST(UninstallHeader, ClearsTheAdministratorFlagAndStoresTheNewCrc) {
    // 0x0B is binary 1011 and 0x0A is 1010: bit 0 is cleared while bits 1 and 3 must survive.
    std::vector<uint8_t> h = header(0x0000000B);
    ASSERT_EQ(uninstall_header_fix(h.data(), h.size()), UninstallHeader::changed);
    EXPECT_EQ(bytebuf_load_u32(h.data() + UNINSTALL_HEADER_FLAGS_AT), 0x0000000Au);
    EXPECT_EQ(bytebuf_load_u32(h.data() + UNINSTALL_HEADER_CRC_AT), crc_of(h));
    // A second pass over the fixed header must find nothing to do and leave the bytes alone.
    std::vector<uint8_t> again = h;
    EXPECT_EQ(uninstall_header_fix(again.data(), again.size()), UninstallHeader::unchanged);
    EXPECT_EQ(again, h);
}

TEST(UninstallHeader, RefusesAndLeavesBadHeadersAlone) {
    struct Case {
        const char* what;
        size_t at;     // byte changed, or SIZE_MAX for none
        size_t length; // bytes handed over
    } cases[] = {
        {"crc off by one bit", UNINSTALL_HEADER_CRC_AT, UNINSTALL_HEADER_SIZE},
        {"identifier changed", 3, UNINSTALL_HEADER_SIZE},
        {"identifier not ended by zero", std::strlen(UNINSTALL_LOG_ID), UNINSTALL_HEADER_SIZE},
        {"reserved byte changed", 400, UNINSTALL_HEADER_SIZE},
        {"short read", SIZE_MAX, UNINSTALL_HEADER_SIZE - 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> h = header(1);
        // The CRC is not made again after the flip. At the index just past the identifier, the
        // flip turns its ending zero into 1.
        if (c.at != SIZE_MAX) h[c.at] ^= 1;
        std::vector<uint8_t> before = h;
        EXPECT_EQ(uninstall_header_fix(h.data(), c.length), UninstallHeader::bad) << c.what;
        EXPECT_EQ(h, before) << c.what;
    }
    // With the flag already clear there is nothing to change, yet a wrong CRC must still give bad,
    // not unchanged.
    std::vector<uint8_t> plain = header(0);
    plain[UNINSTALL_HEADER_CRC_AT + 1] ^= 0x80;
    EXPECT_EQ(uninstall_header_fix(plain.data(), plain.size()), UninstallHeader::bad);
}

TEST(UninstallTask, TriggerWindowAndCommand) {
    // The angle brackets in the path force escaping; the element text read back must be the plain
    // path again.
    std::string xml = uninstall_task_xml("C:\\Program Files\\Quern <Haven>\\unins000.exe",
                                         "S-1-5-21-0-0-0-1000", kNow);
    std::string error, text;
    ASSERT_TRUE(task_xml_well_formed(xml, error)) << error;
    struct Want {
        const char* element;
        const char* text;
    } wants[] = {
        {"StartBoundary", "2026-12-19T11:00:05Z"},
        {"EndBoundary", "2026-12-19T11:05:00Z"},
        {"DeleteExpiredTaskAfter", "PT1H"},
        {"StartWhenAvailable", "true"},
        {"UserId", "S-1-5-21-0-0-0-1000"},
        {"Command", "C:\\Program Files\\Quern <Haven>\\unins000.exe"},
        {"Arguments", "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART"},
    };
    for (const Want& w : wants) {
        ASSERT_TRUE(task_xml_element_text(xml, w.element, text)) << w.element;
        EXPECT_EQ(text, w.text) << w.element;
    }
    // A time beyond the range of dates yields an empty string instead of XML.
    EXPECT_EQ(uninstall_task_xml("u.exe", "S", UINT64_MAX), "");
}

TEST(UninstallTask, UtcTextOfCalendarEdges) {
    // 2000 is a leap year and 2100 is not, so the third case is the last second of that February.
    struct Case {
        uint64_t unix_seconds;
        const char* want;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {4107542399ull, "2100-02-28T23:59:59Z"},
        {253402300799ull, "9999-12-31T23:59:59Z"},
    };
    std::string out;
    for (const Case& c : cases) {
        ASSERT_TRUE(uninstall_utc_text((c.unix_seconds + 11644473600ull) * 10000000ull, out));
        EXPECT_EQ(out, c.want);
    }
    ASSERT_TRUE(uninstall_utc_text(0, out));
    EXPECT_EQ(out, "1601-01-01T00:00:00Z");
    // One second past the last case would need a five-digit year, which is refused.
    EXPECT_FALSE(uninstall_utc_text((253402300800ull + 11644473600ull) * 10000000ull, out));
}
