/*
 * Exercises two ways of reading JSON that share a cursor and end pointer. The scanner side
 * (json_skip_value, json_enter and the iterator) applies the strict grammar and moves the cursor
 * without building anything. The parser side builds a tree of ValueNode and is more lenient: it
 * accepts a trailing comma, drops nulls from arrays and objects, and repairs bad UTF-8 in string
 * values. The helpers below turn each call into one comparable result, and also check or expose
 * how far the cursor moved.
 */
#include "common/json_reader.h"
#include "common/qrwv.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// How many bytes json_skip_value takes at depth 0, or -1 when it fails.
long skipped(const std::string& text, int depth = 0) {
    const char* cursor = text.data();
    if (!json_skip_value(cursor, text.data() + text.size(), depth)) return -1;
    return cursor - text.data();
}

// The decoded string, or "<refused>".
std::string read_string(const std::string& text) {
    const char* cursor = text.data();
    char* out = nullptr;
    if (!json_read_string(cursor, text.data() + text.size(), &out)) return "<refused>";
    // Takes over the heap string at once; it is released at the return, after the std::string
    // result has been made from it.
    ValueText owned(out);
    EXPECT_EQ(cursor, text.data() + text.size());
    return out;
}

// A JSON null yields no tree, just as a failure does; the flag is what tells the two apart.
ValuePtr parse(const std::string& text, bool* is_null = nullptr) {
    const char* cursor = text.data();
    bool null_flag = false;
    ValuePtr tree(json_parse_value(cursor, text.data() + text.size(), 0, &null_flag));
    if (is_null) *is_null = null_flag;
    return tree;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// Uses the stored length, since string data may hold NUL bytes.
std::string data_of(const ValueNode* node) {
    return std::string(node->data.bytes, node->data.length);
}

} // namespace

TEST(JsonReader, CheckingGrammar) {
    struct Case {
        const char* text;
        long taken; // bytes json_skip_value takes; -1 when refused
    };
    const Case cases[] = {
        {"0", 1},
        {"-0", 2},
        {"0.5", 3},
        {"1e10", 4},
        {"1E+2", 4},
        {"-12.5e-3", 8},
        {"  \t\r\n7", 6},
        {".5", -1},
        {"1.", -1},
        {"1e", -1},
        {"1e+", -1},
        {"+1", -1},
        {"-", -1},
        {"01", 1}, // only the 0
        {"[01]", -1},
        {"true", 4},
        {"false", 5},
        {"null", 4},
        {"nul", -1},
        {"True", -1},
        {"truex", 4},
        {"\"\"", 2},
        {"\"a\\\"b\"", 6},
        {"\"\\/\\b\\f\\n\\r\\t\\\\\"", 16},
        {"\"\\u00e9\"", 8},
        {"\"\\u00g9\"", -1},
        {"\"\\u12\"", -1},
        {"\"\\x\"", -1},
        {"\"tab\there\"", -1},
        {"\"\xC3\xA9\"", 4},
        {"\"\xFF\"", 3}, // bytes 0x80 and above pass the scanner
        {"\"open", -1},
        {"\"\\", -1},
        {"[]", 2},
        {"[ 1 , [2] , {} ]", 16},
        {"[1,]", -1},
        {"[,1]", -1},
        {"[1 2]", -1},
        {"[1", -1},
        {"{}", 2},
        {"{ \"a\" : 1 , \"b\" : [] }", 22},
        {"{\"a\":1,}", -1},
        {"{\"a\" 1}", -1},
        {"{1:2}", -1},
        {"{\"a\":}", -1},
        {"", -1},
        {"   ", -1},
        {"x", -1},
    };
    // Success covers one value and not the whole text: "01" takes 1 byte and "truex" takes 4, so a
    // caller has to look at what follows. Inside "[01]" the leftover 1 is neither a comma nor a
    // bracket, and the array fails. Leading blanks count as taken, which is why the row with five
    // of them before the 7 gives 6.
    for (const Case& c : cases)
        EXPECT_EQ(skipped(c.text), c.taken) << c.text;
    // The depth passed in counts even for a plain number: 32 is the last value accepted.
    EXPECT_EQ(skipped("1", 32), 1);
    EXPECT_EQ(skipped("1", 33), -1);
}

