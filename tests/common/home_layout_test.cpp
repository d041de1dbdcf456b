/*
 * Checks the binary home layout record and the conversion of its older JSON form. The helpers
 * build records byte by byte, independently of the library's writer, and the tests then compare
 * whole records or damage a good one. A record is an 8-byte magic, an 8-byte revision and four
 * counted sections: pins, order, groups and names. An old record shares the 16-byte head but
 * carries JSON text after it, so a conversion is checked by building the record that should come
 * out.
 */
#include "common/home_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shifts put the lowest byte first whatever the byte order of the machine running the test.
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The prefix counts bytes, so a string with a NUL inside is written whole.
void put_str(std::string& out, const std::string& s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

// Vectors of pairs keep entries in the order given, which matters because records are compared
// byte for byte.
struct Sections {
    std::vector<std::pair<std::string, std::vector<std::string>>> pins, order;
    std::vector<std::string> groups;
    std::vector<std::pair<std::string, std::string>> names;
};

// An empty record takes 8 + 8 bytes for the head and 4 bytes for each of four zero counts, 32 in
// all. The magic must have at least 8 characters, since exactly 8 are copied.
std::string record(uint64_t revision, const Sections& s, const char* magic = "QHLAY002") {
    std::string out(magic, 8);
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<char>((revision >> (8 * i)) & 0xFF));
    // Pins and order have the same shape: a count, then for each key its text, an item count and
    // the items.
    for (const auto* lists : {&s.pins, &s.order}) {
        put_u32(out, static_cast<uint32_t>(lists->size()));
        for (const auto& [key, items] : *lists) {
            put_str(out, key);
            put_u32(out, static_cast<uint32_t>(items.size()));
            for (const auto& item : items)
                put_str(out, item);
        }
    }
    put_u32(out, static_cast<uint32_t>(s.groups.size()));
    for (const auto& g : s.groups)
        put_str(out, g);
    put_u32(out, static_cast<uint32_t>(s.names.size()));
    for (const auto& [k, v] : s.names) {
        put_str(out, k);
        put_str(out, v);
    }
    return out;
}

bool valid(const std::string& bytes, LayoutNames* names = nullptr) {
    return layout_validate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), names);
}

// The JSON has no length prefix; it runs to the end of the record.
std::string old_record(uint64_t revision, const std::string& json) {
    std::string out("QHLAY001", 8);
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<char>((revision >> (8 * i)) & 0xFF));
    return out + json;
}

// The buffer is copied out after a failure too, which lets the refusal test see that nothing was
// left in it.
bool convert(const std::string& old, std::string& out) {
    ByteBuffer buffer;
    bool ok = layout_convert_old(reinterpret_cast<const uint8_t*>(old.data()), old.size(), buffer);
    out.assign(buffer.c_str(), buffer.length);
    return ok;
}

} // namespace

TEST(HomeLayout, EmptyRecordIsThirtyTwoBytesAndValid) {
    ByteBuffer empty;
    ASSERT_TRUE(layout_empty_record(empty));
    std::string bytes(empty.c_str(), empty.length);
    EXPECT_EQ(bytes, record(0, {}));
    EXPECT_EQ(bytes.size(), 32u);
    EXPECT_TRUE(valid(bytes));
}

TEST(HomeLayout, ValidateRefusesBadRecords) {
    Sections s;
    s.pins = {{"area", {"4:host4:user3:svc4:main"}}};
    s.groups = {"Work"};
    std::string good = record(7, s);
    ASSERT_TRUE(valid(good));
    // Padded to exactly one byte over the size limit.
    std::string big = good + std::string(LAYOUT_RECORD_MAX + 1 - good.size(), 'x');
    Sections nul;
    // The explicit length keeps the NUL and the b; without it the string would end after the a.
    nul.groups = {std::string("a\0b", 3)};
    Sections bad_utf8;
    // C0 80 is a two-byte spelling of NUL, which strict UTF-8 forbids.
    bad_utf8.groups = {"\xC0\x80"};
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"31 bytes", record(0, {}).substr(0, 31)},
        {"262145 bytes", big},
        {"string with NUL", record(0, nul)},
        {"overlong UTF-8", record(0, bad_utf8)},
        {"byte after names", good + "x"},
        {"old magic", record(0, {}, "QHLAY001")},
        {"section cut short", good.substr(0, good.size() - 1)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(valid(c.bytes)) << c.what;
    // The head fills bytes 0 to 15, so byte 16 is the low byte of the pins count. Setting it to FF
    // claims 255 keys with 12 bytes left.
    std::string huge_count = record(0, {});
    huge_count[16] = '\xFF'; // a count of pins far beyond the data
    EXPECT_FALSE(valid(huge_count));
}

TEST(HomeLayout, NamesLeaveOutEmptyDisplayNames) {
    Sections s;
    // An empty display name is legal in the record, yet its entry is not handed out in the names
    // list.
    s.names = {{"4:host4:user1:a1:b", "Alpha"}, {"4:host4:user1:c1:d", ""}};
    LayoutNames names;
    ASSERT_TRUE(valid(record(3, s), &names));
    ASSERT_EQ(names.count, 1u);
    EXPECT_EQ(names.keys[0], "4:host4:user1:a1:b");
    EXPECT_EQ(names.values[0], "Alpha");
    layout_names_free(names);
    EXPECT_EQ(names.count, 0u);
    EXPECT_TRUE(names.keys.empty());
}

