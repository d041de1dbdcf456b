/*
 * Builds small trees with the value functions and checks them through the getters and through the
 * raw node fields, so that member order, capacity and separate copies are tested as well as the
 * answers. A root sits in a ValuePtr, which frees it when the test ends, while child nodes are
 * passed raw to a set or push that takes them over. No test leaves state for another, so they can
 * run in any order. The last tests read real files in a temporary folder and are left out on
 * Windows because they use POSIX calls.
 */
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "tests/common/temp_folder.h"
#include "tests/common/value_nodes.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Uses the stored length, not a terminator, so a key with a zero byte in it would be compared
// whole. The index is not checked here and must be below the member count.
std::string key_at(const ValueNode* object, uint64_t i) {
    const ValueMember& m = object->object.members[i];
    return std::string(m.key, m.key_length);
}

// Numbers are not padded: 1 gives "k1" and 10 gives "k10", so some keys are prefixes of others and
// a lookup that ignored the length would be caught.
std::string numbered(const char* prefix, int i) {
    std::string name(prefix);
    name += std::to_string(i);
    return name;
}

// Only for String and Bytes nodes, whose content is in the data field. Zero bytes inside the
// content are kept.
std::string string_of(const ValueNode* node) {
    return std::string(node->data.bytes, node->data.length);
}

} // namespace

// The table pairs the first and last values of the valid ranges with their nearest invalid
// neighbours, for example U+10FFFF as valid and the sequence just above it as invalid.
TEST(ValueTree, StrictUtf8) {
    struct Case {
        // A std::string and not a char pointer, because the zero byte case needs its length of 1.
        // Built from the bare literal it would be an empty string.
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {std::string("\0", 1), true},
        {"plain ascii", true},
        {"\xC3\xA9", true},          // é
        {"\xE2\x82\xAC", true},      // €
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xED\x9F\xBF", true},      // U+D7FF
        {"\xC0\x80", false},         // overlong NUL
        {"\xC1\xBF", false},         // overlong
        {"\xE0\x9F\xBF", false},     // three bytes below U+0800
        {"\xF0\x8F\xBF\xBF", false}, // four bytes below U+10000
        {"\xED\xA0\x80", false},     // surrogate
        {"\xED\xBF\xBF", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false}, // lead byte out of range
        {"\x80", false},             // lone continuation
        {"\xC3", false},             // missing continuation
        {"\xE2\x82", false},         // truncated
        {"\xE2\x28\xA1", false},     // bad continuation
        {"\xFF", false},
    };
    // The failure message gives the length and the first byte, since invalid bytes would not print
    // readably. The cast to unsigned char stops a byte such as 0xC0 from being printed
    // sign-extended, and the int 0 in the conditional makes it print as a number.
    for (const Case& c : cases)
        EXPECT_EQ(str_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid)
            << "bytes of length " << c.bytes.size() << " starting " << std::hex
            << (c.bytes.empty() ? 0 : (unsigned char)c.bytes[0]);
}

// The check takes runs of ASCII in blocks: a bad or good sequence at any position of, or
// right after, a long ASCII run must still be found.
TEST(ValueTree, StrictUtf8InsideLongAsciiRuns) {
    // Positions 0 to 79 put the sequence at every offset of a block of up to 64 bytes, and also
    // behind at least one whole block.
    for (size_t at = 0; at < 80; at++) {
        // Each of these is invalid whatever follows. The two bytes E2 82 fail in both forms below:
        // with 'b' after them the third byte is no continuation, and at the end of the text it is
        // absent.
        for (const char* inner : {"\xC0\x80", "\xED\xA0\x80", "\x80", "\xFF", "\xE2\x82"}) {
            std::string bytes = std::string(at, 'a') + inner + std::string(70, 'b');
            EXPECT_FALSE(str_utf8_valid(bytes.data(), bytes.size())) << at;
            std::string tail = std::string(at, 'a') + inner; // cut at the very end
            EXPECT_FALSE(str_utf8_valid(tail.data(), tail.size())) << at;
        }
        // The valid counterpart, so that a check which refused everything after a long run would
        // fail here. The four bytes cross a block boundary at some positions, for instance at 14
        // with blocks of 16.
        std::string good = std::string(at, 'a') + "\xF0\x9F\x98\x80" + std::string(at, 'c');
        EXPECT_TRUE(str_utf8_valid(good.data(), good.size())) << at;
    }
}