TEST(JsonReader, StringDecoding) {
    struct Case {
        const char* text;
        std::string decoded;
    };
    const Case cases[] = {
        {"\"plain\"", "plain"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\xC3\xA9 unchanged\"", "\xC3\xA9 unchanged"},
        {"\"\\u0041\\u00e9\\u20AC\"", "A\xC3\xA9\xE2\x82\xAC"},
        {"\"\\ud83d\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
        {"\"\\uDE00\"", "<refused>"},         // lone low surrogate
        {"\"\\uD83D\"", "<refused>"},         // lone high surrogate
        {"\"\\uD83Dx\\uDE00\"", "<refused>"}, // not at once
        {"\"\\uD83D\\u0041\"", "<refused>"},  // not a low surrogate
        {"\"\\uD83D\\n\"", "<refused>"},
        {"\"\\u0000\"", "<refused>"},
        {"\"raw\ttab\"", "<refused>"},
        {"\"\\q\"", "<refused>"},
        {"no quote", "<refused>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_string(c.text), c.decoded) << c.text;
}

TEST(JsonReader, EnterAllowsThirtyTwoLevels) {
    // The outermost bracket counts as a level, so 32 nested arrays pass and 33 do not.
    for (int levels : {32, 33}) {
        std::string text = repeat("[", levels) + repeat("]", levels);
        const char* cursor = text.data();
        JsonIterator it;
        EXPECT_EQ(json_enter(it, cursor, text.data() + text.size(), '[', ']'), levels == 32)
            << levels;
    }
}

TEST(JsonReader, IteratorWalksMembersInOrder) {
    std::string text = " { \"name\" : \"quern\", \"list\": [1, \"two\", {\"x\": null}],"
                       " \"n\": 3 } tail";
    const char* cursor = text.data();
    const char* end = text.data() + text.size();
    JsonIterator it;
    // Entering checks the object up to its closing brace and moves the outer cursor past it before
    // a single member is read. The iterator then walks the inside with its own cur and end.
    ASSERT_TRUE(json_enter(it, cursor, end, '{', '}'));
    EXPECT_EQ(std::string(cursor), " tail");
    std::vector<std::string> keys, strings;
    int skipped_values = 0;
    // The body must consume each value itself, leaving it.cur just behind it, or the next
    // json_next would not find the comma or the end.
    while (json_next(it)) {
        ValueText key(json_read_key(it));
        ASSERT_TRUE(key);
        keys.emplace_back(key.get());
        JsonIterator inner;
        // Reading the key also takes the colon and the blanks around it, so cur already points at
        // the first byte of the value.
        if (*it.cur == '"') {
            char* value = nullptr;
            ASSERT_TRUE(json_read_string(it.cur, it.end, &value));
            // The temporary owner frees the value at the end of the statement, after the vector
            // has made its copy.
            strings.emplace_back(ValueText(value).get());
        } else if (json_enter(inner, it.cur, it.end, '[', ']')) {
            // Entering the inner array has already moved it.cur past that array, so this member
            // needs no further skip.
            while (json_next(inner)) {
                // Depth 2 stands for the object and the array around this value.
                ASSERT_TRUE(json_skip_value(inner.cur, inner.end, 2));
                skipped_values++;
            }
        } else {
            ASSERT_TRUE(json_skip_value(it.cur, it.end, 1));
            skipped_values++;
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "list", "n"}));
    EXPECT_EQ(strings, (std::vector<std::string>{"quern"}));
    // Three items of the list and the value of "n".
    EXPECT_EQ(skipped_values, 4);

    // The strict side refuses the trailing comma that json_parse_value accepts. A failed enter
    // leaves the cursor where it was, so the caller can try another kind of value at the same
    // place.
    const char* bad = "{\"a\":1,}";
    const char* at = bad;
    EXPECT_FALSE(json_enter(it, at, bad + 8, '{', '}'));
    EXPECT_EQ(at, bad);
    EXPECT_FALSE(json_enter(it, at, bad + 8, '[', ']'));
}

// Exactly four elements are wanted, and the text must end at the closing bracket: blanks in front
// are fine, a single one behind is not. An element that is not a string is still accepted and
// leaves a null slot.
TEST(JsonReader, StringArrayOfFour) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"[\"a\",\"b\",\"c\",\"d\"]", true},
        {"  [ \"a\" , 1 , {\"x\":[]} , \"d\" ]", true},
        {"[\"a\",\"b\",\"c\"]", false},
        {"[\"a\",\"b\",\"c\",\"d\",\"e\"]", false},
        {"[\"a\",\"b\",\"c\",\"d\"] ", false},
        {"[\"a\",\"b\",\"c\",\"d\"]x", false},
        {"[\"a\",\"b\",\"c\",\"\\u0000\"]", false},
        {"{\"a\":1}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        char* out[4];
        EXPECT_EQ(json_read_string_array4(c.text, std::strlen(c.text), out), c.accepted) << c.text;
        // The slots start uninitialised, so a refusal has to set them to null itself, even when a,
        // b and c were read before the fourth string failed.
        if (!c.accepted) {
            for (char* slot : out)
                EXPECT_EQ(slot, nullptr);
        } else {
            EXPECT_STREQ(out[0], "a");
            EXPECT_STREQ(out[3], "d");
        }
        // Freeing a null slot does nothing, so accepted and refused rows share this loop.
        for (char* slot : out)
            std::free(slot);
    }
    char* out[4];
    ASSERT_TRUE(json_read_string_array4("[\"a\",1,{},\"d\"]", 14, out));
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2], nullptr);
    for (char* slot : out)
        std::free(slot);
}