// A JSON array of four strings turns into length-prefixed parts joined together. Lengths are in
// bytes, so "fé" becomes 3:fé. For a container, the fourth string is itself JSON: its strings are
// added as further parts and the closing number is dropped.
TEST(HomeLayout, ItemKeyConversion) {
    struct Case {
        const char* old_key;
        const char* expected;
    } cases[] = {
        {R"(["host","user","svc","main"])", "4:host4:user3:svc4:main"},
        {R"( ["host", "system", "org.x", "f\u00e9"])", "4:host6:system5:org.x3:f\xC3\xA9"},
        {R"(["container","c1","app","[\"a\",\"bb\",\"\",7]"])", "9:container2:c13:app1:a2:bb0:"},
        {R"(["container","c1","app","[\"a\",\"b\",3,4]"])",
         R"(["container","c1","app","[\"a\",\"b\",3,4]"])"},
        {R"(["host","user","svc"])", R"(["host","user","svc"])"},
        {R"(["host","user","svc",1])", R"(["host","user","svc",1])"},
        {R"(["other","a","b","c"])", R"(["other","a","b","c"])"},
        {"4:host4:user3:svc4:main", "4:host4:user3:svc4:main"},
        {"", ""},
    };
    // A key of another shape comes back unchanged, and so does one already converted, so
    // converting again does no harm.
    for (const Case& c : cases)
        EXPECT_EQ(layout_convert_item_key(c.old_key), c.expected);
}

TEST(HomeLayout, ConvertsOldRecordWithEverySection) {
    // Covers blanks around the object, an unknown member that is skipped, an empty list that is
    // kept, and old item keys both as list items and as member names.
    std::string json = R"( {"pins": {"home": ["[\"host\",\"user\",\"svc\",\"main\"]"]},
        "extra": [1, {"deep": null}],
        "order": {"home": ["x", "4:host4:user1:a1:b"], "empty": []},
        "groups": ["Work", "Play"],
        "names": {"[\"host\",\"user\",\"svc\",\"main\"]": "Main", "x": ""}} )";
    std::string converted;
    ASSERT_TRUE(convert(old_record(41, json), converted));
    Sections s;
    s.pins = {{"home", {"4:host4:user3:svc4:main"}}};
    s.order = {{"home", {"x", "4:host4:user1:a1:b"}}, {"empty", {}}};
    s.groups = {"Work", "Play"};
    s.names = {{"4:host4:user3:svc4:main", "Main"}, {"x", ""}};
    EXPECT_EQ(converted, record(41, s));
}

TEST(HomeLayout, ConversionRepeatedAndMissingSections) {
    std::string converted;
    // A repeated section replaces the earlier one; the groups are b and c, without a.
    ASSERT_TRUE(convert(old_record(2, R"({"groups":["a"],"groups":["b","c"]})"), converted));
    Sections s;
    s.groups = {"b", "c"};
    EXPECT_EQ(converted, record(2, s));
    // Missing sections become zero counts, so an empty object converts to the 32-byte empty
    // record.
    ASSERT_TRUE(convert(old_record(0, "{}"), converted));
    EXPECT_EQ(converted, record(0, {}));
}

TEST(HomeLayout, ConversionRefusals) {
    std::string out;
    const char* refused[] = {
        "",                               // 16 bytes: below the minimum
        "[]",                             // not an object
        R"({"pins": []})",                // pins must be an object
        R"({"pins": {"a": [1]}})",        // item keys must be strings
        R"({"groups": {"a": "b"}})",      // groups must be an array
        R"({"names": {"a": 1}})",         // display names must be strings
        R"({"names": {"a": "b"}} x)",     // text after the object
        R"({"pins": {"a": ["\u0000"]}})", // a NUL item key
        R"({"extra": [1,)",               // broken JSON in a skipped member
        "{\"groups\": [\"\xC0\x80\"]}",   // not strictly valid UTF-8
    };
    for (const char* json : refused) {
        EXPECT_FALSE(convert(old_record(0, json), out)) << json;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(convert(record(0, {}), out)); // already the current record
    // Blanks after the object are legal JSON, so size is the sole reason for this refusal.
    std::string too_big = old_record(0, "{}" + std::string(LAYOUT_RECORD_MAX, ' '));
    EXPECT_FALSE(convert(too_big, out));
}

TEST(HomeLayout, AppendStringRefusesFourGigabytes) {
    ByteBuffer buffer;
    // One byte stands behind the pointer while the length claims 4294967296. That length does not
    // fit the 32-bit prefix and has to be refused before the text is read.
    static const char byte = 'x';
    EXPECT_FALSE(layout_append_string(buffer, &byte, 1ull << 32));
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_TRUE(layout_append_string(buffer, "", 0));
    EXPECT_EQ(buffer.length, 4u);
}