TEST(ValueTree, DataConstructorsCopyAndRefuse) {
    // The same byte 0xFF is accepted further down in a Bytes node: only String content has to be
    // UTF-8.
    EXPECT_EQ(value_new_data(ValueKind::String, "\xFF", 1), nullptr);
    // A null pointer is refused because the length is 3. With length 0 it is a valid way to make
    // an empty string, as the end of this test shows.
    EXPECT_EQ(value_new_data(ValueKind::String, nullptr, 3), nullptr);
    EXPECT_EQ(value_new_data(ValueKind::Int, "x", 1), nullptr);
    EXPECT_EQ(value_new(static_cast<ValueKind>(1)), nullptr);
    EXPECT_EQ(value_new(static_cast<ValueKind>(10)), nullptr);

    // The length of 2 is given explicitly, so the zero is content and must survive the copy.
    ValuePtr bytes(value_new_data(ValueKind::Bytes, "\xFF\x00", 2));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(string_of(bytes.get()), std::string("\xFF\x00", 2));
    ValuePtr empty(value_new_data(ValueKind::String, nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data.length, 0u);
    // Even an empty node has a readable pointer, so callers can hand bytes and length on without a
    // null check.
    EXPECT_NE(empty->data.bytes, nullptr);
}

TEST(ValueTree, SetSameKeyTwiceKeepsFirstPositionAndSecondValue) {
    ValuePtr object(value_new_object());
    ASSERT_TRUE(value_object_set_int(object.get(), "a", 1));
    ASSERT_TRUE(value_object_set_int(object.get(), "b", 2));
    // The new value also has another kind than the old one: the whole node is replaced, not just
    // its number. The key keeps its place in front of "b".
    ASSERT_TRUE(value_object_set(object.get(), "a", text("second")));
    ASSERT_EQ(value_count(object.get()), 2u);
    EXPECT_EQ(key_at(object.get(), 0), "a");
    EXPECT_EQ(string_of(object->object.members[0].value), "second");
    EXPECT_EQ(value_object_get(object.get(), "b")->integer, 2);
}

TEST(ValueTree, RefusedMembersMarkTheObjectIncomplete) {
    ValuePtr object(value_new_object());
    ASSERT_TRUE(value_object_set_int(object.get(), "kept", 5));
    // The key is not UTF-8. The object keeps its earlier members and can still be read, but the
    // flag records that something meant for it is absent.
    EXPECT_FALSE(value_object_set_n(object.get(), "\xFF", 1, value_new_int(1)));
    EXPECT_TRUE(object->incomplete);
    EXPECT_EQ(value_object_get(object.get(), "kept")->integer, 5);
    EXPECT_FALSE(value_object_set(object.get(), nullptr, value_new_int(1)));
    EXPECT_FALSE(value_object_set(object.get(), "null value", nullptr));
    EXPECT_EQ(value_count(object.get()), 1u);

    ByteBuffer out;
    // Encoding and cloning both refuse a root that is marked incomplete, so a tree with a lost
    // member cannot be stored or passed on as if it were whole.
    EXPECT_FALSE(qrwv_encode(object.get(), out));
    EXPECT_EQ(value_clone(object.get()), nullptr);

    // Not an object: the value is freed (the leak checker watches) and nothing is marked.
    ValuePtr array(value_new_array());
    EXPECT_FALSE(value_object_set(array.get(), "a", value_new_int(1)));
    EXPECT_FALSE(array->incomplete);
    EXPECT_FALSE(value_object_set(nullptr, "a", value_new_int(1)));
}

TEST(ValueTree, ArrayPushAndClone) {
    ValuePtr array(value_new_array());
    ASSERT_TRUE(value_array_push(array.get(), value_new_int(1)));
    EXPECT_FALSE(value_array_push(nullptr, value_new_int(2)));
    ValuePtr object(value_new_object());
    EXPECT_FALSE(value_array_push(object.get(), value_new_int(2)));
    EXPECT_EQ(value_array_at(array.get(), 0)->integer, 1);
    EXPECT_EQ(value_array_at(array.get(), 1), nullptr);
    EXPECT_EQ(value_array_at(object.get(), 0), nullptr);

    ValuePtr copy(value_clone(array.get()));
    ASSERT_TRUE(copy);
    // Different item addresses show that the clone is deep and shares no nodes with the source, so
    // either one can be freed first.
    EXPECT_NE(copy->array.items[0], array->array.items[0]);

    // A null item is how a failed allocation reaches the array. Nothing is added, the count stays
    // 1, and the array is marked.
    EXPECT_FALSE(value_array_push(array.get(), nullptr));
    EXPECT_TRUE(array->incomplete);
    EXPECT_EQ(value_clone(array.get()), nullptr);
    EXPECT_EQ(value_count(array.get()), 1u);

    // An incomplete child leaves the copy of its parent incomplete.
    ValuePtr parent(value_new_array());
    value_array_push(parent.get(), value_new_int(0));
    // release() hands the marked array over to the parent, which frees it from then on. The
    // variable array is empty after this line and must not be used.
    value_array_push(parent.get(), array.release());
    // Unlike an incomplete root, which gives nullptr, an incomplete child is left out and the copy
    // is marked instead. Of the two items only the integer 0 arrives, so the count is 1.
    ValuePtr partial(value_clone(parent.get()));
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->incomplete);
    EXPECT_EQ(value_count(partial.get()), 1u);
}