TEST(JsonReader, ParseValues) {
    ValuePtr array = parse("[1, null, 2]");
    ASSERT_TRUE(array);
    ASSERT_EQ(value_count(array.get()), 2u);
    // The null was dropped, which moves 2 from index 2 to index 1.
    EXPECT_EQ(value_array_at(array.get(), 1)->integer, 2);

    ValuePtr object = parse("{\"a\":1,}");
    ASSERT_TRUE(object);
    EXPECT_EQ(value_count(object.get()), 1u);
    // One comma before the closing bracket is allowed, but an empty place between two commas or a
    // lone comma is not.
    EXPECT_EQ(value_count(parse("[1,2,]").get()), 2u);
    EXPECT_FALSE(parse("[1,,2]"));
    EXPECT_FALSE(parse("{,}"));
    EXPECT_FALSE(parse("{\"a\" 1}"));
    EXPECT_FALSE(parse("[1 2]"));
    EXPECT_FALSE(parse("[1"));
    EXPECT_FALSE(parse(""));

    ValuePtr members = parse("{\"a\": 1, \"gone\": null, \"b\": true, \"a\": \"again\"}");
    ASSERT_TRUE(members);
    // Four members leave two. "gone" is null and is left out, and the second "a" replaces the
    // value of the first while keeping its place at the front.
    ASSERT_EQ(value_count(members.get()), 2u);
    EXPECT_EQ(std::string(members->object.members[0].key, 1), "a");
    EXPECT_EQ(data_of(members->object.members[0].value), "again");
    EXPECT_EQ(value_object_get(members.get(), "b")->flag, 1);

    // A member name must be valid UTF-8 even when its null value would be dropped; a string value
    // is repaired instead.
    EXPECT_FALSE(parse("{\"\xFF\": 1}"));
    EXPECT_FALSE(parse("{\"\xFF\": null}"));
    // The literal is split because a hex escape takes as many digits as follow, so the b would
    // become part of it.
    ValuePtr lossy = parse("[\"a\xFF"
                           "b\", \"\\u00e9\"]");
    ASSERT_TRUE(lossy);
    EXPECT_EQ(data_of(value_array_at(lossy.get(), 0)), "a\xEF\xBF\xBD"
                                                       "b");
    EXPECT_EQ(data_of(value_array_at(lossy.get(), 1)), "\xC3\xA9");

    bool is_null = false;
    EXPECT_FALSE(parse("  null", &is_null));
    EXPECT_TRUE(is_null);
    EXPECT_FALSE(parse("nul", &is_null));
    EXPECT_FALSE(is_null);
    std::string text = " null ,";
    const char* cursor = text.data();
    EXPECT_EQ(json_parse_value(cursor, text.data() + text.size(), 0, &is_null), nullptr);
    // One blank and four letters are taken; the blank and comma after them are left for the
    // caller.
    EXPECT_EQ(cursor, text.data() + 5);
}