TEST(ValueTree, CapacityGrowsFromFourByDoubling) {
    ValuePtr object(value_new_object());
    ValuePtr array(value_new_array());
    // Nothing is reserved for an empty container. The first insertion makes room for 4 and the
    // fifth doubles that to 8, in objects and arrays alike.
    EXPECT_EQ(object->object.capacity, 0u);
    for (int i = 0; i < 4; i++) {
        value_object_set_int(object.get(), std::to_string(i).c_str(), i);
        value_array_push(array.get(), value_new_int(i));
    }
    EXPECT_EQ(object->object.capacity, 4u);
    EXPECT_EQ(array->array.capacity, 4u);
    value_object_set_int(object.get(), "4", 4);
    value_array_push(array.get(), value_new_int(4));
    EXPECT_EQ(object->object.capacity, 8u);
    EXPECT_EQ(array->array.capacity, 8u);
}

TEST(ValueTree, StringGetters) {
    ValuePtr object(value_new_object());
    // The explicit length of 3 keeps the zero byte. Such text cannot be returned as a C string
    // without being cut to "a", so the getter gives nullptr.
    value_object_set(object.get(), "nul", text(std::string("a\0b", 3)));
    value_object_set(object.get(), "padded", text(" \t value here \r\n"));
    value_object_set(object.get(), "blank", text("   "));
    value_object_set(object.get(), "bytes", value_new_data(ValueKind::Bytes, "x", 1));
    EXPECT_EQ(value_object_get_string(object.get(), "nul"), nullptr);
    EXPECT_EQ(value_object_get_string(object.get(), "bytes"), nullptr);
    EXPECT_EQ(value_object_get_string(object.get(), "missing"), nullptr);
    EXPECT_EQ(value_object_get_string(nullptr, "padded"), nullptr);
    EXPECT_EQ(value_object_get(object.get(), nullptr), nullptr);
    // The getters return new text that the caller owns, and ValueText frees it. The plain getter
    // keeps the surrounding whitespace that the trimmed one removes.
    ValueText padded(value_object_get_string(object.get(), "padded"));
    EXPECT_STREQ(padded.get(), " \t value here \r\n");
    ValueText trimmed(value_object_get_trimmed(object.get(), "padded"));
    EXPECT_STREQ(trimmed.get(), "value here");
    // Text made only of blanks trims to an empty string and not to nullptr, so it can be told from
    // a member that is absent or not a string.
    ValueText blank(value_object_get_trimmed(object.get(), "blank"));
    EXPECT_STREQ(blank.get(), "");
    ValueText dup(value_string_dup(value_object_get(object.get(), "padded")));
    EXPECT_STREQ(dup.get(), padded.get());
}