// A number without fraction or exponent becomes an integer, and one beyond the 64-bit range is
// held at the nearest limit instead of turning into a double. Too large an exponent gives
// infinity.
TEST(JsonReader, Numbers) {
    struct Case {
        std::string text;
        ValueKind kind;
        int64_t integer;
        double number;
    };
    const Case cases[] = {
        {"0", ValueKind::Int, 0, 0},
        {"-0", ValueKind::Int, 0, 0},
        {"42", ValueKind::Int, 42, 0},
        {"1.0", ValueKind::Double, 0, 1.0},
        {"-2.5e3", ValueKind::Double, 0, -2500.0},
        {"1E2", ValueKind::Double, 0, 100.0},
        {"9223372036854775807", ValueKind::Int, INT64_MAX, 0},
        {"9223372036854775808", ValueKind::Int, INT64_MAX, 0},
        {"123456789012345678901234567890", ValueKind::Int, INT64_MAX, 0},
        {"-9223372036854775808", ValueKind::Int, INT64_MIN, 0},
        {"-9223372036854775809", ValueKind::Int, INT64_MIN, 0},
        {"1e400", ValueKind::Double, 0, HUGE_VAL},
        {"-1e400", ValueKind::Double, 0, -HUGE_VAL},
        {std::string(47, '7'), ValueKind::Int, INT64_MAX, 0},
    };
    for (const Case& c : cases) {
        ValuePtr node = parse(c.text);
        ASSERT_TRUE(node) << c.text;
        ASSERT_EQ(node->kind, c.kind) << c.text;
        if (c.kind == ValueKind::Int)
            EXPECT_EQ(node->integer, c.integer) << c.text;
        else
            EXPECT_EQ(node->number, c.number) << c.text;
    }
    // The limit is 47 characters for the whole number, sign and point included. "0." with 45
    // digits is just 47 and passes; with 46 digits it is refused.
    EXPECT_FALSE(parse(std::string(48, '7')));
    EXPECT_FALSE(parse("0." + std::string(46, '5')));
    EXPECT_TRUE(parse("0." + std::string(45, '5')));
    ValuePtr tiny = parse("1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->kind, ValueKind::Double);
    // Too small a number becomes zero and is not an error.
    EXPECT_EQ(tiny->number, 0.0);
}

TEST(JsonReader, ParseDepthLimit) {
    // 65 levels: 64 arrays around a number, or 65 empty arrays; one more fails.
    EXPECT_TRUE(parse(repeat("[", 64) + "1" + repeat("]", 64)));
    EXPECT_FALSE(parse(repeat("[", 65) + "1" + repeat("]", 65)));
    ValuePtr deepest = parse(repeat("[", 65) + repeat("]", 65));
    ASSERT_TRUE(deepest);
    EXPECT_FALSE(parse(repeat("[", 66) + repeat("]", 66)));
    EXPECT_FALSE(parse(repeat("{\"a\":", 65) + "1" + repeat("}", 65)));
    EXPECT_TRUE(parse(repeat("{\"a\":", 64) + "1" + repeat("}", 64)));
    // The deepest tree the parser makes must still be one that the encoder accepts.
    ByteBuffer doc;
    EXPECT_TRUE(qrwv_encode(deepest.get(), doc));
}

// Reading stops at the closing brace, so text behind the object is ignored. A valid value that is
// not an object gives null, as broken text does.
TEST(JsonReader, ParseObjectKeepsOnlyObjects) {
    const char* text = "{\"k\": [true, false, 1.5, \"s\"]} trailing garbage";
    ValuePtr object(json_parse_object(text, std::strlen(text)));
    ASSERT_TRUE(object);
    EXPECT_EQ(value_count(value_object_get(object.get(), "k")), 4u);
    EXPECT_EQ(json_parse_object("[1]", 3), nullptr);
    EXPECT_EQ(json_parse_object("null", 4), nullptr);
    EXPECT_EQ(json_parse_object("{", 1), nullptr);
}

TEST(JsonReader, LargeObjectsWithRepeatedNames) {
    std::string text = "{";
    // Each of 5000 names comes four times, and the text ends with a comma.
    for (int i = 0; i < 20000; i++)
        text += "\"m" + std::to_string(i % 5000) + "\":" + std::to_string(i) + ",";
    text += "}";
    ValuePtr object = parse(text);
    ASSERT_TRUE(object);
    ASSERT_EQ(value_count(object.get()), 5000u);
    EXPECT_EQ(std::string(object->object.members[3].key, 2), "m3");
    // "m3" is written for 3, 5003, 10003 and 15003; the last value wins, in the place of the
    // first.
    EXPECT_EQ(value_object_get(object.get(), "m3")->integer, 15003);
}

TEST(JsonReader, LossyStrings) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"valid \xC3\xA9", "valid \xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82\xAC\xED\xA0\x80", "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {"", ""},
    };
    // Each bad byte gets its own replacement mark (EF BF BD): the cut-off E2 82 gives two and the
    // encoded surrogate ED A0 80 gives three. Valid sequences next to them stay as they are.
    for (const Case& c : cases) {
        ValuePtr node(value_new_string_lossy(c.in.data(), c.in.size()));
        ASSERT_TRUE(node);
        EXPECT_EQ(node->kind, ValueKind::String);
        EXPECT_EQ(data_of(node.get()), c.out);
    }
}