// The getter answers 0 for anything that is not a whole number from 0 to 4294967295, so a caller
// cannot tell a stored 0 from an unusable value. 7.5 gives 0 and is not cut to 7, and 2^32 gives 0
// and is not wrapped or clamped.
TEST(ValueTree, U32Getter) {
    ValuePtr object(value_new_object());
    struct Case {
        const char* key;
        ValueNode* value;
        uint32_t expected;
    };
    const Case cases[] = {
        {"int 7", value_new_int(7), 7},
        {"double 7", real(7.0), 7},
        {"double 7.5", real(7.5), 0},
        {"int -1", value_new_int(-1), 0},
        {"int 2^32", value_new_int(4294967296ll), 0},
        {"int max", value_new_int(4294967295ll), 4294967295u},
        {"double max", real(4294967295.0), 4294967295u},
        {"double 2^32", real(4294967296.0), 0},
        {"double -0.5", real(-0.5), 0},
        {"nan", real(std::nan("")), 0},
        {"string", text("7"), 0},
    };
    // All nodes were made with the table, and here they pass to the object, which frees them. The
    // second loop therefore goes by key and leaves the value pointers alone.
    for (const Case& c : cases)
        value_object_set(object.get(), c.key, c.value);
    for (const Case& c : cases)
        EXPECT_EQ(value_object_get_u32(object.get(), c.key), c.expected) << c.key;
    EXPECT_EQ(value_object_get_u32(object.get(), "missing"), 0u);
}

TEST(ValueTree, RemoveMovesLaterMembersDown) {
    ValuePtr object(value_new_object());
    for (const char* key : {"a", "b", "c"})
        value_object_set_int(object.get(), key, 1);
    EXPECT_TRUE(value_object_remove(object.get(), "a"));
    // A second removal of the same key finds nothing and reports false, with the other members
    // untouched.
    EXPECT_FALSE(value_object_remove(object.get(), "a"));
    ASSERT_EQ(value_count(object.get()), 2u);
    EXPECT_EQ(key_at(object.get(), 0), "b");
    EXPECT_EQ(key_at(object.get(), 1), "c");
}

// Large objects use a hash index: lookups, replacements and removals must agree with the
// member order exactly as for small objects.
TEST(ValueTree, LargeObjectsKeepLookupsAndOrder) {
    ValuePtr object(value_new_object());
    const int n = 3000;
    // The empty key is valid. As the first member it holds position 0, which is why the position
    // count below begins at 1.
    ASSERT_TRUE(value_object_set_n(object.get(), "", 0, value_new_int(-1)));
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(value_object_set_int(object.get(), numbered("k", i).c_str(), i));
    // Multiples of 7 are replaced by their negatives in place, which must move no member.
    for (int i = 0; i < n; i += 7)
        ASSERT_TRUE(value_object_set_int(object.get(), numbered("k", i).c_str(), -i));
    // Removes 1, 4, 7 and so on, 1000 of the 3000 keys. Some, such as k7, were replaced just
    // before. With the empty key 2001 members remain.
    for (int i = 1; i < n; i += 3)
        ASSERT_TRUE(value_object_remove(object.get(), numbered("k", i).c_str()));
    EXPECT_EQ(value_object_find(object.get(), "", 0)->value->integer, -1);
    uint64_t position = 1;
    for (int i = 0; i < n; i++) {
        std::string key = numbered("k", i);
        const ValueMember* member = value_object_find(object.get(), key.data(), key.size());
        if (i % 3 == 1) {
            EXPECT_EQ(member, nullptr) << key;
            continue;
        }
        ASSERT_NE(member, nullptr) << key;
        // For example 14 leaves remainder 2 when divided by 3, so it was kept, and as a multiple
        // of 7 it now holds -14.
        EXPECT_EQ(member->value->integer, i % 7 == 0 ? -i : i);
        // Compares addresses: the lookup must return the very member at the expected place in the
        // array, so an index left stale by the removals would show up here.
        EXPECT_EQ(member, &object->object.members[position++]);
    }
    EXPECT_EQ(value_count(object.get()), position);
    // Prefixes of existing keys are other keys.
    EXPECT_EQ(value_object_find(object.get(), "k1", 1), nullptr);
    ValuePtr copy(value_clone(object.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(value_count(copy.get()), position);
    EXPECT_EQ(value_object_get(copy.get(), "k2999")->integer, 2999);
}

// Trees made by the decoder keep their arrays and keys inside their nodes' allocations; growing,
// replacing, removing and freeing them must work as for trees built member by member.
TEST(ValueTree, SizedContainersGrowAndReleaseLikeOthers) {
    // Room is asked for 5 members and 12 bytes of keys. The capacity is rounded up to 8, the next
    // step of the doubling from 4, and k0 to k4 use 10 of the key bytes.
    ValuePtr object(value_new_sized(ValueKind::Object, 5, 12));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->object.capacity, 8u);
    for (int i = 0; i < 5; i++) {
        std::string key = numbered("k", i);
        // The lookup confirms that the key is absent before it is appended, so the object never
        // gets the same key twice.
        ASSERT_EQ(value_object_find(object.get(), key.data(), key.size()), nullptr);
        ASSERT_TRUE(
            value_object_append_unique(object.get(), key.data(), key.size(), value_new_int(i)));
    }
    EXPECT_FALSE(value_object_append_unique(object.get(), "\xFF", 1, value_new_int(0)));
    EXPECT_TRUE(object->incomplete);
    // The flag is cleared by hand because the refused key above was deliberate, and value_clone at
    // the end would return nullptr for a marked object.
    object->incomplete = false;
    for (int i = 5; i < 40; i++) // past the key block and the inline members: both move out
        ASSERT_TRUE(value_object_set_int(object.get(), numbered("k", i).c_str(), i));
    ASSERT_TRUE(value_object_set_int(object.get(), "k2", -2));
    ASSERT_TRUE(value_object_remove(object.get(), "k0"));
    ASSERT_TRUE(value_object_remove(object.get(), "k30"));
    // 40 keys less k0 and k30. k0 lay in the original key block and k30 was added after the move,
    // so both kinds of storage are removed from.
    EXPECT_EQ(value_count(object.get()), 38u);
    EXPECT_EQ(key_at(object.get(), 0), "k1");
    EXPECT_EQ(value_object_get(object.get(), "k2")->integer, -2);
    EXPECT_EQ(value_object_get(object.get(), "k39")->integer, 39);
    EXPECT_EQ(value_object_get(object.get(), "k4")->integer, 4);
    ValuePtr copy(value_clone(object.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(value_count(copy.get()), 38u);

    ValuePtr array(value_new_sized(ValueKind::Array, 2, 0));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->array.capacity, 4u);
    for (int i = 0; i < 9; i++)
        ASSERT_TRUE(value_array_push(array.get(), value_new_int(i)));
    // Room for 2 becomes a capacity of 4, and nine pushes double it twice, to 8 and then 16.
    EXPECT_EQ(array->array.capacity, 16u);
    EXPECT_EQ(value_array_at(array.get(), 8)->integer, 8);
    ValuePtr empty(value_new_sized(ValueKind::Array, 0, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->array.capacity, 0u);
    EXPECT_EQ(value_new_sized(ValueKind::String, 1, 0), nullptr);
}

TEST(ValueTree, ObjectArrays) {
    ValuePtr array(value_new_array());
    // An empty array counts as an array of objects, since no item contradicts it.
    EXPECT_TRUE(value_is_object_array(array.get()));
    for (int i = 0; i < 128; i++) {
        ValueNode* item = value_new_object();
        value_object_set(item, "name", text(numbered("n", i)));
        value_array_push(array.get(), item);
    }
    EXPECT_TRUE(value_is_object_array(array.get()));
    // Returns the item inside the array and not a copy, so the result is only valid as long as the
    // array is.
    EXPECT_EQ(value_array_find_by_string(array.get(), "name", "n77"), array->array.items[77]);
    // "n" is a prefix of all 128 names but equal to none: the whole string has to match.
    EXPECT_EQ(value_array_find_by_string(array.get(), "name", "n"), nullptr);
    EXPECT_EQ(value_array_find_by_string(array.get(), "name", nullptr), nullptr);
    EXPECT_EQ(value_array_find_by_string(nullptr, "name", "n1"), nullptr);
    value_array_push(array.get(), value_new_object());
    EXPECT_FALSE(value_is_object_array(array.get()));

    ValuePtr mixed(value_new_array());
    value_array_push(mixed.get(), value_new_int(1));
    EXPECT_FALSE(value_is_object_array(mixed.get()));
    EXPECT_FALSE(value_is_object_array(nullptr));
}

TEST(ValueTree, ContainerDocuments) {
    ValuePtr configuration(container_configuration_empty());
    ASSERT_TRUE(configuration);
    // The order matters as well as the names, because members keep the order in which they were
    // added.
    const char* names[] = {"mounts", "environment", "publishedPorts", "persistentData"};
    ASSERT_EQ(value_count(configuration.get()), 4u);
    for (uint64_t i = 0; i < 4; i++) {
        EXPECT_EQ(key_at(configuration.get(), i), names[i]);
        EXPECT_EQ(configuration->object.members[i].value->kind, ValueKind::Array);
    }

    ValuePtr entry(value_new_object());
    // An entry without the member counts as declared. Once the member is present only a Bool true
    // will do, so the integer 1 at the end of these checks gives false.
    EXPECT_TRUE(value_is_declared(entry.get()));
    value_object_set_bool(entry.get(), "isDeclared", false);
    EXPECT_FALSE(value_is_declared(entry.get()));
    value_object_set_bool(entry.get(), "isDeclared", true);
    EXPECT_TRUE(value_is_declared(entry.get()));
    value_object_set_int(entry.get(), "isDeclared", 1);
    EXPECT_FALSE(value_is_declared(entry.get()));

    ValuePtr source(value_new_object());
    value_object_set(source.get(), "networkMode", text("host"));
    value_object_set_bool(source.get(), "useInit", true);
    value_object_set(source.get(), "other", text("x"));
    ValuePtr target(value_new_object());
    value_object_set(target.get(), "restartPolicy", text("always"));
    EXPECT_TRUE(container_copy_runtime_options(target.get(), source.get()));
    // networkMode and useInit come from the source and restartPolicy was already there, which
    // makes 3. The source has no restartPolicy, and that leaves the target's value as it was.
    EXPECT_EQ(value_count(target.get()), 3u);
    EXPECT_EQ(string_of(value_object_get(target.get(), "networkMode")), "host");
    EXPECT_NE(value_object_get(target.get(), "networkMode"),
              value_object_get(source.get(), "networkMode"));
    EXPECT_EQ(string_of(value_object_get(target.get(), "restartPolicy")), "always");
    EXPECT_EQ(value_object_get(target.get(), "other"), nullptr);

    // A key that is absent gives a new array instead of nullptr, so the caller can add to the
    // result without testing for the member first.
    ValuePtr copied(value_object_copy_array(source.get(), "missing"));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->kind, ValueKind::Array);
    ValuePtr deep(value_object_copy_array(configuration.get(), "mounts"));
    ASSERT_TRUE(deep);
    EXPECT_NE(deep.get(), value_object_get(configuration.get(), "mounts"));
}

#ifndef _WIN32
// Gives each test its own temporary folder and a helper that fills files in it.
class ValueFileBytes : public ::testing::Test {
  protected:
    std::string write(const char* name, const std::string& bytes) {
        std::string path = folder_.file(name);
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        // Closing flushes the buffered bytes, so the file is complete on disk before the test
        // reads it.
        std::fclose(file);
        return path;
    }
    TempFolder folder_;
    // Must stay below folder_: members are initialised in the order of their declaration, and this
    // one reads folder_.
    const std::string dir_ = folder_.path.string();
};

TEST_F(ValueFileBytes, ReadsRegularFilesWithinTheLimit) {
    std::string big(200000, '\0');
    // The pattern runs through all 256 byte values, zero included, so bytes that were lost, moved
    // or cut at a zero would make the comparison fail.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 31);
    std::string path = write("big", big);
    ValuePtr node(value_new_file_bytes(path.c_str(), big.size()));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->kind, ValueKind::Bytes);
    EXPECT_EQ(string_of(node.get()), big);
    // The limit is inclusive: a file of exactly that many bytes is read, and one byte more gives
    // nullptr instead of a shortened node.
    EXPECT_EQ(value_new_file_bytes(path.c_str(), big.size() - 1), nullptr);
}

TEST_F(ValueFileBytes, RefusesEverythingElse) {
    std::string regular = write("regular", "data");
    std::string empty = write("empty", "");
    std::string link = dir_ + "/link";
    // The link leads to a regular file that can be read by its own path, so a refusal can only be
    // due to the link.
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    std::string fifo = dir_ + "/fifo";
    // The pipe has no writer. An ordinary blocking open for reading would wait here for good, so
    // the test also shows that the call returns.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {empty, link, fifo, dir_, dir_ + "/missing"})
        EXPECT_EQ(value_new_file_bytes(path.c_str(), 100), nullptr) << path;
    ValuePtr node(value_new_file_bytes(regular.c_str(), 4));
    ASSERT_TRUE(node);
    EXPECT_EQ(string_of(node.get()), "data");
}
#endif
